/*
 * Checks the rules that decide whether a stored recording may be accepted, from single values up
 * to whole records. Dates, locale tags and identifiers are tested first, then tables of records
 * and transcription states in which nearly every entry departs from an acceptable one in a single
 * respect. The last tests cover how a background continuation must fit its transcription, and how
 * revision numbers advance and are recovered from damaged data. When adding a case, keep its other
 * fields acceptable, or the entry may be refused for a reason other than the one in its name.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "RecordingCore/RecordingError.hpp"
#include "RecordingCore/RecordingValidation.hpp"
#include "RecordingFixtures.hpp"

namespace orvane {
namespace {

using namespace orvane::testing;
namespace V = OrvaneRecordingValidation;
using TS = OrvaneTranscriptionStatus;
using CS = OrvaneBackgroundContinuationStatus;
using Continuation = OrvaneBackgroundContinuationState;

TEST(RecordingValidationTest, CanonicalDateNeedsExactlyThreeFractionDigitsAndZ) {
    using namespace std::chrono;
    // Success returns the parsed instant, so this checks the value and not just that the text was
    // accepted.
    EXPECT_EQ(V::canonicalDate("2025-03-01T09:15:30.250Z"), sys_days(2025y / March / 1) + 9h + 15min + 30s + 250ms);
    EXPECT_EQ(V::canonicalDate("1970-01-01T00:00:00.000Z"), OrvaneRecordingClock::Instant{});
    EXPECT_TRUE(V::canonicalDate("2024-02-29T23:59:59.999Z"));
    // Some entries are legal in wider date standards, such as a missing fraction, an offset of
    // +00:00 or lower-case letters, but only one spelling is accepted here. Others have the right
    // shape and name no real moment: 29 February 2025, hour 24 or month 13. Second 60 and year
    // 0000 are refused as well.
    for (const char* text : {"2025-03-01T09:15:30Z", "2025-03-01T09:15:30.25Z", "2025-03-01T09:15:30.2500Z",
                             "2025-03-01T09:15:30.250+00:00", "2025-03-01t09:15:30.250Z", "2025-03-01T09:15:30.250z",
                             "2025-02-29T09:15:30.250Z", "2025-03-01T24:00:00.000Z", "2025-03-01T09:60:30.250Z",
                             "2025-03-01T09:15:60.250Z", "2025-13-01T09:15:30.250Z", "0000-01-01T00:00:00.000Z",
                             "2025-03-01 09:15:30.250Z", "", "123456789012345678901234567890123"}) {
        EXPECT_FALSE(V::canonicalDate(text)) << text;
    }
}

TEST(RecordingValidationTest, LocaleTags) {
    // Case is free, so "en-us" and "EN-US" both pass. In "de-a-bc-b-de-x-1" the two extensions use
    // different single letters, which is allowed.
    for (const char* tag : {"en", "eng-Latn-US", "en-US-x-private", "de-DE-1996", "en-a-bc", "en-us", "EN-US",
                            "zh-Hant-TW", "es-419", "sl-rozaj-biske", "de-a-bc-b-de-x-1", "abcde", "en-X-a"}) {
        EXPECT_TRUE(V::isValidLocale(tag)) << tag;
    }
    // Five characters of "en-x-", six groups of eight letters each followed by a hyphen, and five
    // more letters give 5 + 54 + 5 = 64. Adding "f" makes the last part six letters, still short
    // enough for a part, so only the total length can cause the refusal.
    const std::string longest = "en-x-abcdefgh-abcdefgh-abcdefgh-abcdefgh-abcdefgh-abcdefgh-abcde";
    ASSERT_EQ(longest.size(), 64u);
    EXPECT_TRUE(V::isValidLocale(longest));
    EXPECT_FALSE(V::isValidLocale(longest + "f"));
    // Besides bad lengths and empty parts, this covers repeats: the same extension letter twice,
    // even in another case as in "en-a-bc-A-de", or the same variant twice. A single letter with
    // nothing after it fails too, as does a private tag with no language before it.
    for (const std::string tag :
         {"en-a", "en-a-bc-a-de", "en-a-bc-A-de", "de-1996-1996", "x-private", "engl", "en--US", "", "e", "en-", "-en",
          "en-x", "en-abcdefghi", "a-en", "en-US-x-", "\xC3\xA9n", "en-US-b", "en-123456789"}) {
        EXPECT_FALSE(V::isValidLocale(tag)) << tag;
    }
}

TEST(RecordingValidationTest, UUIDForms) {
    const std::string upper = "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B";
    // normalizedUUID accepts upper case and returns the lower-case form, whereas canonicalUUID
    // accepts only text that is already in that form. Stored identifiers are held to the stricter
    // one, as the upper-case cases in the tables below show.
    EXPECT_EQ(V::normalizedUUID(upper), recordingId);
    EXPECT_EQ(V::canonicalUUID(upper), std::nullopt);
    EXPECT_EQ(V::canonicalUUID(recordingId), recordingId);
    // The last entry has the right length and the right number of hyphens, but one is a place too
    // late, so checking length and characters alone would not be enough.
    for (const char* text : {"6f1c2a3b4d5e4f608a7b9c0d1e2f3a4b", "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4g",
                             "{6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b}", "6f1c2a3b-4d5e-4f60-8a7b9-c0d1e2f3a4b"}) {
        EXPECT_EQ(V::normalizedUUID(text), std::nullopt) << text;
    }
}

// One row of the table: change is applied to a fresh acceptable recording, and valid is the
// verdict expected afterwards. The name is printed on failure, as the rows share one assertion.
struct RecordingCase {
    const char* name;
    std::function<void(OrvanePersistedRecording&)> change;
    bool valid;
};

TEST(RecordingValidationTest, RecordingRules) {
    // Turns the transcription into a failed one with a message. It clears the segment count so
    // that a count left over from the base cannot decide the result.
    const auto failed = [](OrvanePersistedRecording& r, std::string message) {
        r.transcription().setStatus(TS::failed);
        r.transcription().setSegmentCount(std::nullopt);
        r.transcription().setMessage(std::move(message));
    };
    const RecordingCase cases[] = {
        {"completed base", [](auto&) {}, true},
        {"schema 2",
         [](auto& r) {
             // Replaces the whole record to alter its schema version. The new object is built
             // completely before the assignment, so the arguments still read the old values from
             // r.
             r = OrvanePersistedRecording(2, r.id(), 3, r.startedAt(), r.endedAt(), r.recordingStatus(), r.durationMs(),
                                          r.audioFile(), r.audioBytes(), r.transcriptionAttemptId(), r.transcription());
         },
         false},
        {"upper-case id",
         [](auto& r) {
             // The loop passes the record's own id as the expected one, so the two match even
             // here, and the refusal comes from the upper-case form.
             r = OrvanePersistedRecording(1, "6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B", 3, r.startedAt(), r.endedAt(),
                                          r.recordingStatus(), r.durationMs(), r.audioFile(), r.audioBytes(),
                                          r.transcriptionAttemptId(), r.transcription());
         },
         false},
        {"revision max", [](auto& r) { r.setRevision(V::maximumPersistedRevision); }, true},
        {"revision past max", [](auto& r) { r.setRevision(V::maximumPersistedRevision + 1); }, false},
        {"revision 0", [](auto& r) { r.setRevision(0); }, false},
        {"duration past safe", [](auto& r) { r.setDurationMs(V::maximumSafeInteger + 1); }, false},
        {"ended at start", [](auto& r) { r.setEndedAt(startedAt); }, true},
        {"ended before start", [](auto& r) { r.setEndedAt(std::string("2025-03-01T09:15:29.250Z")); }, false},
        {"ended not canonical", [](auto& r) { r.setEndedAt(std::string("2025-03-01T10:00:00Z")); }, false},
        {"completed without end", [](auto& r) { r.setEndedAt(std::nullopt); }, false},
        {"completed without audio",
         [](auto& r) {
             // Name and byte count are removed together, since either one alone is refused by
             // other cases.
             r.setAudioFile(std::nullopt);
             r.setAudioBytes(std::nullopt);
         },
         false},
        {"other audio name", [](auto& r) { r.setAudioFile(std::string("audio.wav")); }, false},
        {"audio with zero duration", [](auto& r) { r.setDurationMs(0); }, false},
        {"audio without bytes", [](auto& r) { r.setAudioBytes(std::nullopt); }, false},
        {"audio of 0 bytes", [](auto& r) { r.setAudioBytes(0); }, false},
        {"bytes without audio",
         [&](auto& r) {
             // Everything is made fit for an interrupted recording without audio except the byte
             // count, which stays from the base. The later case that also clears it is accepted.
             r.setRecordingStatus(OrvaneRecordingStatus::interrupted);
             r.setDurationMs(0);
             r.setAudioFile(std::nullopt);
             failed(r, "Stopped.");
         },
         false},
        {"completed with pending transcription",
         [](auto& r) {
             // The attempt id goes too, because a pending state with an attempt is refused by
             // itself. What is left to refuse is a completed recording whose transcription is
             // still pending.
             r.setTranscriptionAttemptId(std::nullopt);
             r.transcription() = OrvaneTranscriptionState(TS::pending, "apple-speech", "en-US");
         },
         false},
        {"interrupted, no audio, failed",
         [&](auto& r) {
             // The accepted form of a recording that ended with nothing to keep: zero duration, no
             // audio name, no byte count and a failed transcription with a message.
             r.setRecordingStatus(OrvaneRecordingStatus::interrupted);
             r.setDurationMs(0);
             r.setAudioFile(std::nullopt);
             r.setAudioBytes(std::nullopt);
             failed(r, "Stopped.");
         },
         true},
        {"interrupted, duration without audio",
         [&](auto& r) {
             // Same as the accepted case above, except that the duration is left as it was in the
             // base, which must be above zero because audio with zero duration is refused.
             r.setRecordingStatus(OrvaneRecordingStatus::interrupted);
             r.setAudioFile(std::nullopt);
             r.setAudioBytes(std::nullopt);
             failed(r, "Stopped.");
         },
         false},
        {"interrupted, no audio, queued",
         [](auto& r) {
             // With no audio there is nothing to transcribe, so a queued state is refused here.
             // The next case keeps the audio and is accepted.
             r.setRecordingStatus(OrvaneRecordingStatus::interrupted);
             r.setDurationMs(0);
             r.setAudioFile(std::nullopt);
             r.setAudioBytes(std::nullopt);
             r.transcription().setStatus(TS::queued);
             r.transcription().setSegmentCount(std::nullopt);
         },
         false},
        {"interrupted with audio, queued",
         [](auto& r) {
             r.setRecordingStatus(OrvaneRecordingStatus::interrupted);
             r.transcription().setStatus(TS::queued);
             r.transcription().setSegmentCount(std::nullopt);
         },
         true},
        {"finalizing, pending",
         [](auto& r) {
             // Discards the completed base in favour of an active recording, because a finalizing
             // one still has a pending transcription.
             r = activeRecording();
             r.setRecordingStatus(OrvaneRecordingStatus::finalizing);
         },
         true},
        {"recording with end",
         [](auto& r) {
             r = activeRecording();
             r.setEndedAt(endedAt);
         },
         false},
        {"recording with audio",
         [](auto& r) {
             // Duration, name and bytes are all given, so the audio agrees with itself and only
             // the recording status rules it out.
             r = activeRecording();
             r.setDurationMs(5);
             r.setAudioFile(std::string("audio.m4a"));
             r.setAudioBytes(5);
         },
         false},
        {"recording, queued",
         [](auto& r) {
             // A queued transcription needs an attempt id. Supplying one leaves the status of the
             // recording as the sole objection.
             r = activeRecording();
             r.transcription().setStatus(TS::queued);
             r.setTranscriptionAttemptId(attemptId);
         },
         false},
        {"bad start",
         [](auto& r) {
             // The offset names the same instant as Z would, but the stored spelling must be the
             // canonical one.
             r = OrvanePersistedRecording(1, r.id(), 3, "2025-03-01T09:15:30.250+00:00", r.endedAt(),
                                          r.recordingStatus(), r.durationMs(), r.audioFile(), r.audioBytes(),
                                          r.transcriptionAttemptId(), r.transcription());
         },
         false},
    };
    for (const auto& c : cases) {
        // Each case starts from a new base, so changes cannot leak from one row to the next.
        OrvanePersistedRecording recording = completedRecording(2);
        c.change(recording);
        EXPECT_EQ(V::isValid(recording, recording.id()), c.valid) << c.name;
    }
    // A record that is sound in itself is still refused when its id is not the one the caller
    // asked for.
    EXPECT_FALSE(V::isValid(completedRecording(2), attemptId));
}

// The attempt id is held apart from the state because it belongs to the recording, while the rules
// for it depend on the transcription status.
struct TranscriptionCase {
    const char* name;
    OrvaneTranscriptionState state;
    std::optional<std::string> attempt;
    bool valid;
};

// Defaults give a valid provider and locale with every optional absent. In the rows below, an
// empty pair of braces skips an optional argument and means absent, not zero or empty text.
OrvaneTranscriptionState state(TS status, std::optional<std::string> message = std::nullopt,
                               std::optional<double> progress = std::nullopt,
                               std::optional<std::int64_t> segments = std::nullopt,
                               std::optional<Continuation> continuation = std::nullopt,
                               std::string provider = "apple-speech", std::string locale = "en-US") {
    return OrvaneTranscriptionState(status, std::move(provider), std::move(locale), std::move(message), progress,
                                    segments, continuation);
}

TEST(RecordingValidationTest, TranscriptionRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The message limit is 4,000 UTF-16 units, not bytes or characters. An ASCII letter counts as
    // one unit.
    const std::string units4000(4000, 'a');
    const Continuation submitting(CS::submitting);
    std::string emoji2000;
    // Each emoji is four bytes in UTF-8 but a surrogate pair in UTF-16, so 2,000 of them make
    // 8,000 bytes and exactly 4,000 units. One more gives 4,002 and must fail.
    for (int i = 0; i < 2000; ++i) emoji2000 += "\xF0\x9F\x98\x80";
    // Progress is required while processing and refused while queued, even at 0; both ends of 0 to
    // 1 are allowed. NaN needs its own row because it compares false with both bounds and would
    // pass a test that only looks for values outside them. A segment count is required on
    // completion, up to 50,000. A failed state needs a visible message but may lack an attempt,
    // unless it carries a continuation.
    const TranscriptionCase cases[] = {
        {"pending", state(TS::pending), std::nullopt, true},
        {"pending with attempt", state(TS::pending), attemptId, false},
        {"unavailable with message", state(TS::unavailable, "No speech."), std::nullopt, true},
        {"pending with continuation", state(TS::pending, {}, {}, {}, submitting), std::nullopt, false},
        {"queued", state(TS::queued, {}, {}, {}, submitting), attemptId, true},
        {"queued without attempt", state(TS::queued), std::nullopt, false},
        {"queued with upper-case attempt", state(TS::queued), "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3", false},
        {"queued with progress 0", state(TS::queued, {}, 0.0), attemptId, false},
        {"processing without progress", state(TS::processing), attemptId, false},
        {"processing at 1.0", state(TS::processing, {}, 1.0), attemptId, true},
        {"processing at 0", state(TS::processing, {}, 0.0), attemptId, true},
        {"processing past 1", state(TS::processing, {}, 1.0000001), attemptId, false},
        {"processing below 0", state(TS::processing, {}, -0.1), attemptId, false},
        {"processing NaN", state(TS::processing, {}, nan), attemptId, false},
        {"processing with segments", state(TS::processing, {}, 0.5, 1), attemptId, false},
        {"completed without count", state(TS::completed), attemptId, false},
        {"completed 50000", state(TS::completed, {}, {}, 50'000), attemptId, true},
        {"completed 50001", state(TS::completed, {}, {}, 50'001), attemptId, false},
        {"completed -1", state(TS::completed, {}, {}, -1), attemptId, false},
        {"failed without attempt", state(TS::failed, "Stopped."), std::nullopt, true},
        {"failed without message", state(TS::failed), attemptId, false},
        {"failed blank message", state(TS::failed, "   "), attemptId, false},
        {"failed tab", state(TS::failed, "a\tb"), attemptId, false},
        {"failed zero-width space", state(TS::failed, "a\xE2\x80\x8B"), attemptId, false},
        {"failed 4000", state(TS::failed, units4000), attemptId, true},
        {"failed 4001", state(TS::failed, units4000 + "a"), attemptId, false},
        {"failed 4000 units of pairs", state(TS::failed, emoji2000), attemptId, true},
        {"failed 4002 units of pairs", state(TS::failed, emoji2000 + "\xF0\x9F\x98\x80"), attemptId, false},
        {"message 4001 on unavailable", state(TS::unavailable, units4000 + "a"), std::nullopt, false},
        {"continuation without attempt", state(TS::failed, "Stopped.", {}, {}, submitting), std::nullopt, false},
        {"blank provider", state(TS::pending, {}, {}, {}, {}, " "), std::nullopt, false},
        {"provider 200", state(TS::pending, {}, {}, {}, {}, std::string(200, 'p')), std::nullopt, true},
        {"provider 201", state(TS::pending, {}, {}, {}, {}, std::string(201, 'p')), std::nullopt, false},
        {"provider with control", state(TS::pending, {}, {}, {}, {}, "a\x7F"), std::nullopt, false},
        {"bad locale", state(TS::pending, {}, {}, {}, {}, "p", "en--US"), std::nullopt, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(V::isValid(c.state, c.attempt), c.valid) << c.name;
    }
}

TEST(RecordingValidationTest, ContinuationFitsTranscriptionStatus) {
    const auto reason = OrvaneBackgroundContinuationReason::unknown;
    // A reason goes with the unavailable status and no other: it is required there, and refused on
    // a submitted one.
    EXPECT_FALSE(V::isValid(Continuation(CS::unavailable), TS::queued));
    EXPECT_TRUE(V::isValid(Continuation(CS::unavailable, reason), TS::queued));
    EXPECT_FALSE(V::isValid(Continuation(CS::submitted, reason), TS::queued));
    // The continuation statuses each transcription status accepts, leaving out unavailable because
    // it needs a reason. A finished transcription no longer accepts submitted or active, but still
    // accepts submitting; only a failed one accepts expired.
    const std::pair<TS, std::vector<CS>> allowed[] = {
        {TS::queued, {CS::submitting, CS::submitted, CS::active}},
        {TS::processing, {CS::submitting, CS::submitted, CS::active}},
        {TS::completed, {CS::submitting, CS::completed}},
        {TS::failed, {CS::submitting, CS::expired, CS::completed}},
        {TS::pending, {}},
        {TS::unavailable, {}},
    };
    for (const auto& [status, statuses] : allowed) {
        for (const CS c : {CS::submitting, CS::submitted, CS::active, CS::expired, CS::completed}) {
            const bool expected = std::find(statuses.begin(), statuses.end(), c) != statuses.end();
            EXPECT_EQ(V::isValid(Continuation(c), status), expected) << text(status) << " " << text(c);
        }
        // An unavailable continuation with a reason fits exactly those statuses that accept some
        // other continuation, so pending and unavailable transcriptions carry none at all.
        EXPECT_EQ(V::isValid(Continuation(CS::unavailable, reason), status), !statuses.empty()) << text(status);
    }
}

TEST(RecordingValidationTest, RevisionAdvancesOnlyWithinTheStoredRange) {
    OrvanePersistedRecording recording = activeRecording();
    // Starts one below the maximum, so the first advance reaches it and the second has nowhere to
    // go.
    recording.setRevision(V::maximumPersistedRevision - 1);
    V::advanceRevision(recording);
    EXPECT_EQ(recording.revision(), 9'007'199'254'740'990);
    EXPECT_TRUE(V::isValid(recording, recordingId));
    EXPECT_THROW(V::advanceRevision(recording), OrvaneRecordingError);
    // A refused advance must leave the record untouched, so a caller that catches the error still
    // holds the old revision.
    EXPECT_EQ(recording.revision(), 9'007'199'254'740'990);
    // Zero lies below the accepted range and is not quietly raised to 1: advancing throws and the
    // value stays 0.
    recording.setRevision(0);
    EXPECT_THROW(V::advanceRevision(recording), OrvaneRecordingError);
    EXPECT_EQ(recording.revision(), 0);
    EXPECT_FALSE(V::isValid(recording, recordingId));
}

TEST(RecordingValidationTest, RecoverableRevision) {
    // Only the revision has to be usable. The id and transcription here have types that a full
    // decode would reject, yet 7 is still recovered.
    EXPECT_EQ(V::recoverableRevision(R"({"id":[1,2],"revision":7,"transcription":"broken"})"), 7);
    // The largest recoverable value is one below the maximum, which leaves room for a single
    // advance. The maximum itself, ending in 990, is refused below although a stored record may
    // hold it.
    EXPECT_EQ(V::recoverableRevision(R"({"revision":9007199254740989})"), 9'007'199'254'740'989);
    // The document must still be complete JSON: a cut-off object gives nothing even though its
    // revision can be read by eye. Quoted, fractional, zero and negative values are refused too.
    for (const char* bytes : {R"({"revision":"7"})", R"({"revision":7.5})", R"({"revision":0})", R"({"revision":-3})",
                              R"({"revision":null})", R"({"revision":9007199254740990})", R"({"other":7})", "[7]",
                              "not json", "{\"revision\":7", "\xFF"}) {
        EXPECT_EQ(V::recoverableRevision(bytes), std::nullopt) << bytes;
    }
}

TEST(RecordingValidationTest, TerminalContinuation) {
    // Submitted and active become completed, which matches the table above, where a finished
    // transcription accepts neither. Submitting, a refusal with its reason, and an absent
    // continuation come back unchanged.
    EXPECT_EQ(V::terminalBackgroundContinuation(Continuation(CS::submitted)), Continuation(CS::completed));
    EXPECT_EQ(V::terminalBackgroundContinuation(Continuation(CS::active)), Continuation(CS::completed));
    const Continuation refused(CS::unavailable, OrvaneBackgroundContinuationReason::notPermitted);
    EXPECT_EQ(V::terminalBackgroundContinuation(refused), refused);
    EXPECT_EQ(V::terminalBackgroundContinuation(Continuation(CS::submitting)), Continuation(CS::submitting));
    EXPECT_EQ(V::terminalBackgroundContinuation(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace orvane
