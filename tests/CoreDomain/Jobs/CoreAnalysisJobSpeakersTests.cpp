/*
 * Runs the bridge between analysis jobs and the speakers handler with real processes, files and
 * threads; only the diarizer is a double, steered by a scenario. A test starts a job and gets its
 * id, calls finish to wait for the hand-off, and then waitForAttempt to wait for the end. The
 * callback given to start counts releases, which must happen once for a started job and not at all
 * for a refused one. The bridge tracks jobs by id, and the tests check which ids it still knows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupHandler.hpp"
#include "CoreDomain/Jobs/CoreAnalysisJobSpeakers.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobsError.hpp"
#include "CoreDomain/Speakers/SpeakerMeetings.hpp"
#include "CoreDomain/Speakers/SpeakersHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/SpeakerRuntimeInstall.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane::job_speaker_bridge_tests {
namespace {

namespace fs = std::filesystem;
using library_fixtures::uuid;

const std::string kMeeting = uuid(1);
// Two speakers with half a second each, back to back. The text is pasted into the scenario as it
// stands, so it has to remain a valid JSON array.
const char* const kSegments =
    R"([{"startSeconds":0,"endSeconds":0.5,"speakerId":"A"},{"startSeconds":0.5,"endSeconds":1,"speakerId":"B"}])";

// Success has a text of its own instead of an empty one, so it cannot be mistaken for an exception
// without a message.
std::string messageOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<no failure>";
}

// The bridge over the real speakers handler running the default runtime on
// the diarizer double, the real audio-cleanup choice and real playback stores.
class SpeakerBridge : public ::testing::Test {
protected:
    test::TempFolder folder{"orvane-job-speaker-bridge"};
    // The canonical path is used throughout, so a temporary folder reached through a symbolic link
    // does not give two spellings of one place.
    std::string root = fs::canonical(folder.path()).string() + "/library";
    std::string cache = fs::canonical(folder.path()).string() + "/cache";
    std::shared_ptr<test::DelegatingFileSystem> files = std::make_shared<test::DelegatingFileSystem>();
    test::SpeakerRuntimeInstall install{test::builtPath(ORVANE_FAKE_DIARIZER)};
    // Shared by all the id functions below and atomic because they may be called from different
    // threads. It starts at 700, clear of the fixed ids 1, 98 and 99 that the tests use.
    std::atomic<int> nextId{700};
    CoreOutput output{-1};
    std::shared_ptr<PlaybackHandler> playback = std::make_shared<PlaybackHandler>(files);
    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    std::shared_ptr<MeetingLibraryHandler> library;
    std::shared_ptr<SpeakersHandler> speakers;
    std::shared_ptr<AudioCleanupHandler> cleanup;
    std::shared_ptr<CoreAnalysisJobSpeakers> bridge;
    // The number of coming requests for the audio store that are to fail; each failure takes one
    // off.
    std::atomic<int> audioFailures{0};
    // Counts how often the bridge asks for a meeting's speaker record.
    std::atomic<int> states{0};

    // Builds the parts in the order they depend on each other: the library needs the revisions,
    // the speakers handler needs library and playback, and the bridge needs both handlers. The
    // meeting is written first so that it is on disk before anything looks for it.
    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(fs::canonical(folder.path()) / "profile");
        speaker_meetings::writeMeeting(fs::path(root) / kMeeting, kMeeting);
        // A fixed time, so records do not depend on the clock of the machine.
        const auto now = [] { return std::int64_t{1'772'370'000'000}; };
        auto revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, [this] { return uuid(nextId++); });
        library = std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/home/ana",
                                                          [this] { return uuid(nextId++); });
        SpeakersEnvironment environment;
        environment.manifestPath = install.manifestPath();
        environment.scratchDirectory = install.scratch();
        environment.supported = true;
        environment.converter = test::builtPath(ORVANE_AUDIO_CONVERT);
        environment.opus = std::make_shared<LibOpusDecoding>();
        environment.runner = std::make_shared<PosixProcessRunner>();
        environment.nowMs = now;
        environment.makeID = [this] { return uuid(nextId++); };
        speakers = std::make_shared<SpeakersHandler>(environment, files, playback, library, output);
        cleanup = std::make_shared<AudioCleanupHandler>(
            AudioCleanupEnvironment(fs::canonical(folder.path()).string() + "/profile",
                                    std::make_shared<LibOpusDecoding>()),
            files, playback, work, output);
        bridge = std::make_shared<CoreAnalysisJobSpeakers>(
            root, speakers, cleanup,
            [this] {
                if (audioFailures > 0) {
                    --audioFailures;
                    throw std::runtime_error("no audio store");
                }
                // Uses the same playback handler as the speakers and cleanup handlers, so all
                // three work on one set of stores.
                return playback->store(JSValue::obj(
                    {{"store", JSValue("jobs")}, {"root", JSValue(root)}, {"cacheDirectory", JSValue(cache)}}));
            },
            [this] { return uuid(nextId++); },
            [this](const std::string& meetingId, const std::optional<std::string>&) {
                ++states;
                return speakers->record(root, meetingId).first;
            });
    }
    // The speakers handler and the bridge hold functions that use this fixture, so the handlers
    // are shut down while its members still exist.
    void TearDown() override {
        speakers->shutdown();
        cleanup->shutdown();
    }

    // extra is placed right after the segments and must begin with a comma: ,"sleep":2 gives an
    // object with log, segments and sleep.
    void scenario(const std::string& extra = "") {
        install.runScenario(R"({"log":")" + install.log() + R"(","segments":)" + kSegments + extra + "}");
    }
    // The callback keeps a reference to the counter, so the counter has to outlive the job.
    std::string startJob(std::atomic<int>& released) {
        return bridge->start(kMeeting, std::nullopt, std::nullopt, [&released] { ++released; });
    }
    // Waits until the handler has no active job.
    bool idle() {
        // A limit of 60 seconds turns a job that never ends into a failed check instead of a
        // hanging test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (speakers->active()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    static std::string status(const JSValue& record) {
        const JSValue* attempts = record["attempts"];
        if (attempts == nullptr || attempts->array() == nullptr || attempts->array()->empty()) return "<none>";
        const JSValue* value = attempts->array()->back()["status"];
        return value && value->string() ? *value->string() : "<none>";
    }
};

TEST_F(SpeakerBridge, HandOffReleasesOnceAndFinishesBeforeTheEnd) {
    // Two seconds leave time to look at the job between the hand-off and its end.
    scenario(R"(,"sleep":2)");
    std::atomic<int> released{0};
    const std::string jobId = startJob(released);
    // Returns at the hand-off while the helper still sleeps.
    bridge->finish(jobId);
    EXPECT_EQ(released.load(), 1);
    const auto running = speakers->active();
    ASSERT_TRUE(running);
    EXPECT_EQ(running->id(), jobId);
    EXPECT_FALSE(running->isDone());
    // Ignored once the job has its audio: the job runs on.
    bridge->stopPreparation();
    EXPECT_FALSE(running->isDone());

    // The job's id is its attempt id: the wait lasts until the end.
    const JSValue record = bridge->waitForAttempt(kMeeting, std::nullopt, jobId);
    EXPECT_EQ(status(record), "completed");
    // The end of the job does not release a second time, and finish on an ended job that is still
    // tracked returns without an error.
    EXPECT_EQ(released.load(), 1);
    bridge->finish(jobId);
    // An attempt this bridge never started is answered at once.
    const int asked = states;
    // The answer is the meeting's current record, so the status is that of the earlier job and not
    // of uuid(99). The record is read exactly once.
    EXPECT_EQ(status(bridge->waitForAttempt(kMeeting, std::nullopt, uuid(99))), "completed");
    EXPECT_EQ(states.load(), asked + 1);
}

TEST_F(SpeakerBridge, RefusedStartsLeaveNoTrackAndNoRelease) {
    scenario(R"(,"sleep":30)");
    std::atomic<int> released{0};
    const std::string running = startJob(released);
    bridge->finish(running);
    // Asserted first, because the cases below rely on a job that is past its hand-off and still
    // running.
    ASSERT_EQ(released.load(), 1);

    struct Case {
        const char* name;
        int audioFailures;
        std::string message;
    } cases[] = {
        {"another job is active", 0, SpeakersHandler::runningMessage},
        {"the audio store fails", 1, "no audio store"},
    };
    for (const Case& c : cases) {
        // The first job is still active in the second case too, yet the audio failure is what gets
        // reported: the store is asked for before the handler can refuse.
        audioFailures = c.audioFailures;
        std::atomic<int> refusedRelease{0};
        // The next id to be given out, so the first one a refused start could have taken. Asking
        // finish for it shows that no track was left under that id.
        const int next = nextId;
        EXPECT_EQ(messageOf([&] { startJob(refusedRelease); }), c.message) << c.name;
        EXPECT_EQ(refusedRelease.load(), 0) << c.name;
        // The one track belongs to the running job.
        EXPECT_EQ(bridge->trackCount(), 1u) << c.name;
        EXPECT_EQ(messageOf([&] { bridge->finish(uuid(next)); }), CoreAnalysisJobSpeakers::inactiveMessage) << c.name;
    }

    // Another id leaves the running job alone and answers at once.
    const auto before = std::chrono::steady_clock::now();
    bridge->cancel(uuid(98));
    // Below the running job's 30 s: a guard against waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
    const auto job = speakers->active();
    ASSERT_TRUE(job);
    EXPECT_FALSE(job->isDone());
    // Its own id cancels it and waits for its end.
    bridge->cancel(running);
    // Checked without waiting, so cancel must not return before the job is done.
    EXPECT_TRUE(job->isDone());
    EXPECT_EQ(status(bridge->waitForAttempt(kMeeting, std::nullopt, running)), "cancelled");
    // The release came at the hand-off, and cancelling later does not repeat it.
    EXPECT_EQ(released.load(), 1);
}

TEST_F(SpeakerBridge, KeepsTheEightMostRecentEndedJobs) {
    scenario();
    std::vector<std::string> jobs;
    std::atomic<int> released{0};
    for (int n = 0; n < 10; ++n) {
        jobs.push_back(startJob(released));
        bridge->waitForAttempt(kMeeting, std::nullopt, jobs.back());
        // A start is refused while the handler still has an active job, so each round waits until
        // it is idle and not just for the attempt.
        ASSERT_TRUE(idle());
    }
    EXPECT_EQ(released.load(), 10);
    // Pruning happens only at a start: the tenth start dropped the first job,
    // and the end of the tenth left nine ended tracks.
    EXPECT_EQ(bridge->trackCount(), 9u);
    // The eleventh start finds nine ended tracks, drops the second job to keep eight, and adds its
    // own: nine again.
    jobs.push_back(startJob(released));
    EXPECT_EQ(bridge->trackCount(), 9u);
    // Dropped jobs are unknown to the bridge, so finish fails for them, while jobs 2 to 10 still
    // get an answer.
    for (int n : {0, 1}) {
        EXPECT_EQ(messageOf([&] { bridge->finish(jobs[static_cast<std::size_t>(n)]); }),
                  CoreAnalysisJobSpeakers::inactiveMessage)
            << n;
    }
    for (std::size_t n = 2; n < jobs.size(); ++n)
        EXPECT_EQ(messageOf([&] { bridge->finish(jobs[n]); }), "<no failure>") << n;
    // The last job is still counting into released, a local variable, so the test waits for its
    // end before returning.
    bridge->waitForAttempt(kMeeting, std::nullopt, jobs.back());
}

}  // namespace
}  // namespace orvane::job_speaker_bridge_tests
