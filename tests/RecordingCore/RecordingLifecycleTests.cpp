/*
 * Runs the recording lifecycle transitions over tables of records and compares the whole record
 * afterwards, so a field changed by mistake fails as surely as one left unchanged. active and
 * finished build start records filled with leftovers, small factories bind a transition to its
 * arguments, and a Row pairs a start with the changes it should cause. A transition that changes
 * the record raises its revision by one; a refused one throws and leaves the record as it was. The
 * last test chains transitions and validates the record after each step.
 */
#include <gtest/gtest.h>

#include <functional>

#include "RecordingCore/RecordingError.hpp"
#include "RecordingCore/RecordingLifecycle.hpp"
#include "RecordingCore/RecordingValidation.hpp"
#include "RecordingFixtures.hpp"

namespace orvane {
namespace {

using namespace orvane::testing;
namespace L = OrvaneRecordingLifecycle;
using R = OrvanePersistedRecording;
using RS = OrvaneRecordingStatus;
using TS = OrvaneTranscriptionStatus;
using CS = OrvaneBackgroundContinuationStatus;
using Continuation = OrvaneBackgroundContinuationState;

// Differs from the fixture's attemptId, so a replaced attempt identifier can be told from a kept
// one.
const std::string newAttempt = "11111111-2222-4333-8444-555555555555";
const OrvaneVerifiedAudio audio{4'096, 61'000};
const Continuation submitting(CS::submitting);
const Continuation refused(CS::unavailable, OrvaneBackgroundContinuationReason::unavailable);

// These texts are compared in full through the record's message, so a change of wording in the
// lifecycle code has to be repeated here.
const char* const noAudioSentence = "Orvane could not verify playable audio after recording stopped.";
const char* const interruptedSentence =
    "The recording stopped after an interruption. Start the transcript again when ready.";
const char* const recoveredSentence =
    "Orvane recovered the recording after an interruption. Start transcription again when ready.";
const char* const recoveredWithoutAudioSentence =
    "Orvane recovered the interrupted meeting, but no playable audio was verified.";
const char* const stoppedSentence =
    "Transcription stopped before background work could continue. Try again when you are ready. The recording is "
    "safe.";

// An active recording whose transcription carries leftovers the transitions must keep or clear.
R active(TS status = TS::pending, RS recordingStatus = RS::recording) {
    R r = activeRecording();
    r.setRecordingStatus(recordingStatus);
    // The note, progress 0.25, segment count 7 and expired continuation below show what a
    // transition keeps: whatever a row's expected function does not mention must survive.
    r.setRevision(10);
    r.transcription().setStatus(status);
    r.transcription().setMessage(std::string("Earlier note."));
    r.transcription().setProgress(0.25);
    r.transcription().setSegmentCount(7);
    r.transcription().setBackgroundContinuation(Continuation(CS::expired));
    return r;
}

// A finished recording with audio and a transcription in `status`.
R finished(TS status, std::optional<Continuation> continuation = std::nullopt, bool withAttempt = true) {
    R r = completedRecording(4);
    r.setRevision(10);
    if (!withAttempt) r.setTranscriptionAttemptId(std::nullopt);
    r.transcription().setStatus(status);
    r.transcription().setMessage(std::string("Earlier note."));
    r.transcription().setProgress(0.5);
    r.transcription().setBackgroundContinuation(continuation);
    return r;
}

void setAudio(R& r) {
    r.setDurationMs(audio.durationMs);
    r.setAudioFile(std::string("audio.m4a"));
    r.setAudioBytes(audio.bytes);
}
void clearAudio(R& r) {
    // Without audio the duration is 0, not unset, while file name and size are unset together.
    r.setDurationMs(0);
    r.setAudioFile(std::nullopt);
    r.setAudioBytes(std::nullopt);
}
void ended(R& r, RS status) {
    r.setEndedAt(endedAt);
    r.setRecordingStatus(status);
}

// One table entry. transition runs on one copy of start and expected on another, and the two
// copies must then be equal. The revision is left out of expected because the test loop handles it
// for each row.
struct Row {
    const char* name;
    R start;
    std::function<bool(R&)> transition;  // returns whether the record changed
    std::function<void(R&)> expected;    // the changes besides the revision
};

// The transition signals refusal by throwing, so reaching the right side of the comma means that
// it went through.
bool beginFinalizing(R& r) { return L::beginFinalizing(r), true; }
// Captures its arguments by value, as the returned function runs after this call has ended.
// newAttempt is handed over each time, but the rows show it stored just when the transcription
// becomes queued.
auto finalize(RS status, std::optional<OrvaneVerifiedAudio> verified) {
    return [=](R& r) { return L::finalize(r, status, endedAt, verified, newAttempt), true; };
}
auto queue() {
    return [](R& r) { return L::queueTranscription(r, newAttempt), true; };
}
auto recoverInterrupted(std::optional<OrvaneVerifiedAudio> verified) {
    return [=](R& r) { return L::recoverInterrupted(r, endedAt, verified), true; };
}
// Passes on the transition's own result, since a record that needs no recovery is left alone
// without an error.
auto recoverTranscription(bool pending) {
    return [=](R& r) { return L::recoverTranscription(r, pending); };
}

TEST(RecordingLifecycleTest, OutcomeOfEverySuccessfulTransition) {
    const auto failedWith = [](R& r, const char* sentence) {
        r.transcription().setStatus(TS::failed);
        r.transcription().setMessage(std::string(sentence));
    };
    const auto unchanged = [](R&) {};
    const Row rows[] = {
        {"beginFinalizing from recording", active(), beginFinalizing,
         [](R& r) { r.setRecordingStatus(RS::finalizing); }},
        {"finalize completed, playable, pending", active(), finalize(RS::completed, audio),
         [](R& r) {
             // A pending transcription with playable audio goes straight to queued under the new
             // attempt, while the old note, progress and segment count stay. In the next row an
             // unavailable transcription keeps its whole state, and the recording alone gains its
             // end and audio.
             ended(r, RS::completed), setAudio(r);
             r.transcription().setStatus(TS::queued);
             r.setTranscriptionAttemptId(newAttempt);
             r.transcription().setBackgroundContinuation(submitting);
         }},
        {"finalize completed, playable, unavailable", active(TS::unavailable, RS::finalizing),
         finalize(RS::completed, audio), [](R& r) { ended(r, RS::completed), setAudio(r); }},
        {"finalize interrupted, playable, pending", active(), finalize(RS::interrupted, audio),
         [&](R& r) {
             // An interruption keeps the audio but does not queue the transcript: it fails with a
             // sentence for the user, and the expired continuation is removed.
             ended(r, RS::interrupted), setAudio(r);
             failedWith(r, interruptedSentence);
             r.transcription().setBackgroundContinuation(std::nullopt);
         }},
        {"finalize interrupted, playable, unavailable", active(TS::unavailable), finalize(RS::interrupted, audio),
         [](R& r) { ended(r, RS::interrupted), setAudio(r); }},
        {"finalize completed, no audio, pending", active(), finalize(RS::completed, std::nullopt),
         [&](R& r) {
             // Completion was asked for, yet without verified audio the recording ends as
             // interrupted.
             ended(r, RS::interrupted), clearAudio(r);
             failedWith(r, noAudioSentence);
             r.transcription().setBackgroundContinuation(std::nullopt);
         }},
        {"finalize completed, 0-byte audio, pending", active(), finalize(RS::completed, OrvaneVerifiedAudio{0, 5}),
         [&](R& r) {
             // Zero bytes count as no audio even though a duration of 5 ms came with them.
             ended(r, RS::interrupted), clearAudio(r);
             failedWith(r, noAudioSentence);
             r.transcription().setBackgroundContinuation(std::nullopt);
         }},
        {"finalize completed, 2^53 ms audio, pending", active(),
         finalize(RS::completed, OrvaneVerifiedAudio{5, 9'007'199'254'740'992}),
         [&](R& r) {
             // 2^53 is one more than 2^53 - 1, the largest integer that a double can tell apart
             // from its neighbours. Audio with such a duration is treated as missing, and
             // duration, name and size are all cleared.
             ended(r, RS::interrupted), clearAudio(r);
             failedWith(r, noAudioSentence);
             r.transcription().setBackgroundContinuation(std::nullopt);
         }},
        {"finalize, no audio, unavailable", active(TS::unavailable), finalize(RS::completed, std::nullopt),
         [](R& r) { ended(r, RS::interrupted), clearAudio(r); }},
        {"queue a completed transcript", finished(TS::completed, Continuation(CS::completed)), queue(),
         [](R& r) {
             // Queueing again builds a new transcription state: note, progress, segment count and
             // the completed continuation are dropped. The recording's own status and audio are
             // not touched.
             r.transcription() = OrvaneTranscriptionState(TS::queued, "apple-speech", "en-US", std::nullopt,
                                                          std::nullopt, std::nullopt, submitting);
             r.setTranscriptionAttemptId(newAttempt);
         }},
        {"queue an interrupted recording with audio",
         [] {
             // An interrupted recording that has audio can be queued just like a completed one,
             // and it stays interrupted.
             R r = finished(TS::failed);
             r.setRecordingStatus(RS::interrupted);
             return r;
         }(),
         queue(),
         [](R& r) {
             r.transcription() = OrvaneTranscriptionState(TS::queued, "apple-speech", "en-US", std::nullopt,
                                                          std::nullopt, std::nullopt, submitting);
             r.setTranscriptionAttemptId(newAttempt);
         }},
        {"recoverInterrupted, playable, processing with active continuation",
         [] {
             R r = active(TS::processing, RS::finalizing);
             r.setTranscriptionAttemptId(attemptId);
             r.transcription().setBackgroundContinuation(Continuation(CS::active));
             return r;
         }(),
         recoverInterrupted(audio),
         [&](R& r) {
             ended(r, RS::interrupted), setAudio(r);
             failedWith(r, recoveredSentence);
             // Unlike the finalize rows, recovery also clears progress and segment count. The
             // continuation that was active ends as completed.
             r.transcription().setProgress(std::nullopt);
             r.transcription().setSegmentCount(std::nullopt);
             r.transcription().setBackgroundContinuation(Continuation(CS::completed));
         }},
        {"recoverInterrupted, no audio, queued with submitting continuation",
         [] {
             R r = active(TS::queued);
             r.setTranscriptionAttemptId(attemptId);
             r.transcription().setBackgroundContinuation(submitting);
             return r;
         }(),
         recoverInterrupted(std::nullopt),
         [&](R& r) {
             // The continuation is not mentioned here, so it must still be submitting after
             // recovery.
             ended(r, RS::interrupted), clearAudio(r);
             failedWith(r, recoveredWithoutAudioSentence);
             r.transcription().setProgress(std::nullopt);
             r.transcription().setSegmentCount(std::nullopt);
         }},
        {"recoverInterrupted, pending, no audio", active(), recoverInterrupted(std::nullopt),
         [&](R& r) {
             // A transcription that was still pending fails as well, and its expired continuation
             // stays. In the next row a completed transcription keeps its whole state, and the
             // recording part alone changes.
             ended(r, RS::interrupted), clearAudio(r);
             failedWith(r, recoveredWithoutAudioSentence);
             r.transcription().setProgress(std::nullopt);
             r.transcription().setSegmentCount(std::nullopt);
         }},
        {"recoverInterrupted, completed transcription", active(TS::completed), recoverInterrupted(audio),
         [](R& r) { ended(r, RS::interrupted), setAudio(r); }},
        {"recoverTranscription, processing, pending task", finished(TS::processing, Continuation(CS::active)),
         recoverTranscription(true),
         [](R& r) {
             // With a background task still pending, the transcription returns to queued with a
             // submitted continuation and keeps its attempt identifier.
             r.transcription() = OrvaneTranscriptionState(TS::queued, "apple-speech", "en-US", std::nullopt,
                                                          std::nullopt, std::nullopt, Continuation(CS::submitted));
         }},
        {"recoverTranscription, queued, no pending task", finished(TS::queued, submitting), recoverTranscription(false),
         [](R& r) {
             // With no pending task the same recovery fails the transcription and asks for a new
             // try. In the two rows that follow, the transcription is already completed or failed,
             // so just its submitting continuation is settled, as completed or unavailable.
             r.transcription() = OrvaneTranscriptionState(TS::failed, "apple-speech", "en-US", stoppedSentence,
                                                          std::nullopt, std::nullopt, refused);
         }},
        {"recoverTranscription, completed, submitting, pending task", finished(TS::completed, submitting),
         recoverTranscription(true),
         [](R& r) { r.transcription().setBackgroundContinuation(Continuation(CS::completed)); }},
        {"recoverTranscription, failed, submitting, no pending task", finished(TS::failed, submitting),
         recoverTranscription(false), [](R& r) { r.transcription().setBackgroundContinuation(refused); }},
    };
    for (const Row& row : rows) {
        R record = row.start;
        R expected = row.start;
        row.expected(expected);
        // Added here so that each row also checks a step of exactly one, from 10 to 11.
        expected.setRevision(row.start.revision() + 1);
        EXPECT_TRUE(row.transition(record)) << row.name;
        EXPECT_EQ(record, expected) << row.name;
    }

    // These starts need no recovery: the attempt identifier is missing, the continuation of a
    // finished transcription is not submitting, or the transcription is still pending. The result
    // is false, and the revision stays at 10.
    const Row untouched[] = {
        {"no attempt identifier", finished(TS::queued, submitting, false), recoverTranscription(false), unchanged},
        {"completed with submitted continuation", finished(TS::completed, Continuation(CS::submitted)),
         recoverTranscription(true), unchanged},
        {"failed without continuation", finished(TS::failed), recoverTranscription(false), unchanged},
        {"pending",
         [] {
             R r = active();
             r.setTranscriptionAttemptId(attemptId);
             return r;
         }(),
         recoverTranscription(false), unchanged},
    };
    for (const Row& row : untouched) {
        R record = row.start;
        EXPECT_FALSE(row.transition(record)) << row.name;
        EXPECT_EQ(record, row.start) << row.name;
    }
}

TEST(RecordingLifecycleTest, FailuresLeaveTheRecordUnchanged) {
    using Case = OrvaneRecordingError::Case;
    const auto withRevision = [](R r, std::int64_t revision) {
        r.setRevision(revision);
        return r;
    };
    // The status alone would allow queueing, as an earlier row shows; the missing audio is what
    // gives recordingFileMissing instead of noActiveRecording.
    const R interruptedWithoutAudio = [] {
        R r = finished(TS::failed);
        r.setRecordingStatus(RS::interrupted);
        clearAudio(r);
        return r;
    }();
    // A wrong state gives noActiveRecording, as does asking finalize to end in recording or
    // finalizing. A revision that cannot advance gives recordingDataInvalid: 0 lies below the
    // first revision, 1, and 9,007,199,254,740,990, which is 2^53 - 2, is the last one.
    const std::tuple<const char*, R, std::function<bool(R&)>, Case> cases[] = {
        {"beginFinalizing while finalizing", active(TS::pending, RS::finalizing), beginFinalizing,
         Case::noActiveRecording},
        {"finalize asking recording", active(), finalize(RS::recording, audio), Case::noActiveRecording},
        {"finalize asking finalizing", active(), finalize(RS::finalizing, audio), Case::noActiveRecording},
        {"finalize a completed recording", finished(TS::completed), finalize(RS::completed, audio),
         Case::noActiveRecording},
        {"queue while recording, no audio", active(), queue(), Case::noActiveRecording},
        {"queue interrupted without audio", interruptedWithoutAudio, queue(), Case::recordingFileMissing},
        {"recoverInterrupted a completed recording", finished(TS::completed), recoverInterrupted(audio),
         Case::noActiveRecording},
        {"beginFinalizing at revision 0", withRevision(active(), 0), beginFinalizing, Case::recordingDataInvalid},
        {"finalize at the last revision", withRevision(active(), 9'007'199'254'740'990), finalize(RS::completed, audio),
         Case::recordingDataInvalid},
        {"queue at revision 0", withRevision(finished(TS::completed), 0), queue(), Case::recordingDataInvalid},
        {"recoverInterrupted at the last revision", withRevision(active(), 9'007'199'254'740'990),
         recoverInterrupted(audio), Case::recordingDataInvalid},
        {"recoverTranscription at revision 0", withRevision(finished(TS::queued), 0), recoverTranscription(true),
         Case::recordingDataInvalid},
        {"recoverTranscription at the last revision",
         withRevision(finished(TS::failed, submitting), 9'007'199'254'740'990), recoverTranscription(true),
         Case::recordingDataInvalid},
    };
    for (const auto& [name, start, transition, expected] : cases) {
        // The transition works on a copy, so start remains the reference for the check that
        // nothing was written before the throw.
        R record = start;
        try {
            transition(record);
            ADD_FAILURE() << name << ": no error";
        } catch (const OrvaneRecordingError& error) {
            EXPECT_EQ(error.errorCase(), expected) << name;
        }
        EXPECT_EQ(record, start) << name;
    }
}

TEST(RecordingLifecycleTest, RevisionAdvancesToTheLastStoredValue) {
    R record = active();
    // One below the last value: the first transition takes it to 2^53 - 2, the second is refused,
    // and the status stays finalizing.
    record.setRevision(9'007'199'254'740'989);
    L::beginFinalizing(record);
    EXPECT_EQ(record.revision(), 9'007'199'254'740'990);
    EXPECT_THROW(L::finalize(record, RS::completed, endedAt, audio, newAttempt), OrvaneRecordingError);
    EXPECT_EQ(record.recordingStatus(), RS::finalizing);
}

TEST(RecordingLifecycleTest, BeginFinalizingTwiceRaisesTheRevisionOnce) {
    R record = activeRecording();
    L::beginFinalizing(record);
    EXPECT_THROW(L::beginFinalizing(record), OrvaneRecordingError);
    // The first call goes from 1 to 2; the refused second call adds nothing.
    EXPECT_EQ(record.revision(), 2);
}

TEST(RecordingLifecycleTest, AWholeLifeStaysValid) {
    R record = activeRecording();
    ASSERT_TRUE(OrvaneRecordingValidation::isValid(record, recordingId));
    L::beginFinalizing(record);
    EXPECT_TRUE(OrvaneRecordingValidation::isValid(record, recordingId));
    L::finalize(record, RS::completed, endedAt, audio, newAttempt);
    EXPECT_TRUE(OrvaneRecordingValidation::isValid(record, recordingId));
    // The queued transcription has no pending task, so recovery fails it, and the next call can
    // queue it again under another attempt.
    EXPECT_TRUE(L::recoverTranscription(record, false));
    EXPECT_TRUE(OrvaneRecordingValidation::isValid(record, recordingId));
    L::queueTranscription(record, attemptId);
    EXPECT_TRUE(OrvaneRecordingValidation::isValid(record, recordingId));
    // Starting from 1: finalizing gives 2, finalized 3, recovered 4, queued 5.
    EXPECT_EQ(record.revision(), 5);

    R lost = activeRecording();
    // Recovery works straight from recording, without beginFinalizing first, and a result without
    // audio still has to validate.
    L::recoverInterrupted(lost, endedAt, std::nullopt);
    EXPECT_TRUE(OrvaneRecordingValidation::isValid(lost, recordingId));
}

}  // namespace
}  // namespace orvane
