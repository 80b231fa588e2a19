/*
 * Converts the recording model to and from JSON and compares its records. Four text tables,
 * indexed by enumerator value, serve both directions: text() reads them by position and caseOf()
 * searches them. jsonText() hands encoded members to an ObjectWriter, and a record's nested state
 * is encoded by its own jsonText(). fromJSON() goes the other way through an ObjectReader and
 * builds the object only after its members have been read, so a failure throws without a partial
 * result.
 */
#include "RecordingCore/RecordingModels.hpp"

#include <array>

#include "RecordingCore/RecordingJSON.hpp"
#include "RecordingCore/RecordingText.hpp"

namespace orvane {
namespace {

// Positions must match the enumerator order in the header, because the enum value is the index:
// finalizing is 1 and so is its text. These texts are also what stored documents contain; after
// changing one, documents with the old text fail with "unknown value".
constexpr std::array<std::string_view, 4> recordingStatusTexts{"recording", "finalizing", "completed", "interrupted"};
constexpr std::array<std::string_view, 6> transcriptionStatusTexts{"pending",    "unavailable", "queued",
                                                                   "processing", "completed",   "failed"};
constexpr std::array<std::string_view, 6> continuationStatusTexts{"submitting",  "submitted", "active",
                                                                  "unavailable", "expired",   "completed"};
// Hyphenated, unlike the enumerator names: tooManyPending is stored as "too-many-pending".
constexpr std::array<std::string_view, 5> continuationReasonTexts{"unavailable", "not-permitted", "too-many-pending",
                                                                  "immediate-run-ineligible", "unknown"};

// The index of the matching text becomes the enum value: "queued" is found at 2 in the
// transcription table, and 2 is OrvaneTranscriptionStatus::queued. "Queued" matches nothing and
// gives an empty result.
template <typename Case, std::size_t N>
std::optional<Case> lookUp(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (texts[i] == text) return static_cast<Case>(i);
    }
    return std::nullopt;
}

// Two failures stay distinct: a member that is not a string is reported by textOf, and a string
// outside the table is reported here. The record and key in the message come from the reader.
template <typename Case>
Case readCase(const recordingjson::ObjectReader& reader, const JSValue& value, std::string_view key) {
    const auto found = caseOf<Case>(reader.textOf(value, key));
    if (!found) reader.fail(key, "unknown value");
    return *found;
}

// The inner text() is the overload for the enum and gives the bare word; recordingjson::text then
// adds the quotes.
std::string encodeCase(auto value) { return recordingjson::text(text(value)); }

}  // namespace

// at() is used in these overloads so that a value outside the enum, made by a cast, throws
// std::out_of_range instead of reading past the table.
std::string_view text(OrvaneRecordingStatus value) { return recordingStatusTexts.at(static_cast<std::size_t>(value)); }
std::string_view text(OrvaneTranscriptionStatus value) {
    return transcriptionStatusTexts.at(static_cast<std::size_t>(value));
}
std::string_view text(OrvaneBackgroundContinuationStatus value) {
    return continuationStatusTexts.at(static_cast<std::size_t>(value));
}
std::string_view text(OrvaneBackgroundContinuationReason value) {
    return continuationReasonTexts.at(static_cast<std::size_t>(value));
}

// Each specialization ties one enum to its own table; a new enum needs a table, a text() overload
// and a specialization.
template <>
std::optional<OrvaneRecordingStatus> caseOf(std::string_view text) {
    return lookUp<OrvaneRecordingStatus>(recordingStatusTexts, text);
}
template <>
std::optional<OrvaneTranscriptionStatus> caseOf(std::string_view text) {
    return lookUp<OrvaneTranscriptionStatus>(transcriptionStatusTexts, text);
}
template <>
std::optional<OrvaneBackgroundContinuationStatus> caseOf(std::string_view text) {
    return lookUp<OrvaneBackgroundContinuationStatus>(continuationStatusTexts, text);
}
template <>
std::optional<OrvaneBackgroundContinuationReason> caseOf(std::string_view text) {
    return lookUp<OrvaneBackgroundContinuationReason>(continuationReasonTexts, text);
}

// --- OrvaneBackgroundContinuationState ---

