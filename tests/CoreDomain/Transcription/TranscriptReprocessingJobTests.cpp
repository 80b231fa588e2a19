/*
 * Runs whole reprocessing jobs over a rig with saved audio and a scripted speech helper, and
 * checks the snapshot they end with as well as the revision files on disk. The fixture makes a job
 * whose end callback fills a promise, and wait turns that into an Ending. Some tests hook the
 * rig's file operations to cancel or hold a job at a chosen point. Others call the job's timeline
 * and text rules directly, without a run. The end may be reported before the storage work is over,
 * so a test that reuses the files waits for done as well.
 */
#include "CoreDomain/Transcription/TranscriptReprocessingJob.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Transcription/ReprocessingRig.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "support/ManualClock.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::rigSegment;
using test::RigTrack;

const std::string kJobId = "0b6f1d6e-1c55-4b0e-9d1e-8e0d7a6c5b4a";
const char* const kPreparationFailure =
    "Saved audio could not be prepared for transcription. Retry reprocessing. The original files are unchanged.";

// What the end callback was given. A default one stands for a job that did not end in time, and
// fails the later checks on phase and message.
struct Ending {
    JSValue snapshot;
    bool finalText = false;
};

class ReprocessingJobTest : public ::testing::Test {
protected:
    // The callback fills a promise that can be set only once, so a job that reported its end twice
    // would throw.
    std::shared_ptr<TranscriptReprocessingJob> make(TranscriptReprocessingLimits limits = {}) {
        return TranscriptReprocessingJob::make(
            kJobId, TranscriptReprocessingRequest{test::kMeetingId, "en-US", std::nullopt, std::nullopt}, rig.context(),
            std::move(limits), rig.nowMs,
            [this](const std::shared_ptr<TranscriptReprocessingJob>&, const JSValue& snapshot, bool finalText) {
                ended.set_value(Ending{snapshot, finalText});
            });
    }
    Ending wait() {
        // The future can be taken from a promise only once, so a test with several runs has to
        // assign a new promise before each.
        auto future = ended.get_future();
        if (future.wait_for(90s) != std::future_status::ready) {
            ADD_FAILURE() << "the job did not end";
            return {};
        }
        return future.get();
    }
    Ending run(TranscriptReprocessingLimits limits = {}) {
        // Stored in the member before the start, because file hooks running on the job's threads
        // reach it through `job`.
        job = make(std::move(limits));
        job->start();
        return wait();
    }
    // "(none)" stands for a member that is absent or not a string, which lets a table expect that
    // there is no message.
    static std::string member(const JSValue& value, std::string_view key) {
        const JSValue* found = value[key];
        return found && found->string() ? *found->string() : std::string("(none)");
    }
    // The texts of the final revision's segments.
    std::vector<std::string> savedTexts() {
        std::vector<std::string> texts;
        for (const JSValue& revision : rig.revisionFiles()) {
            // Dereferences the transcript without a check, so call it only when each revision on
            // disk has one; a failed or cancelled run may leave one without.
            for (const JSValue& segment : *(*revision["transcript"])["segments"]->array())
                texts.push_back(member(segment, "text"));
        }
        return texts;
    }

    test::ReprocessingRig rig;
    std::promise<Ending> ended;
    std::shared_ptr<TranscriptReprocessingJob> job;
};

