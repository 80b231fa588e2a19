/*
 * Decides whether a transcript can belong to a given recording, and throws recordingDataInvalid at
 * the first rule that fails. decodeSaved bounds the raw bytes, parses them and passes the result
 * to validateSaved, which also works alone on a transcript already in memory. validateSaved checks
 * the recording first, then the fields both share, then the segments in order.
 */
#include "RecordingCore/TranscriptValidation.hpp"

#include <cmath>
#include <unordered_set>

#include "CoreJS/JSValue.hpp"
#include "RecordingCore/RecordingError.hpp"
#include "RecordingCore/RecordingJSON.hpp"
#include "RecordingCore/RecordingText.hpp"
#include "RecordingCore/RecordingValidation.hpp"

namespace orvane::OrvaneTranscriptValidation {
namespace {

[[noreturn]] void refuse() { throw OrvaneRecordingError::recordingDataInvalid(); }

bool validSegmentFields(const OrvaneTranscriptSegment& segment) {
    const std::int64_t idLength = utf16Length(segment.id());
    if (idLength == 0 || idLength > 200) return false;
    if (segment.source() != "microphone" || !segment.isFinal()) return false;
    const double start = segment.startMs();
    const double end = segment.endMs();
    if (!std::isfinite(start) || start < 0) return false;
    // The finite test is needed first: for NaN both comparisons are false and would let it
    // through.
    if (!std::isfinite(end) || end > maximumSegmentEndMs || end < start) return false;
    if (utf16Length(segment.text()) > 32'768) return false;
    const auto& timing = segment.timingSource();
    return !timing || *timing == "speech-audio-range" || *timing == "result-range";
}

}  // namespace

OrvaneSavedTranscript decodeSaved(std::string_view bytes, const OrvanePersistedRecording& recording) {
    // The limits come before any parsing so an oversized document costs nothing.
    if (bytes.size() > maximumEncodedBytes) refuse();
    if (!recordingtext::isValidUTF8(bytes)) refuse();
    // In ASCII one byte is one unit, so this limit is reached at 8,388,608 bytes, a quarter of the
    // byte limit.
    if (utf16Length(bytes) > maximumEncodedCharacters) refuse();
    OrvaneSavedTranscript transcript = OrvaneRecordingJSON::decoder().decode<OrvaneSavedTranscript>(bytes);
    validateSaved(transcript, recording);
    return transcript;
}

void validateSaved(const OrvaneSavedTranscript& transcript, const OrvanePersistedRecording& recording) {
    if (!OrvaneRecordingValidation::isValid(recording, recording.id())) refuse();
    const auto& transcription = recording.transcription();
    if (transcription.status() != OrvaneTranscriptionStatus::completed) refuse();
    if (transcript.schemaVersion() != 1) refuse();
    if (!canonicallyEqual(transcript.sessionId(), recording.id()) ||
        !canonicallyEqual(transcript.providerId(), transcription.providerId()) ||
        !canonicallyEqual(transcript.locale(), transcription.locale()) ||
        !canonicallyEqual(transcript.startedAt(), recording.startedAt())) {
        refuse();
    }
    if (transcript.status() != "completed") refuse();
    if (transcript.message() && utf16Length(*transcript.message()) > 4000) refuse();
    const auto& segments = transcript.segments();
    // The presence test has to come before the dereference. A recording without a count is refused
    // even when the transcript has no segments.
    if (segments.size() > maximumSegments || !transcription.segmentCount() ||
        *transcription.segmentCount() != static_cast<std::int64_t>(segments.size())) {
        refuse();
    }

    std::unordered_set<std::string> seen;
    seen.reserve(segments.size());
    std::size_t textBytes = 0;
    for (const OrvaneTranscriptSegment& segment : segments) {
        if (!validSegmentFields(segment)) refuse();
        // The set spans the whole transcript, whereas run ids need to be unique only within their
        // segment.
        if (!seen.insert(recordingtext::canonicalKey(segment.id())).second) refuse();
        if (!validTextRuns(segment)) refuse();
        // This total counts bytes, not UTF-16 units: 128 segments of 32,768 ASCII characters reach
        // exactly 4,194,304 and pass, and one more byte refuses.
        textBytes += segment.text().size();
        if (textBytes > maximumTextBytes) refuse();
    }
}

}  // namespace orvane::OrvaneTranscriptValidation