std::string OrvaneBackgroundContinuationState::jsonText() const {
    // The keys come out sorted whatever the order here: unavailable with the reason unavailable
    // gives {"reason":"unavailable","status":"unavailable"}.
    recordingjson::ObjectWriter writer;
    writer.add("status", encodeCase(status_));
    writer.addOptional("reason", reason_, [](auto v) { return encodeCase(v); });
    return writer.finish();
}

OrvaneBackgroundContinuationState OrvaneBackgroundContinuationState::fromJSON(const JSValue& value) {
    const recordingjson::ObjectReader reader(value, "OrvaneBackgroundContinuationState");
    const auto status = readCase<OrvaneBackgroundContinuationStatus>(reader, reader.value("status"), "status");
    std::optional<OrvaneBackgroundContinuationReason> reason;
    // A null reason reads as absent, but a reason with an unknown text fails the whole read.
    // Whether the reason fits the status is not checked.
    if (const JSValue* found = reader.lenient("reason")) {
        reason = readCase<OrvaneBackgroundContinuationReason>(reader, *found, "reason");
    }
    return OrvaneBackgroundContinuationState(status, reason);
}

// --- OrvaneTranscriptionState ---

std::string OrvaneTranscriptionState::jsonText() const {
    recordingjson::ObjectWriter writer;
    writer.add("status", encodeCase(status_));
    writer.add("providerId", recordingjson::text(providerId_));
    writer.add("locale", recordingjson::text(locale_));
    // An absent optional leaves its key out; null is not written. Reading accepts both forms, so
    // documents that hold null can still be loaded.
    writer.addOptional("message", message_, recordingjson::text);
    // A progress of 1.0 is written as 1. A progress that is not finite throws, and then no text is
    // returned for the whole record.
    writer.addOptional("progress", progress_, recordingjson::number);
    writer.addOptional("segmentCount", segmentCount_, recordingjson::integer);
    // The nested text is already JSON. Passing it through recordingjson::text would turn the
    // object into a quoted string.
    writer.addOptional("backgroundContinuation", backgroundContinuation_, [](const auto& v) { return v.jsonText(); });
    return writer.finish();
}

OrvaneTranscriptionState OrvaneTranscriptionState::fromJSON(const JSValue& value) {
    const recordingjson::ObjectReader reader(value, "OrvaneTranscriptionState");
    const auto status = readCase<OrvaneTranscriptionStatus>(reader, reader.value("status"), "status");
    std::string providerId = reader.text("providerId");
    std::string locale = reader.text("locale");
    std::optional<std::string> message;
    // Lenient covers only absence and null: a message of 42 still fails with "expected a string".
    // The other optional members behave alike with their own types.
    if (const JSValue* found = reader.lenient("message")) message = reader.textOf(*found, "message");
    std::optional<double> progress;
    if (const JSValue* found = reader.lenient("progress")) progress = reader.numberOf(*found, "progress");
    std::optional<std::int64_t> segmentCount;
    if (const JSValue* found = reader.lenient("segmentCount")) segmentCount = reader.integerOf(*found, "segmentCount");
    std::optional<OrvaneBackgroundContinuationState> continuation;
    if (const JSValue* found = reader.lenient("backgroundContinuation")) {
        // The nested read has its own reader, so an error in it names
        // OrvaneBackgroundContinuationState and not the record around it.
        continuation = OrvaneBackgroundContinuationState::fromJSON(*found);
    }
    return OrvaneTranscriptionState(status, std::move(providerId), std::move(locale), std::move(message), progress,
                                    segmentCount, continuation);
}

// Written out because the texts are compared with canonicallyEqual and sameOptionalText, not with
// ==. An absent progress equals another absent one but differs from 0. A new field has to be added
// here by hand.
bool operator==(const OrvaneTranscriptionState& a, const OrvaneTranscriptionState& b) {
    return a.status_ == b.status_ && canonicallyEqual(a.providerId_, b.providerId_) &&
           canonicallyEqual(a.locale_, b.locale_) && recordingtext::sameOptionalText(a.message_, b.message_) &&
           a.progress_ == b.progress_ && a.segmentCount_ == b.segmentCount_ &&
           a.backgroundContinuation_ == b.backgroundContinuation_;
}