TEST_F(ReprocessingJobTest, OutcomesOfWholeRuns) {
    struct Case {
        const char* name;
        std::vector<RigTrack> tracks;
        std::string status;
        std::vector<std::string> segments;
        std::string phase;
        std::string message;
        bool finalText;
        std::size_t revisions;
        std::vector<std::string> texts;
    };
    const RigTrack microphone{"microphone", 0, 48'000};
    // 48,000 frames are one second at 48 kHz. In the repeated ids, "Hel" is provisional and gives
    // way to "Hello", while "One" is final and outlasts "Two". Blank text completes the job, but
    // finalText stays false. The segment past the end fails the job after its revision was made,
    // hence one revision without texts.
    const std::vector<Case> cases = {
        {"interrupted meeting",
         {microphone},
         "interrupted",
         {},
         "failed",
         "Stop and save the meeting before reprocessing. Interrupted audio is not supported by this first version.",
         false,
         0,
         {}},
        // The audio store refuses such a manifest before the job counts tracks.
        {"three tracks, two of one source",
         {microphone, {"system-audio", 0, 48'000}, {"system-audio", 0, 48'000, true}},
         "completed",
         {},
         "failed",
         kPreparationFailure,
         false,
         0,
         {}},
        {"a repeated id replaces a provisional segment and is dropped after a final one",
         {microphone},
         "completed",
         {rigSegment("s1", "microphone", 0, 300, "Hel", false), rigSegment("s1", "microphone", 0, 400, "Hello"),
          rigSegment("s2", "microphone", 500, 600, "One"), rigSegment("s2", "microphone", 500, 700, "Two")},
         "completed",
         "(none)",
         true,
         1,
         {"Hello", "One"}},
        {"only blank final text",
         {microphone},
         "completed",
         {rigSegment("s1", "microphone", 0, 400, "   ")},
         "completed",
         "(none)",
         false,
         1,
         {"   "}},
        {"a segment beyond its track's end",
         {microphone},
         "completed",
         {rigSegment("s1", "microphone", 0, 2'001, "Late")},
         "failed",
         "The speech provider returned an invalid transcript. Original files are unchanged.",
         false,
         1,
         {}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Clears the revisions of the case before, since the number of files is compared.
        std::filesystem::remove_all(rig.meeting());
        std::filesystem::create_directories(rig.meeting());
        rig.writeMeeting(testCase.tracks, testCase.status);
        rig.serve(testCase.segments);
        ended = {};
        const Ending ending = run();
        EXPECT_EQ(member(ending.snapshot, "phase"), testCase.phase);
        EXPECT_EQ(member(ending.snapshot, "message"), testCase.message);
        EXPECT_EQ(ending.finalText, testCase.finalText);
        EXPECT_EQ(rig.revisionFiles().size(), testCase.revisions);
        // Cases without expected texts may have no transcript to read.
        if (!testCase.texts.empty()) {
            EXPECT_EQ(savedTexts(), testCase.texts);
        }
        // The next case deletes this folder and replaces the job, so the job has to be finished
        // with its files first.
        ASSERT_TRUE(job->done().waitUntil(Gate::Clock::now() + 10s));
    }
}

TEST_F(ReprocessingJobTest, LateComputerAudioGetsSilenceInTenthsOfASecond) {
    rig.writeMeeting({{"microphone", 0, 48'000}, {"system-audio", 1'500, 24'000}});
    rig.serve(
        {rigSegment("m1", "microphone", 0, 900, "Hello"), rigSegment("c1", "system-audio", 1'600, 1'900, "there")});
    const Ending ending = run();
    EXPECT_EQ(member(ending.snapshot, "phase"), "completed");
    EXPECT_TRUE(ending.finalText);
    const auto lines = rig.audioLines("system-audio");
    // An ASSERT, because the lines up to index 15 are read below.
    ASSERT_GE(lines.size(), 16u);
    for (int n = 0; n < 15; ++n) {
        // 1,500 ms of lead make 15 pieces of 100 ms. Each holds 4,800 mono frames of two bytes, so
        // 9,600 bytes, and n = 14 starts at 1400.0.
        EXPECT_EQ(lines[n], "audio system-audio 48000 1 " + std::to_string(n * 100) + ".0 9600") << n;
    }
    // The first real audio follows at the track's offset. Only the start of the line is compared,
    // so its size is left open.
    EXPECT_EQ(lines[15].rfind("audio system-audio 48000 1 1500.0 ", 0), 0u) << lines[15];
    // Both sources, in transcript order, reach the revision.
    EXPECT_EQ(savedTexts(), (std::vector<std::string>{"Hello", "there"}));
}

TEST_F(ReprocessingJobTest, TimelineRules) {
    using Track = TranscriptReprocessingJob::Track;
    // One channel of 16-bit samples, two bytes a frame.
    const auto chunk = [](double startMs, std::int64_t frames, int rate = 48'000) {
        return SavedAudioChunk{"microphone", rate, 1, startMs, std::vector<std::uint8_t>(frames * 2, 0)};
    };
    // Half played: 24,000 frames at 48 kHz are the 500 ms given as its end. Keep these fields in
    // step when changing one.
    Track playing;
    playing.source = "microphone";
    playing.durationMs = 1'000;
    playing.endMs = 500;
    playing.frames = 24'000;
    playing.sampleRate = 48'000;
    playing.channels = 1;
    // Nothing has been decoded yet, so the format is unset and the first chunk may bring its own.
    Track late = playing;
    late.offsetMs = 1'500;
    late.endMs = 0;
    late.frames = 0;
    late.sampleRate.reset();
    late.channels.reset();
    const std::string off = "The decoded audio does not match the saved timeline.";
    struct Case {
        const char* name;
        Track track;
        SavedAudioChunk chunk;
        std::int64_t silence;
        std::string failure;
    };
    // Starting 0.05 ms early is tolerated, 0.2 ms is not. The late track gets 1.5 s × 48,000 =
    // 72,000 frames of silence. 4,801 frames are one more than 100 ms. A chunk from 1,200 to 1,300
    // ms ends 300 ms past the track's 1,000. At 16 kHz, 1,600 frames are again 100 ms, so there
    // the rate alone is wrong.
    const std::vector<Case> cases = {
        {"0.05 ms before the end", playing, chunk(499.95, 4'800), 0, ""},
        {"0.2 ms before the end", playing, chunk(499.8, 4'800), 0, off},
        {"a first chunk at 1,500 ms", late, chunk(1'500, 4'800), 72'000, ""},
        {"before the track's offset", late, chunk(1'499.8, 4'800), 0, off},
        {"over 100 ms", playing, chunk(500, 4'801), 0, off},
        {"an empty chunk", playing, chunk(500, 0), 0, off},
        {"past the end by more than 250 ms", playing, chunk(1'200, 4'800), 0, off},
        {"another sample rate", playing, chunk(500, 1'600, 16'000), 0, off},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto placement = TranscriptReprocessingJob::place(testCase.track, testCase.chunk);
        EXPECT_EQ(placement.failure.value_or(""), testCase.failure);
        EXPECT_EQ(placement.silenceFrames, testCase.silence);
    }
    // Any gap that is not a whole number of frames within 0.1 ms is refused.
    Track slow = playing;
    // At 10 Hz one frame lasts 100 ms, and the gap from 500 to 550 ms would need half a frame.
    slow.sampleRate = 10;
    slow.channels = 1;
    EXPECT_EQ(
        TranscriptReprocessingJob::place(slow, SavedAudioChunk{"microphone", 10, 1, 550, {0, 0}}).failure.value_or(""),
        "The audio gap cannot be represented on its saved sample clock.");

    Track ending = playing;
    // 260 ms short is not the end, while 240 ms short or 240 ms over is. A track with no frames
    // has not reached its end, whatever its endMs says.
    ending.endMs = 1'000 - 260;
    EXPECT_FALSE(TranscriptReprocessingJob::reachedEnd(ending));
    ending.endMs = 1'000 - 240;
    EXPECT_TRUE(TranscriptReprocessingJob::reachedEnd(ending));
    ending.endMs = 1'240;
    EXPECT_TRUE(TranscriptReprocessingJob::reachedEnd(ending));
    ending.frames = 0;
    EXPECT_FALSE(TranscriptReprocessingJob::reachedEnd(ending));
}

TEST_F(ReprocessingJobTest, CancelledWhileTheRevisionIsMadeFinishesItAtOnce) {
    rig.writeMeeting({{"microphone", 0, 48'000}});
    rig.serve({});
    std::atomic<bool> fired{false};
    rig.files->hook = [&](const std::string& operation, const std::string& target) {
        // The exclusive rename into the revisions folder is the moment the new revision appears.
        // The exchange lets terminate run once, though the hook sees every file operation.
        if (operation == "renameExclusive" && target.find("transcript-revisions") != std::string::npos &&
            !fired.exchange(true)) {
            // Called from inside the job's own file operation, so terminate must not wait for that
            // operation to end.
            job->terminate(TranscriptReprocessingJob::Status::cancelled, std::string("Stopped by the test."));
        }
    };
    const Ending ending = run();
    // The hook holds `fired` by reference and must not outlive it.
    rig.files->hook = nullptr;
    ASSERT_TRUE(fired);
    EXPECT_EQ(member(ending.snapshot, "phase"), "cancelled");
    EXPECT_EQ(member(ending.snapshot, "message"), "Stopped by the test.");
    // The snapshot names no revision, although a file for it exists on disk.
    EXPECT_EQ(ending.snapshot["revisionId"], nullptr);
    // The revision gets its end on the storage queue, without transcript or processing state.
    std::vector<JSValue> revisions;
    // The end is reported before the storage queue has written it, so the file is polled, for at
    // least 5 s before giving up.
    for (int attempt = 0; attempt < 500; ++attempt) {
        revisions = rig.revisionFiles();
        if (revisions.size() == 1 && member(revisions[0], "status") == "cancelled") break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(revisions.size(), 1u);
    EXPECT_EQ(member(revisions[0], "status"), "cancelled");
    EXPECT_EQ(member(revisions[0], "message"), "Stopped by the test.");
    EXPECT_EQ(revisions[0]["processing"], nullptr);
    // The cancel came early enough that the helper was not started for a run.
    EXPECT_TRUE(rig.companion.logged("args run").empty());
}

TEST_F(ReprocessingJobTest, CheckpointsAreCoalescedAndSpacedByTheClampedInterval) {
    struct Case {
        double interval;
        std::chrono::milliseconds spacing;
    };
    // The interval is held between 0.1 s and 5 s: 0.05 s becomes 100 ms, 10 s becomes 5,000 ms.
    for (const Case& testCase : {Case{0.05, 100ms}, Case{10, 5'000ms}}) {
        SCOPED_TRACE(testCase.interval);
        rig.writeMeeting({{"microphone", 0, 48'000}});
        rig.speech(R"([{"ready": {}}, {"awaitStop": {}}, {"line": {"type": "stopped"}}])");
        // Nothing here moves this clock on, so the job can complete only if its last write does
        // not wait for the spacing.
        auto clock = std::make_shared<testing::ManualClock>();
        TranscriptReprocessingLimits limits;
        limits.clock = clock;
        limits.checkpointIntervalSeconds = testCase.interval;
        ended = {};
        // Requests that come while the first checkpoint is still queued join it, so
        // on a slow storage thread the whole run may fit in one write and nothing is
        // ever spaced. The run thread therefore waits, once it has sent the audio
        // and before the track's end asks again, until the first write has begun.
        struct Order {
            // Set in this order on the run thread: the revision is linked, then audio is read,
            // then the first close after that is held back. `writing` opens with the first file
            // operation on the storage thread.
            std::atomic<bool> linked{false}, read{false}, held{false};
            Gate writing;
        };
        auto order = std::make_shared<Order>();
        // Takes the shared state by value, so that a thread still inside the hook keeps it alive.
        rig.files->hook = [order](const std::string& operation, const std::string& target) {
            const std::string& thread = WorkThread::currentLabel();
            if (thread == "orvane.transcript.reprocessing.storage") {
                order->writing.open();
            } else if (thread == "orvane.transcript.reprocessing") {
                if (operation == "renameExclusive" && target.find("transcript-revisions") != std::string::npos)
                    order->linked = true;
                if (operation == "readAt" && order->linked) order->read = true;
                // The exchange holds only one close; later ones pass straight through.
                if (operation == "close" && order->read && !order->held.exchange(true)) {
                    // Bounded, so that a first write that fails to come ends in a failed check and
                    // not in a hang.
                    order->writing.waitUntil(Gate::Clock::now() + testing::generousWait);
                }
            }
        };
        job = make(limits);
        job->start();
        // The first checkpoint is written at once; the next waits for the spacing.
        EXPECT_EQ(clock->waitForWaiter(testCase.spacing), "orvane.transcript.reprocessing.storage");
        const Ending ending = wait();
        rig.files->hook = nullptr;
        // Without the hold, the spacing seen above could have come from luck with the threads.
        EXPECT_TRUE(order->held);
        EXPECT_EQ(member(ending.snapshot, "phase"), "completed");
        ASSERT_TRUE(job->done().waitUntil(Gate::Clock::now() + 10s));
        // Gives the second interval an empty revisions folder.
        std::filesystem::remove_all(rig.meeting() / "transcript-revisions");
    }
}

TEST_F(ReprocessingJobTest, AFinalWriteThatDoesNotReturnInTimeLeavesTheJobFailed) {
    rig.writeMeeting({{"microphone", 0, 48'000}});
    rig.serve({rigSegment("s1", "microphone", 0, 400, "Hello")});
    auto clock = std::make_shared<testing::ManualClock>();
    TranscriptReprocessingLimits limits;
    limits.clock = clock;  // only the first checkpoint is ever written
    // How long the job waits for its final write, far less than the hook holds it.
    limits.storageSeconds = 0.2;
    // Shared with the storage thread, which may still be leaving the hook when the test ends.
    auto release = std::make_shared<Gate>();
    auto renames = std::make_shared<std::atomic<int>>(0);
    rig.files->hook = [release, renames](const std::string& operation, const std::string& target) {
        // The first rename is the checkpoint, the second the final save, which is held here until
        // the test releases it.
        if (operation == "rename" && target.find("transcript-revisions") != std::string::npos && ++*renames == 2) {
            release->waitUntil(Gate::Clock::now() + 30s);
        }
    };
    const Ending ending = run(limits);
    EXPECT_EQ(member(ending.snapshot, "phase"), "failed");
    // The write may still succeed after the job gave up, so the snapshot asks for a reload and
    // does not claim that nothing was saved.
    EXPECT_EQ(member(ending.snapshot, "recovery"), "reload-meeting");
    EXPECT_EQ(member(ending.snapshot, "message"),
              "Saving the transcript revision timed out. The original files are unchanged, but the new revision's save "
              "could not be confirmed. Reload the meeting to check it.");
    EXPECT_FALSE(ending.finalText);
    job->terminate(TranscriptReprocessingJob::Status::cancelled, std::string("Later."));
    // The first end stands: a later terminate changes neither phase nor message.
    EXPECT_EQ(job->snapshot(), ending.snapshot);
    // Lets the held write return; done opens only once the storage work is over.
    release->open();
    ASSERT_TRUE(job->done().waitUntil(Gate::Clock::now() + 10s));
}

TEST_F(ReprocessingJobTest, CleanedCompanionText) {
    // Tab, line separator and zero-width space each become a space, and the ends are trimmed.
    EXPECT_EQ(TranscriptReprocessingJob::clean("  a\tb\u2028c\u200Bd\n "), "a b c d");
    // The emoji takes two UTF-16 units, which makes 1,001 in all. The cut at 1,000 splits it, and
    // the half that is left becomes U+FFFD.
    EXPECT_EQ(TranscriptReprocessingJob::clean(std::string(999, 'x') + "\U0001F600"), std::string(999, 'x') + "\uFFFD");
    EXPECT_EQ(TranscriptReprocessingJob::clean("\n\t"), "");
}

}  // namespace
}  // namespace orvane
