/*
 * Declares value types that carry recording data outward: a snapshot of one recording with its
 * optional audio, the device's capabilities with the transcription availability inside, and the
 * result of a recovery pass. Each object gets its whole content through its constructor and then
 * offers const accessors, with no setters. The constructors store what they are given and check
 * nothing, so ranges and the fit between fields are up to whoever builds the object. Equality is a
 * friend of each type because it compares the private fields directly.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RecordingCore/RecordingModels.hpp"

namespace orvane {

// The audio of a recording as a snapshot presents it.
class OrvaneRecordingAudio {
public:
    // Strings are taken by value and moved into place, so a caller passing a temporary avoids a
    // copy and one passing a named string keeps its own. The two numbers are adjacent and of the
    // same type, so swapping them still compiles.
    OrvaneRecordingAudio(std::string uri, std::string mimeType, std::int64_t bytes, std::int64_t durationMs)
        : uri_(std::move(uri)), mimeType_(std::move(mimeType)), bytes_(bytes), durationMs_(durationMs) {}

    // The reference points into this object and must not outlive it; calling this on a temporary
    // and keeping the reference leaves it dangling.
    const std::string& uri() const { return uri_; }
    const std::string& mimeType() const { return mimeType_; }
    std::int64_t bytes() const { return bytes_; }
    std::int64_t durationMs() const { return durationMs_; }

    std::string jsonText() const;
    // Expects the keys that jsonText writes, so the two belong together when a field is added.
    static OrvaneRecordingAudio fromJSON(const JSValue& value);
    friend bool operator==(const OrvaneRecordingAudio& a, const OrvaneRecordingAudio& b);

private:
    std::string uri_;
    std::string mimeType_;
    std::int64_t bytes_;
    std::int64_t durationMs_;
};

// A presentation view of one recording; written, never read.
class OrvaneRecordingSnapshot {
public:
    // Nothing here ties the fields to each other: an end time or audio is accepted with any
    // recordingStatus. The members are initialized in the order of their declaration below, which
    // this list follows.
    OrvaneRecordingSnapshot(std::int64_t schemaVersion, std::string id, std::int64_t revision, std::string startedAt,
                            std::optional<std::string> endedAt, OrvaneRecordingStatus recordingStatus,
                            std::int64_t durationMs, std::optional<OrvaneRecordingAudio> audio,
                            OrvaneTranscriptionState transcription)
        : schemaVersion_(schemaVersion),
          id_(std::move(id)),
          revision_(revision),
          startedAt_(std::move(startedAt)),
          endedAt_(std::move(endedAt)),
          recordingStatus_(recordingStatus),
          durationMs_(durationMs),
          audio_(std::move(audio)),
          transcription_(std::move(transcription)) {}

    std::int64_t schemaVersion() const { return schemaVersion_; }
    const std::string& id() const { return id_; }
    std::int64_t revision() const { return revision_; }
    const std::string& startedAt() const { return startedAt_; }
    const std::optional<std::string>& endedAt() const { return endedAt_; }
    OrvaneRecordingStatus recordingStatus() const { return recordingStatus_; }
    std::int64_t durationMs() const { return durationMs_; }
    const std::optional<OrvaneRecordingAudio>& audio() const { return audio_; }
    const OrvaneTranscriptionState& transcription() const { return transcription_; }

    std::string jsonText() const;
    // A new field has to be added to this comparison, the constructor and jsonText by hand,
    // because none of them is generated.
    friend bool operator==(const OrvaneRecordingSnapshot& a, const OrvaneRecordingSnapshot& b);

private:
    std::int64_t schemaVersion_;
    std::string id_;
    std::int64_t revision_;
    std::string startedAt_;
    // Empty when there is no end time; jsonText then writes null instead of dropping the key.
    std::optional<std::string> endedAt_;
    OrvaneRecordingStatus recordingStatus_;
    std::int64_t durationMs_;
    // Empty when there is no audio to present, which also becomes null in the JSON.
    std::optional<OrvaneRecordingAudio> audio_;
    OrvaneTranscriptionState transcription_;
};

// How transcription stands for one provider and one locale. The status is a plain string here, not
// an enum, so the constructor takes any value, including one this code has no name for.
class OrvaneTranscriptionAvailability {
public:
    OrvaneTranscriptionAvailability(std::string providerId, std::string status, std::string locale,
                                    std::optional<std::string> message, bool local)
        : providerId_(std::move(providerId)),
          status_(std::move(status)),
          locale_(std::move(locale)),
          message_(std::move(message)),
          local_(local) {}

    const std::string& providerId() const { return providerId_; }
    const std::string& status() const { return status_; }
    const std::string& locale() const { return locale_; }
    // Callers must test this before use; an absent message and an empty one are different values,
    // also to operator==.
    const std::optional<std::string>& message() const { return message_; }
    bool local() const { return local_; }

    std::string jsonText() const;
    static OrvaneTranscriptionAvailability fromJSON(const JSValue& value);
    friend bool operator==(const OrvaneTranscriptionAvailability& a, const OrvaneTranscriptionAvailability& b);

private:
    std::string providerId_;
    std::string status_;
    std::string locale_;
    std::optional<std::string> message_;
    bool local_;
};

// What recording can do on this device.
class OrvaneRecordingCapabilities {
public:
    // The three bools stand side by side and so do not protect against a mix-up: swapping two
    // arguments compiles and silently reports the wrong capability.
    OrvaneRecordingCapabilities(std::int64_t schemaVersion, bool microphone, bool backgroundRecording,
                                bool backgroundTranscription, std::string microphonePermission,
                                OrvaneTranscriptionAvailability transcription,
                                std::vector<std::string> unavailableReasons)
        : schemaVersion_(schemaVersion),
          microphone_(microphone),
          backgroundRecording_(backgroundRecording),
          backgroundTranscription_(backgroundTranscription),
          microphonePermission_(std::move(microphonePermission)),
          transcription_(std::move(transcription)),
          unavailableReasons_(std::move(unavailableReasons)) {}

    std::int64_t schemaVersion() const { return schemaVersion_; }
    bool microphone() const { return microphone_; }
    bool backgroundRecording() const { return backgroundRecording_; }
    bool backgroundTranscription() const { return backgroundTranscription_; }
    const std::string& microphonePermission() const { return microphonePermission_; }
    const OrvaneTranscriptionAvailability& transcription() const { return transcription_; }
    const std::vector<std::string>& unavailableReasons() const { return unavailableReasons_; }

    std::string jsonText() const;
    static OrvaneRecordingCapabilities fromJSON(const JSValue& value);
    friend bool operator==(const OrvaneRecordingCapabilities& a, const OrvaneRecordingCapabilities& b);

private:
    std::int64_t schemaVersion_;
    bool microphone_;
    bool backgroundRecording_;
    bool backgroundTranscription_;
    std::string microphonePermission_;
    // Held by value, so copying the capabilities copies the availability with them.
    OrvaneTranscriptionAvailability transcription_;
    // The order is part of the value: it is written to the JSON as it stands and counts in
    // comparisons.
    std::vector<std::string> unavailableReasons_;
};

// The outcome of a recovery pass, filled by the model's users; no JSON form.
class OrvaneRecoveredTranscriptionJobs {
public:
    // Both lists have the same type, so the order of the arguments matters. Whether one recording
    // may stand in both is not checked.
    OrvaneRecoveredTranscriptionJobs(std::vector<OrvanePersistedRecording> resumable,
                                     std::vector<OrvanePersistedRecording> changed)
        : resumable_(std::move(resumable)), changed_(std::move(changed)) {}

    const std::vector<OrvanePersistedRecording>& resumable() const { return resumable_; }
    const std::vector<OrvanePersistedRecording>& changed() const { return changed_; }

    // Compares resumable first and then changed, element by element with the recordings' own
    // operator==, so the same recordings in another order are not equal.
    friend bool operator==(const OrvaneRecoveredTranscriptionJobs&, const OrvaneRecoveredTranscriptionJobs&) = default;

private:
    std::vector<OrvanePersistedRecording> resumable_;
    std::vector<OrvanePersistedRecording> changed_;
};

}  // namespace orvane