// --- OrvanePersistedRecording ---

std::string OrvanePersistedRecording::jsonText() const {
    // With all optional fields absent, the output holds durationMs, id, recordingStatus, revision,
    // schemaVersion, startedAt and transcription, in that order.
    recordingjson::ObjectWriter writer;
    writer.add("schemaVersion", recordingjson::integer(schemaVersion_));
    writer.add("id", recordingjson::text(id_));
    writer.add("revision", recordingjson::integer(revision_));
    writer.add("startedAt", recordingjson::text(startedAt_));
    writer.addOptional("endedAt", endedAt_, recordingjson::text);
    writer.add("recordingStatus", encodeCase(recordingStatus_));
    writer.add("durationMs", recordingjson::integer(durationMs_));
    writer.addOptional("audioFile", audioFile_, recordingjson::text);
    writer.addOptional("audioBytes", audioBytes_, recordingjson::integer);
    writer.addOptional("transcriptionAttemptId", transcriptionAttemptId_, recordingjson::text);
    writer.add("transcription", transcription_.jsonText());
    return writer.finish();
}

// Checks presence and type, not meaning: numbers are taken as read, so a durationMs of -5 is
// accepted, and the schema version is returned without being compared with anything. Keys that are
// not asked for are ignored.
OrvanePersistedRecording OrvanePersistedRecording::fromJSON(const JSValue& value) {
    const recordingjson::ObjectReader reader(value, "OrvanePersistedRecording");
    const std::int64_t schemaVersion = reader.integer("schemaVersion");
    std::string id = reader.text("id");
    const std::int64_t revision = reader.integer("revision");
    std::string startedAt = reader.text("startedAt");
    std::optional<std::string> endedAt;
    if (const JSValue* found = reader.lenient("endedAt")) endedAt = reader.textOf(*found, "endedAt");
    const auto status = readCase<OrvaneRecordingStatus>(reader, reader.value("recordingStatus"), "recordingStatus");
    const std::int64_t durationMs = reader.integer("durationMs");
    std::optional<std::string> audioFile;
    if (const JSValue* found = reader.lenient("audioFile")) audioFile = reader.textOf(*found, "audioFile");
    std::optional<std::int64_t> audioBytes;
    if (const JSValue* found = reader.lenient("audioBytes")) audioBytes = reader.integerOf(*found, "audioBytes");
    std::optional<std::string> attemptId;
    if (const JSValue* found = reader.lenient("transcriptionAttemptId")) {
        attemptId = reader.textOf(*found, "transcriptionAttemptId");
    }
    // The transcription is required. If it is null, the error names
    // OrvanePersistedRecording.transcription; if a member inside it is wrong, the error names
    // OrvaneTranscriptionState.
    OrvaneTranscriptionState transcription = OrvaneTranscriptionState::fromJSON(reader.value("transcription"));
    // Keep the argument order in step with the constructor: schemaVersion and revision share a
    // type, as do audioFile and attemptId, so swapping them would still compile.
    return OrvanePersistedRecording(schemaVersion, std::move(id), revision, std::move(startedAt), std::move(endedAt),
                                    status, durationMs, std::move(audioFile), audioBytes, std::move(attemptId),
                                    std::move(transcription));
}

// The revision takes part, so a copy taken before a lifecycle change compares unequal afterwards.
// As above, a new field must be added by hand.
bool operator==(const OrvanePersistedRecording& a, const OrvanePersistedRecording& b) {
    return a.schemaVersion_ == b.schemaVersion_ && canonicallyEqual(a.id_, b.id_) && a.revision_ == b.revision_ &&
           canonicallyEqual(a.startedAt_, b.startedAt_) && recordingtext::sameOptionalText(a.endedAt_, b.endedAt_) &&
           a.recordingStatus_ == b.recordingStatus_ && a.durationMs_ == b.durationMs_ &&
           recordingtext::sameOptionalText(a.audioFile_, b.audioFile_) && a.audioBytes_ == b.audioBytes_ &&
           recordingtext::sameOptionalText(a.transcriptionAttemptId_, b.transcriptionAttemptId_) &&
           a.transcription_ == b.transcription_;
}

}  // namespace orvane
