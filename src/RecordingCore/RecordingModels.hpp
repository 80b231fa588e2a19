/*
 * Holds the data of one recording as plain values: a recording owns a transcription state, which
 * may own a background continuation state. The classes store what they are given and check no
 * combinations; the rules for moving between statuses live in OrvaneRecordingLifecycle. Setters
 * change one field and leave the revision alone, so code that edits a record directly must raise
 * the revision itself. Each class writes itself with jsonText() and is rebuilt by fromJSON(), with
 * enum values stored as text.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// A declaration is enough because fromJSON() takes only a reference; code that creates a JSValue
// needs its full header.
class JSValue;

// The order of enumerators in these four enums must match the text tables in RecordingModels.cpp,
// which are indexed by value. Add a new case at the same position in both. The numbers themselves
// are not stored, only the texts.
enum class OrvaneRecordingStatus { recording, finalizing, completed, interrupted };
// Recovery treats pending, queued and processing as unfinished and can turn them into failed. The
// lifecycle functions that close a recording leave unavailable as it is.
enum class OrvaneTranscriptionStatus { pending, unavailable, queued, processing, completed, failed };
// A newly queued attempt starts at submitting; recoverTranscription later replaces that according
// to whether a task is still pending.
enum class OrvaneBackgroundContinuationStatus { submitting, submitted, active, unavailable, expired, completed };
enum class OrvaneBackgroundContinuationReason {
    unavailable,
    notPermitted,
    tooManyPending,
    immediateRunIneligible,
    unknown
};

// The stored text of a case.
std::string_view text(OrvaneRecordingStatus value);
std::string_view text(OrvaneTranscriptionStatus value);
std::string_view text(OrvaneBackgroundContinuationStatus value);
std::string_view text(OrvaneBackgroundContinuationReason value);

// The case of a stored text; exact and case-sensitive, absent otherwise.
template <typename Case>
std::optional<Case> caseOf(std::string_view text);
// Specializations must be declared before their first use, so they are listed here. The argument
// is the same for all four, so the caller names the enum:
// caseOf<OrvaneRecordingStatus>("completed") gives completed, and "Completed" gives an empty
// result.
template <>
std::optional<OrvaneRecordingStatus> caseOf(std::string_view text);
template <>
std::optional<OrvaneTranscriptionStatus> caseOf(std::string_view text);
template <>
std::optional<OrvaneBackgroundContinuationStatus> caseOf(std::string_view text);
template <>
std::optional<OrvaneBackgroundContinuationReason> caseOf(std::string_view text);

// How far handing a transcription over to background work has got, with an optional reason.
class OrvaneBackgroundContinuationState {
public:
    // Explicit, so that a bare status does not silently turn into a state without a reason.
    explicit OrvaneBackgroundContinuationState(OrvaneBackgroundContinuationStatus status,
                                               std::optional<OrvaneBackgroundContinuationReason> reason = std::nullopt)
        : status_(status), reason_(reason) {}

    OrvaneBackgroundContinuationStatus status() const { return status_; }
    const std::optional<OrvaneBackgroundContinuationReason>& reason() const { return reason_; }
    // Leaves the reason in place. To drop or change it, assign a whole new state, as the lifecycle
    // functions do.
    void setStatus(OrvaneBackgroundContinuationStatus value) { status_ = value; }

    std::string jsonText() const;
    static OrvaneBackgroundContinuationState fromJSON(const JSValue& value);

    // The default comparison is enough here because both members are enums and no text is
    // involved.
    friend bool operator==(const OrvaneBackgroundContinuationState&,
                           const OrvaneBackgroundContinuationState&) = default;

private:
    OrvaneBackgroundContinuationStatus status_;
    std::optional<OrvaneBackgroundContinuationReason> reason_;
};

// The transcript's status together with the details of its current attempt. Provider and locale
// have no setters, so an attempt that is queued again keeps them.
class OrvaneTranscriptionState {
public:
    // Only status, provider and locale are required; the rest start out absent. Combinations are
    // not checked, so a queued state with a failure message can be built.
    OrvaneTranscriptionState(OrvaneTranscriptionStatus status, std::string providerId, std::string locale,
                             std::optional<std::string> message = std::nullopt,
                             std::optional<double> progress = std::nullopt,
                             std::optional<std::int64_t> segmentCount = std::nullopt,
                             std::optional<OrvaneBackgroundContinuationState> backgroundContinuation = std::nullopt)
        : status_(status),
          providerId_(std::move(providerId)),
          locale_(std::move(locale)),
          message_(std::move(message)),
          progress_(progress),
          segmentCount_(segmentCount),
          backgroundContinuation_(backgroundContinuation) {}

    OrvaneTranscriptionStatus status() const { return status_; }
    const std::string& providerId() const { return providerId_; }
    const std::string& locale() const { return locale_; }
    const std::optional<std::string>& message() const { return message_; }
    const std::optional<double>& progress() const { return progress_; }
    const std::optional<std::int64_t>& segmentCount() const { return segmentCount_; }
    const std::optional<OrvaneBackgroundContinuationState>& backgroundContinuation() const {
        return backgroundContinuation_;
    }

    // Changes the status only. Message, progress and segment count stay until they are cleared,
    // which is why queueTranscription resets each of them.
    void setStatus(OrvaneTranscriptionStatus value) { status_ = value; }
    void setMessage(std::optional<std::string> value) { message_ = std::move(value); }
    void setProgress(std::optional<double> value) { progress_ = value; }
    void setSegmentCount(std::optional<std::int64_t> value) { segmentCount_ = value; }
    // Replaces the whole state, including its reason; nullopt removes it.
    void setBackgroundContinuation(std::optional<OrvaneBackgroundContinuationState> value) {
        backgroundContinuation_ = value;
    }

    std::string jsonText() const;
    static OrvaneTranscriptionState fromJSON(const JSValue& value);

    // Not defaulted, since the texts need canonicallyEqual; see the definition before adding a
    // field.
    friend bool operator==(const OrvaneTranscriptionState& a, const OrvaneTranscriptionState& b);

private:
    OrvaneTranscriptionStatus status_;
    std::string providerId_;
    std::string locale_;
    std::optional<std::string> message_;
    // No range is enforced, but the value must be finite, or jsonText() throws.
    std::optional<double> progress_;
    std::optional<std::int64_t> segmentCount_;
    std::optional<OrvaneBackgroundContinuationState> backgroundContinuation_;
};

// The content of "recording.json".
class OrvanePersistedRecording {
public:
    // Texts are taken by value and moved in, so a caller can give up its strings without a copy.
    // The arguments are stored unchecked.
    OrvanePersistedRecording(std::int64_t schemaVersion, std::string id, std::int64_t revision, std::string startedAt,
                             std::optional<std::string> endedAt, OrvaneRecordingStatus recordingStatus,
                             std::int64_t durationMs, std::optional<std::string> audioFile,
                             std::optional<std::int64_t> audioBytes, std::optional<std::string> transcriptionAttemptId,
                             OrvaneTranscriptionState transcription)
        : schemaVersion_(schemaVersion),
          id_(std::move(id)),
          revision_(revision),
          startedAt_(std::move(startedAt)),
          endedAt_(std::move(endedAt)),
          recordingStatus_(recordingStatus),
          durationMs_(durationMs),
          audioFile_(std::move(audioFile)),
          audioBytes_(audioBytes),
          transcriptionAttemptId_(std::move(transcriptionAttemptId)),
          transcription_(std::move(transcription)) {}

    // The optional fields left at their default, absent.
    OrvanePersistedRecording(std::int64_t schemaVersion, std::string id, std::int64_t revision, std::string startedAt,
                             OrvaneRecordingStatus recordingStatus, std::int64_t durationMs,
                             OrvaneTranscriptionState transcription)
        : OrvanePersistedRecording(schemaVersion, std::move(id), revision, std::move(startedAt), std::nullopt,
                                   recordingStatus, durationMs, std::nullopt, std::nullopt, std::nullopt,
                                   std::move(transcription)) {}

    std::int64_t schemaVersion() const { return schemaVersion_; }
    const std::string& id() const { return id_; }
    std::int64_t revision() const { return revision_; }
    const std::string& startedAt() const { return startedAt_; }
    const std::optional<std::string>& endedAt() const { return endedAt_; }
    OrvaneRecordingStatus recordingStatus() const { return recordingStatus_; }
    std::int64_t durationMs() const { return durationMs_; }
    const std::optional<std::string>& audioFile() const { return audioFile_; }
    const std::optional<std::int64_t>& audioBytes() const { return audioBytes_; }
    const std::optional<std::string>& transcriptionAttemptId() const { return transcriptionAttemptId_; }
    const OrvaneTranscriptionState& transcription() const { return transcription_; }
    // Lets a transition edit the transcription in place. The reference points into this record,
    // must not outlive it, and changes made through it do not raise the revision.
    OrvaneTranscriptionState& transcription() { return transcription_; }

    void setRevision(std::int64_t value) { revision_ = value; }
    void setEndedAt(std::optional<std::string> value) { endedAt_ = std::move(value); }
    void setRecordingStatus(OrvaneRecordingStatus value) { recordingStatus_ = value; }
    // Duration, file and size describe the same audio but are set one by one; change all three
    // together, as the lifecycle code does.
    void setDurationMs(std::int64_t value) { durationMs_ = value; }
    void setAudioFile(std::optional<std::string> value) { audioFile_ = std::move(value); }
    void setAudioBytes(std::optional<std::int64_t> value) { audioBytes_ = value; }
    void setTranscriptionAttemptId(std::optional<std::string> value) { transcriptionAttemptId_ = std::move(value); }

    std::string jsonText() const;
    static OrvanePersistedRecording fromJSON(const JSValue& value);

    friend bool operator==(const OrvanePersistedRecording& a, const OrvanePersistedRecording& b);

private:
    // Schema version, id and start have no setters; they keep their values unless the whole record
    // is assigned.
    std::int64_t schemaVersion_;
    std::string id_;
    std::int64_t revision_;
    std::string startedAt_;
    // Absent until the recording is finalized or recovered.
    std::optional<std::string> endedAt_;
    OrvaneRecordingStatus recordingStatus_;
    // Set to 0 when a recording is closed without playable audio; file and size are then absent.
    std::int64_t durationMs_;
    std::optional<std::string> audioFile_;
    std::optional<std::int64_t> audioBytes_;
    // Set when a transcript is queued. recoverTranscription leaves a record without it untouched.
    std::optional<std::string> transcriptionAttemptId_;
    // Held by value, so copying a record also copies its transcription and the two can then change
    // independently.
    OrvaneTranscriptionState transcription_;
};

}  // namespace orvane
