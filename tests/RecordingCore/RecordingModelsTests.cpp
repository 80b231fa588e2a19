/*
 * Pins the stored and reported forms of the recording types: error texts, enum texts, JSON layout,
 * equality and timestamps. The JSON tests take a record built by a fixture or in place, change one
 * field through its setters, and compare the encoder's output with a literal string, often
 * decoding it again to prove that nothing was lost. The byte-for-byte comparison means that a
 * change of key order, escaping or number format fails here even when the JSON still means the
 * same. Fixture values such as recordingId and startedAt recur as literals in the expected
 * strings, so the two must change together.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "CoreJS/JSValue.hpp"
#include "RecordingCore/RecordingClock.hpp"
#include "RecordingCore/RecordingError.hpp"
#include "RecordingCore/RecordingJSON.hpp"
#include "RecordingCore/RecordingModels.hpp"
#include "RecordingCore/RecordingPresentation.hpp"
#include "RecordingFixtures.hpp"

namespace orvane {
namespace {

using namespace orvane::testing;

// Reads one manifest as a persisted recording. Exceptions from the decoder pass straight through,
// which lets callers tell a syntax error from a document of the wrong shape.
OrvanePersistedRecording decodeManifest(std::string_view json) {
    return OrvaneRecordingJSON::decoder().decode<OrvanePersistedRecording>(json);
}

TEST(RecordingErrorTest, EveryCaseHasItsExactMessage) {
    using E = OrvaneRecordingError;
    // The first two errors carry text given by the caller, while the others have fixed wording.
    // Both kinds go through the same checks below.
    const std::pair<E, std::string> cases[] = {
        {E::backgroundSubmissionFailed("Background work was refused."), "Background work was refused."},
        {E::transcriptionNotReady("Not yet."), "Not yet."},
        {E::activeRecordingExists(), "Stop the current recording before starting another."},
        {E::builtInMicrophoneUnavailable(),
         "The built-in iPhone microphone is unavailable. Check connected audio devices and try again."},
        {E::invalidIdentifier(), "Orvane could not identify that recording."},
        {E::microphonePermissionRequired(), "Allow microphone access before recording a meeting."},
        {E::noActiveRecording(), "That recording is no longer active."},
        {E::playbackInProgress(), "Wait for the current playback request to finish."},
        {E::playbackUnavailable(), "Orvane could not play that recording. The original file is unchanged."},
        {E::recordingDataInvalid(),
         "Orvane could not read that recording\xE2\x80\x99s saved state. The original files are unchanged."},
        {E::recordingDidNotStart(), "Orvane could not start recording."},
        {E::recordingFileMissing(), "The original recording file is unavailable."},
        {E::recordingNotFound(), "Orvane could not find that recording."},
        {E::transcriptionInProgress(), "Wait for the current transcript to finish before starting another recording."},
    };
    // The message is compared through both accessors, since code that catches the error as a
    // standard exception sees just what().
    for (const auto& [error, message] : cases) {
        EXPECT_EQ(error.message(), message);
        EXPECT_STREQ(error.what(), message.c_str());
    }
    // The size is in bytes: the text has 85 characters, and its curly apostrophe takes three bytes
    // in UTF-8, which gives 87. A plain apostrophe in its place would give 85.
    EXPECT_EQ(E::recordingDataInvalid().message().size(), 87u);
    // Equality covers the kind of error as well as its text, so two kinds that both say "a" still
    // differ.
    EXPECT_EQ(E::backgroundSubmissionFailed("a"), E::backgroundSubmissionFailed("a"));
    EXPECT_NE(E::backgroundSubmissionFailed("a"), E::transcriptionNotReady("a"));
}

TEST(RecordingValueSetTest, TextsRoundTripAndAreCaseSensitive) {
    // Turning a value into text and back must return the same value, otherwise a saved status
    // could not be read again.
    for (const auto value : {OrvaneRecordingStatus::recording, OrvaneRecordingStatus::finalizing,
                             OrvaneRecordingStatus::completed, OrvaneRecordingStatus::interrupted}) {
        EXPECT_EQ(caseOf<OrvaneRecordingStatus>(text(value)), value);
    }
    // Stored reasons are hyphenated and differ from the enumerator names, so renaming an
    // enumerator must not alter the text. The lookup of "tooManyPending" below finds nothing for
    // the same reason.
    EXPECT_EQ(text(OrvaneBackgroundContinuationReason::notPermitted), "not-permitted");
    EXPECT_EQ(text(OrvaneBackgroundContinuationReason::tooManyPending), "too-many-pending");
    EXPECT_EQ(text(OrvaneBackgroundContinuationReason::immediateRunIneligible), "immediate-run-ineligible");
    EXPECT_EQ(caseOf<OrvaneBackgroundContinuationReason>("tooManyPending"), std::nullopt);
    // Lookup takes case into account: "Completed" is no status, although "completed" is.
    EXPECT_EQ(caseOf<OrvaneRecordingStatus>("Completed"), std::nullopt);
    EXPECT_EQ(caseOf<OrvaneTranscriptionStatus>("processing"), OrvaneTranscriptionStatus::processing);
    EXPECT_EQ(caseOf<OrvaneBackgroundContinuationStatus>("expired"), OrvaneBackgroundContinuationStatus::expired);
}

// Sets every optional field, so the encoded form shows each key at each level. The provider id
// holds a slash to bring out its escaping. A processing state with a segment count is refused by
// the validation tests, yet it must pass through JSON unchanged: the codec deals with shape and
// types, not with the rules between fields.
OrvanePersistedRecording fullManifest() {
    return OrvanePersistedRecording(
        1, recordingId, 5, startedAt, endedAt, OrvaneRecordingStatus::completed, 60'000, "audio.m4a", 1'234'567,
        attemptId,
        OrvaneTranscriptionState(
            OrvaneTranscriptionStatus::processing, "apple/speech", "en-US", "Hi", 0.5, 3,
            OrvaneBackgroundContinuationState(OrvaneBackgroundContinuationStatus::unavailable,
                                              OrvaneBackgroundContinuationReason::tooManyPending)));
}

TEST(RecordingJSONTest, ManifestIsCompactWithSortedKeysAtEveryLevel) {
    // Keys are in alphabetical order inside the nested objects too, so equal field values give
    // equal bytes whatever order the fields are declared in. The slash in the provider id is
    // written with a backslash before it.
    const std::string expected =
        R"({"audioBytes":1234567,"audioFile":"audio.m4a","durationMs":60000,"endedAt":"2025-03-01T10:00:00.000Z",)"
        R"("id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","recordingStatus":"completed","revision":5,"schemaVersion":1,)"
        R"("startedAt":"2025-03-01T09:15:30.250Z","transcription":{"backgroundContinuation":{"reason":"too-many-pending",)"
        R"("status":"unavailable"},"locale":"en-US","message":"Hi","progress":0.5,"providerId":"apple\/speech",)"
        R"("segmentCount":3,"status":"processing"},"transcriptionAttemptId":"0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3"})";
    EXPECT_EQ(OrvaneRecordingJSON::string(fullManifest()), expected);
    // Decoding the expected text, rather than the encoder's own output, keeps the two directions
    // independent: a matching mistake in both could not cancel out.
    EXPECT_EQ(decodeManifest(expected), fullManifest());
}

TEST(RecordingJSONTest, AbsentOptionalsAreLeftOutAndWholeNumbersHaveNoFraction) {
    OrvanePersistedRecording recording = activeRecording();
    // A double holding 1.0 has to appear as 1, without a decimal point, while the full manifest
    // above shows 0.5 keeping its fraction.
    recording.transcription().setProgress(1.0);
    EXPECT_EQ(OrvaneRecordingJSON::string(recording),
              R"({"durationMs":0,"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","recordingStatus":"recording",)"
              R"("revision":1,"schemaVersion":1,"startedAt":"2025-03-01T09:15:30.250Z",)"
              R"("transcription":{"locale":"en-US","progress":1,"providerId":"apple-speech","status":"pending"}})");
}

TEST(RecordingJSONTest, NonFiniteNumberOrBrokenTextCannotBeEncoded) {
    OrvanePersistedRecording recording = activeRecording();
    // JSON has no notation for NaN or infinity, so encoding has to throw instead of writing text
    // that no parser could read back.
    recording.transcription().setProgress(std::numeric_limits<double>::quiet_NaN());
    EXPECT_THROW(OrvaneRecordingJSON::string(recording), OrvaneRecordingEncodingError);
    recording.transcription().setProgress(std::numeric_limits<double>::infinity());
    EXPECT_THROW(OrvaneRecordingJSON::string(recording), OrvaneRecordingEncodingError);
    // Progress is cleared first, so the exception that follows can come only from the message.
    recording.transcription().setProgress(std::nullopt);
    // The byte C3 opens a two-byte UTF-8 sequence, but an opening parenthesis cannot continue it,
    // so the text is malformed. It must be refused, not silently repaired.
    recording.transcription().setMessage(std::string("\xC3("));
    EXPECT_THROW(OrvaneRecordingJSON::string(recording), OrvaneRecordingEncodingError);
}

TEST(RecordingJSONTest, TextEscapes) {
    OrvanePersistedRecording recording = activeRecording();
    // Mixes characters with short escapes, two control characters without one, and a curly
    // apostrophe. The controls become four-digit escapes with lower-case hex, so 1F turns into
    // 001f, while the apostrophe stays as its three raw UTF-8 bytes.
    recording.transcription().setMessage(std::string("a\"b\\c/d\ne\x01\x1F \xE2\x80\x99"));
    const std::string json = OrvaneRecordingJSON::string(recording);
    // The expected text is two joined literals because a raw string would keep the hex escapes of
    // the apostrophe as plain characters.
    EXPECT_NE(json.find(R"("message":"a\"b\\c\/d\ne\u0001\u001f )"
                        "\xE2\x80\x99\""),
              std::string::npos)
        << json;
    EXPECT_EQ(decodeManifest(json), recording);
}

TEST(RecordingJSONTest, MissingAndNullOptionalsReadAsAbsentAndUnknownKeysAreDropped) {
    // Closes the transcription object but not the outer one, so each use below can add more keys
    // before the last brace.
    const std::string base =
        R"({"schemaVersion":1,"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b","revision":2,)"
        R"("startedAt":"2025-03-01T09:15:30.250Z","recordingStatus":"recording","durationMs":0,)"
        R"("transcription":{"status":"pending","providerId":"p","locale":"en","message":null,"extra":[1]})";
    const OrvanePersistedRecording absent = decodeManifest(base + "}");
    // Uses the presence of each optional, not its value: one that is set, even to zero, would fail
    // the check.
    EXPECT_FALSE(absent.endedAt() || absent.audioFile() || absent.audioBytes() || absent.transcriptionAttemptId());
    EXPECT_FALSE(absent.transcription().message());

    const OrvanePersistedRecording nulls = decodeManifest(
        base + R"(,"endedAt":null,"audioFile":null,"audioBytes":null,"transcriptionAttemptId":null,"future":{"a":1}})");
    // A null and a missing key must give equal records, so the difference does not survive a read.
    EXPECT_EQ(nulls, absent);
    // Writing the record back drops the unknown keys at both levels, and the nulls that were read
    // are left out instead of being repeated.
    const std::string written = OrvaneRecordingJSON::string(nulls);
    EXPECT_EQ(written.find("future"), std::string::npos);
    EXPECT_EQ(written.find("extra"), std::string::npos);
    EXPECT_EQ(written.find("null"), std::string::npos);
}

TEST(RecordingJSONTest, MalformedManifestsFailTheWholeRecord) {
    const std::string head = R"({"schemaVersion":1,"id":"x","revision":2,"startedAt":"s",)";
    const std::string transcription = R"("transcription":{"status":"pending","providerId":"p","locale":"en"})";
    // Each document has one fault: a status in the wrong case, a required number that is missing,
    // null, fractional or quoted, a quoted optional number, an unknown nested reason, a missing
    // provider, or an array at the top. The optional cases matter most: a wrong type there must
    // fail the record, not read as absent.
    const std::string cases[] = {
        head + R"("recordingStatus":"Recording","durationMs":0,)" + transcription + "}",
        head + R"("recordingStatus":"recording",)" + transcription + "}",
        head + R"("recordingStatus":"recording","durationMs":null,)" + transcription + "}",
        head + R"("recordingStatus":"recording","durationMs":1.5,)" + transcription + "}",
        head + R"("recordingStatus":"recording","durationMs":"1",)" + transcription + "}",
        head + R"("recordingStatus":"recording","durationMs":0,"audioBytes":"12",)" + transcription + "}",
        head + R"("recordingStatus":"recording","durationMs":0,"transcription":{"status":"pending","providerId":"p",)"
               R"("locale":"en","backgroundContinuation":{"status":"unavailable","reason":"tooManyPending"}}})",
        head + R"("recordingStatus":"recording","durationMs":0,"transcription":{"status":"pending","locale":"en"}})",
        R"([1])",
    };
    for (const auto& json : cases) {
        EXPECT_THROW(decodeManifest(json), OrvaneRecordingDecodingError) << json;
    }
    // Text that is not JSON at all raises the parser's own error type, unlike the well-formed
    // documents above.
    EXPECT_THROW(decodeManifest("{"), JSONParseError);
}

TEST(RecordingJSONTest, SnapshotWritesAbsentAudioAndEndAsNull) {
    // A snapshot differs from a manifest here: its absent audio and end are written as null, so
    // both keys are present. The transcription nested in it still leaves its absent fields out.
    const OrvaneRecordingSnapshot bare(1, recordingId, 4, startedAt, std::nullopt, OrvaneRecordingStatus::recording, 0,
                                       std::nullopt, activeRecording().transcription());
    const std::string json = OrvaneRecordingJSON::string(bare);
    EXPECT_EQ(json,
              R"({"audio":null,"durationMs":0,"endedAt":null,"id":"6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b",)"
              R"("recordingStatus":"recording","revision":4,"schemaVersion":1,"startedAt":"2025-03-01T09:15:30.250Z",)"
              R"("transcription":{"locale":"en-US","providerId":"apple-speech","status":"pending"}})");

    const OrvaneRecordingSnapshot full(1, recordingId, 4, startedAt, endedAt, OrvaneRecordingStatus::completed, 9,
                                       OrvaneRecordingAudio("file:///a/audio.m4a", "audio/mp4", 10, 9),
                                       activeRecording().transcription());
    EXPECT_NE(OrvaneRecordingJSON::string(full).find(
                  R"("audio":{"bytes":10,"durationMs":9,"mimeType":"audio\/mp4","uri":"file:\/\/\/a\/audio.m4a"})"),
              std::string::npos);
}

TEST(RecordingJSONTest, CapabilitiesRoundTrip) {
    // The missing optional in the availability leaves no key behind, and the list of reasons keeps
    // its order because only object keys are sorted.
    const OrvaneRecordingCapabilities capabilities(
        1, true, false, true, "granted",
        OrvaneTranscriptionAvailability("apple-speech", "available", "en-US", std::nullopt, true), {"a", "b"});
    const std::string json = OrvaneRecordingJSON::string(capabilities);
    EXPECT_EQ(json,
              R"({"backgroundRecording":false,"backgroundTranscription":true,"microphone":true,)"
              R"("microphonePermission":"granted","schemaVersion":1,"transcription":{"local":true,"locale":"en-US",)"
              R"("providerId":"apple-speech","status":"available"},"unavailableReasons":["a","b"]})");
    EXPECT_EQ(OrvaneRecordingJSON::decoder().decode<OrvaneRecordingCapabilities>(json), capabilities);
}

TEST(RecordingEqualityTest, TextsCompareUnderCanonicalEquivalence) {
    OrvanePersistedRecording precomposed = activeRecording();
    // The first message holds é as one code point and the second as e followed by a combining
    // accent. Records can therefore be equal while their bytes differ, so equality cannot stand in
    // for a byte comparison. Case still counts.
    precomposed.transcription().setMessage(std::string("caf\xC3\xA9"));
    OrvanePersistedRecording decomposed = activeRecording();
    decomposed.transcription().setMessage(std::string("cafe\xCC\x81"));
    EXPECT_EQ(precomposed, decomposed);
    decomposed.transcription().setMessage(std::string("CAFE\xCC\x81"));
    EXPECT_NE(precomposed, decomposed);
}

TEST(RecordingClockTest, WritesMillisecondsAndZ) {
    using namespace std::chrono;
    EXPECT_EQ(OrvaneRecordingClock::string(system_clock::time_point(milliseconds(500))), "1970-01-01T00:00:00.500Z");
    EXPECT_EQ(OrvaneRecordingClock::string(sys_days(2025y / January / 31) + 9h + 5min + 7s + 250ms),
              "2025-01-31T09:05:07.250Z");
    // 1,999 microseconds is 1.999 milliseconds and must print as .001: the rest is cut off, not
    // rounded up to .002.
    EXPECT_EQ(OrvaneRecordingClock::string(system_clock::time_point(microseconds(1'999))), "1970-01-01T00:00:00.001Z");
    // The form has a fixed width: ten characters of date, a T, twelve of time with milliseconds
    // and a Z make 24.
    EXPECT_EQ(OrvaneRecordingClock::now().size(), 24u);
}

}  // namespace
}  // namespace orvane
