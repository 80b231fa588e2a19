/*
 * Turns the presentation values into JSON text, reads two kinds of top-level value back and
 * compares values for equality. Writing goes through an ObjectWriter that takes each member as
 * finished JSON, so a nested object is embedded by passing the result of its own jsonText. Reading
 * wraps the JSValue in an ObjectReader labelled with the type's name, pulls the members into
 * locals and hands them to the constructor. The keys are plain literals repeated in the writing
 * and the reading function, so a renamed key has to change in both. Snapshots are only written
 * here and have no reader.
 */
#include "RecordingCore/RecordingPresentation.hpp"

#include <algorithm>

#include "RecordingCore/RecordingJSON.hpp"
#include "RecordingCore/RecordingText.hpp"

namespace orvane {

// --- OrvaneRecordingAudio ---

std::string OrvaneRecordingAudio::jsonText() const {
    recordingjson::ObjectWriter writer;
    writer.add("uri", recordingjson::text(uri_));
    writer.add("mimeType", recordingjson::text(mimeType_));
    writer.add("bytes", recordingjson::integer(bytes_));
    writer.add("durationMs", recordingjson::integer(durationMs_));
    return writer.finish();
}

// Each member is read in its own statement, which fixes the order of the reads; as constructor
// arguments they could be evaluated in any order. The function adds no range check of its own to
// the two numbers.
OrvaneRecordingAudio OrvaneRecordingAudio::fromJSON(const JSValue& value) {
    const recordingjson::ObjectReader reader(value, "OrvaneRecordingAudio");
    std::string uri = reader.text("uri");
    std::string mimeType = reader.text("mimeType");
    const std::int64_t bytes = reader.integer("bytes");
    const std::int64_t durationMs = reader.integer("durationMs");
    return OrvaneRecordingAudio(std::move(uri), std::move(mimeType), bytes, durationMs);
}

// Texts match by canonical equivalence rather than by bytes, so "é" stored as U+00E9 equals "e"
// followed by U+0301. Numbers must match exactly.
bool operator==(const OrvaneRecordingAudio& a, const OrvaneRecordingAudio& b) {
    return canonicallyEqual(a.uri_, b.uri_) && canonicallyEqual(a.mimeType_, b.mimeType_) && a.bytes_ == b.bytes_ &&
           a.durationMs_ == b.durationMs_;
}

// --- OrvaneRecordingSnapshot ---

std::string OrvaneRecordingSnapshot::jsonText() const {
    recordingjson::ObjectWriter writer;
    writer.add("schemaVersion", recordingjson::integer(schemaVersion_));
    writer.add("id", recordingjson::text(id_));
    writer.add("revision", recordingjson::integer(revision_));
    writer.add("startedAt", recordingjson::text(startedAt_));
    // A recording without an end still gets the key, with the bare JSON literal null as its value.
    // It must not pass through recordingjson::text, which would make it a string.
    writer.add("endedAt", endedAt_ ? recordingjson::text(*endedAt_) : "null");
    // The inner call maps the enum to its text and the outer one makes a JSON string of that text.
    writer.add("recordingStatus", recordingjson::text(text(recordingStatus_)));
    writer.add("durationMs", recordingjson::integer(durationMs_));
    // The audio's own jsonText is already a complete object and goes in unquoted; without audio
    // the key stays and holds null.
    writer.add("audio", audio_ ? audio_->jsonText() : "null");
    writer.add("transcription", transcription_.jsonText());
    return writer.finish();
}

bool operator==(const OrvaneRecordingSnapshot& a, const OrvaneRecordingSnapshot& b) {
    // An absent endedAt equals only another absent one, not an empty string. For audio_,
    // std::optional compares the same way: two empty values are equal, and two present ones go on
    // to the audio's own operator==.
    return a.schemaVersion_ == b.schemaVersion_ && canonicallyEqual(a.id_, b.id_) && a.revision_ == b.revision_ &&
           canonicallyEqual(a.startedAt_, b.startedAt_) && recordingtext::sameOptionalText(a.endedAt_, b.endedAt_) &&
           a.recordingStatus_ == b.recordingStatus_ && a.durationMs_ == b.durationMs_ && a.audio_ == b.audio_ &&
           a.transcription_ == b.transcription_;
}

// --- OrvaneTranscriptionAvailability ---

std::string OrvaneTranscriptionAvailability::jsonText() const {
    recordingjson::ObjectWriter writer;
    writer.add("providerId", recordingjson::text(providerId_));
    writer.add("status", recordingjson::text(status_));
    writer.add("locale", recordingjson::text(locale_));
    // The converter is passed uncalled, because there may be no text to convert.
    writer.addOptional("message", message_, recordingjson::text);
    writer.add("local", recordingjson::boolean(local_));
    return writer.finish();
}

OrvaneTranscriptionAvailability OrvaneTranscriptionAvailability::fromJSON(const JSValue& value) {
    const recordingjson::ObjectReader reader(value, "OrvaneTranscriptionAvailability");
    std::string providerId = reader.text("providerId");
    std::string status = reader.text("status");
    std::string locale = reader.text("locale");
    std::optional<std::string> message;
    // A null pointer from the lenient lookup leaves message empty, and the rest of the object is
    // still read. A value that is found must still pass textOf, under the same key.
    if (const JSValue* found = reader.lenient("message")) message = reader.textOf(*found, "message");
    const bool local = reader.boolean("local");
    return OrvaneTranscriptionAvailability(std::move(providerId), std::move(status), std::move(locale),
                                           std::move(message), local);
}

bool operator==(const OrvaneTranscriptionAvailability& a, const OrvaneTranscriptionAvailability& b) {
    return canonicallyEqual(a.providerId_, b.providerId_) && canonicallyEqual(a.status_, b.status_) &&
           canonicallyEqual(a.locale_, b.locale_) && recordingtext::sameOptionalText(a.message_, b.message_) &&
           a.local_ == b.local_;
}

// --- OrvaneRecordingCapabilities ---

std::string OrvaneRecordingCapabilities::jsonText() const {
    recordingjson::ObjectWriter writer;
    writer.add("schemaVersion", recordingjson::integer(schemaVersion_));
    writer.add("microphone", recordingjson::boolean(microphone_));
    writer.add("backgroundRecording", recordingjson::boolean(backgroundRecording_));
    writer.add("backgroundTranscription", recordingjson::boolean(backgroundTranscription_));
    writer.add("microphonePermission", recordingjson::text(microphonePermission_));
    writer.add("transcription", transcription_.jsonText());
    // The array is put together by hand, since the writer takes each member as finished JSON. No
    // reasons give [], and the reasons a and b give ["a","b"].
    std::string reasons = "[";
    for (std::size_t i = 0; i < unavailableReasons_.size(); ++i) {
        // The comma goes before every element but the first, so none trails at the end.
        if (i) reasons.push_back(',');
        reasons += recordingjson::text(unavailableReasons_[i]);
    }
    reasons.push_back(']');
    writer.add("unavailableReasons", std::move(reasons));
    return writer.finish();
}

OrvaneRecordingCapabilities OrvaneRecordingCapabilities::fromJSON(const JSValue& value) {
    const recordingjson::ObjectReader reader(value, "OrvaneRecordingCapabilities");
    const std::int64_t schemaVersion = reader.integer("schemaVersion");
    const bool microphone = reader.boolean("microphone");
    const bool backgroundRecording = reader.boolean("backgroundRecording");
    const bool backgroundTranscription = reader.boolean("backgroundTranscription");
    std::string permission = reader.text("microphonePermission");
    // This key holds an availability object here, while the snapshot writes an
    // OrvaneTranscriptionState under the same key; the two forms are not interchangeable.
    OrvaneTranscriptionAvailability transcription =
        OrvaneTranscriptionAvailability::fromJSON(reader.value("transcription"));
    std::vector<std::string> reasons;
    for (const JSValue& reason : reader.arrayOf(reader.value("unavailableReasons"), "unavailableReasons")) {
        // Elements are read under the array's own key, so the name passed along does not tell
        // which element it was. Their order is kept.
        reasons.push_back(reader.textOf(reason, "unavailableReasons"));
    }
    return OrvaneRecordingCapabilities(schemaVersion, microphone, backgroundRecording, backgroundTranscription,
                                       std::move(permission), std::move(transcription), std::move(reasons));
}

bool operator==(const OrvaneRecordingCapabilities& a, const OrvaneRecordingCapabilities& b) {
    // The four-iterator form of std::equal also compares the lengths, so a list never equals its
    // own prefix. Order counts too: the reasons a, b differ from b, a.
    return a.schemaVersion_ == b.schemaVersion_ && a.microphone_ == b.microphone_ &&
           a.backgroundRecording_ == b.backgroundRecording_ &&
           a.backgroundTranscription_ == b.backgroundTranscription_ &&
           canonicallyEqual(a.microphonePermission_, b.microphonePermission_) && a.transcription_ == b.transcription_ &&
           std::equal(a.unavailableReasons_.begin(), a.unavailableReasons_.end(), b.unavailableReasons_.begin(),
                      b.unavailableReasons_.end(),
                      [](const std::string& x, const std::string& y) { return canonicallyEqual(x, y); });
}

}  // namespace orvane
