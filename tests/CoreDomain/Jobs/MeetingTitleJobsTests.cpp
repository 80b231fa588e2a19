/*
 * Runs meeting title jobs from a stored record to a saved title and checks the state each job ends
 * in. Tests write meetings and seed jobs straight into the store, with an early jobs->list call
 * that runs recovery; runOnLane then dispatches the lane under a token and waits for the matching
 * ended note. Results are read back from the stored job, the meeting's manifest, the companion's
 * call log and the vectors the callbacks fill. Where meetings are numbered, test::uuid(n, 'b')
 * names the meeting and test::uuid(n, 'c') its job.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"
#include "CoreDomain/Jobs/MeetingTitleEvidence.hpp"
#include "CoreDomain/Jobs/MeetingTitleJobs.hpp"
#include "CoreDomain/Jobs/NativeMeetingTitlesProvider.hpp"
#include "JobRuntimeFixture.hpp"

namespace orvane {
namespace title_jobs_tests {

using namespace job_runtime_fixtures;
using analysis_fixtures::uuid;

// Title jobs over the real store, the real library and the real provider on
// the titles double, reached through the runtime as the queue does.
class TitleJobsTest : public JobRuntimeTest {
protected:
    std::shared_ptr<MeetingTitleJobs> titleJobs;
    // Guards both vectors below, which the callbacks may fill from the lane while the test reads
    // them on its own thread.
    std::mutex finishedLock;
    std::vector<std::string> finishedStates;  // "meetingId jobId state"
    std::vector<std::string> appliedMeetings;

    void SetUp() override {
        JobRuntimeTest::SetUp();
        companions.script("titles", "");
        titleJobs = std::make_shared<MeetingTitleJobs>(
            store, library, std::make_shared<NativeMeetingTitlesProvider>(environment, AnalysisPlatform::standIn),
            [this] { return nowISO(); },
            [this](const std::string& meeting) {
                std::lock_guard guard(finishedLock);
                appliedMeetings.push_back(meeting);
            },
            [this](const std::string& meeting, const std::string& job, const std::string& state) {
                std::lock_guard guard(finishedLock);
                finishedStates.push_back(meeting + " " + job + " " + state);
            });
        // The base fixture already built a runtime without these title jobs. titles is set before
        // make(), so that the runtime replacing the closed one reaches titleJobs.
        titles = titleJobs;
        jobs->close();
        jobs = make();
    }
    std::vector<std::string> finished() {
        std::lock_guard guard(finishedLock);
        return finishedStates;
    }

    // A title job of a written meeting; queued ones carry its snapshot and digest.
    JSValue titleJob(unsigned n, const std::string& meeting, const std::string& state, int created = 0,
                     bool manual = false) {
        JSValue job = test::with(test::titleJob(n, state, 40), "meetingId", JSValue(meeting));
        job = test::with(job, "createdAt", JSValue(test::at(created)));
        if (manual) job = test::with(job, "origin", JSValue("manual"));
        // An enrollment still in recording gets neither member. For the other two states digestOf
        // needs the saved transcript, so writeMeeting has to come before titleJob.
        if (state == "queued" || state == "processing") {
            job = test::with(job, "snapshot", test::titleSnapshot("Weekly sync", 0));
            job = test::with(job, "transcriptSha256", JSValue(digestOf(meeting)));
        }
        return job;
    }
    // Reads the manifest on disk, so it shows what was really saved. Both members stay compact
    // JSON, quotes included, as in "Budget review" "user".
    std::string titleOf(const std::string& meeting) {
        const JSValue manifest = JSValue::parse(library_fixtures::readFile(folder.path() / meeting / "manifest.json"));
        return manifest["title"]->compact() + " " + manifest["titleOrigin"]->compact();
    }
    // Runs the next title job on the runtime's lane and waits for its end.
    void runOnLane(const std::string& token) {
        // Each run in a test needs its own token, since an earlier run's ended note could satisfy
        // the wait. A failed ASSERT leaves only this helper, not the test.
        ASSERT_TRUE(jobs->dispatchApple(token));
        ASSERT_TRUE(waitForNote(ended("apple", token)));
    }
    std::vector<std::string> suggestCalls() {
        std::vector<std::string> out;
        for (const std::string& line : companions.calls())
            if (line.rfind("--suggest ", 0) == 0) out.push_back(line.substr(10));
        return out;
    }
};

// Recovery takes up the sixteen newest jobs left in recording: of 20, created at 1 to 20, numbers
// 5 to 20 qualify and 1 to 4 are skipped. Number 20 uses a place but has no saved meeting, so 15
// end up queued. The processing job 21 is requeued outside that limit.
TEST_F(TitleJobsTest, RecoveryResumesTheSixteenNewestEnrollmentsAndRequeuesARunningJob) {
    std::vector<JSValue> seeded;
    for (unsigned n = 1; n <= 20; ++n) {
        const std::string meeting = test::uuid(n, 'b');
        // Meeting 20, the newest, was never saved.
        if (n != 20) writeMeeting(meeting, {"We planned the budget " + std::to_string(n) + "."});
        seeded.push_back(titleJob(n, meeting, "recording", static_cast<int>(n)));
    }
    writeMeeting(test::uuid(21, 'b'), {"We planned the launch."});
    seeded.push_back(titleJob(21, test::uuid(21, 'b'), "processing"));
    seedTitles(seeded);
    jobs->list(JSValue(JSObject()));

    for (unsigned n = 1; n <= 4; ++n) EXPECT_EQ(titleStateOf(test::uuid(n, 'c')), "skipped") << n;
    for (unsigned n = 5; n <= 19; ++n) EXPECT_EQ(titleStateOf(test::uuid(n, 'c')), "queued") << n;
    EXPECT_EQ(titleStateOf(test::uuid(20, 'c')), "skipped");
    EXPECT_EQ(titleStateOf(test::uuid(21, 'c')), "queued");
    // Four beyond the limit plus the unsaved one make five; requeuing job 21 is not reported as
    // finished.
    EXPECT_EQ(finished().size(), 5u);
    // The recording jobs were seeded without a digest, so recovery has to add it when it queues
    // them.
    for (const JSValue& job : storedTitles()) {
        if (*job["state"] != JSValue("queued")) continue;
        EXPECT_EQ(*job["transcriptSha256"], JSValue(digestOf(*job["meetingId"]->string())));
    }
    // The requeued job runs again.
    seedTitles({titleJob(21, test::uuid(21, 'b'), "queued")});
    runOnLane("t1");
    EXPECT_EQ(titleStateOf(test::uuid(21, 'c')), "applied");
    EXPECT_EQ(titleOf(test::uuid(21, 'b')), R"("We planned the launch." "generated")");
}

TEST_F(TitleJobsTest, FinishingARecordingQueuesSkipsOrPreservesItsEnrollment) {
    writeMeeting(meetingId, {"We planned the budget.", "Then we closed."});
    jobs->list(JSValue(JSObject()));
    const auto recording = [&](const char* origin, double segments) {
        return JSValue::obj(
            {{"id", JSValue(meetingId)},
             {"titleOrigin", JSValue(origin)},
             {"transcript", JSValue::obj({{"status", JSValue("completed")}, {"segmentCount", JSValue(segments)}})}});
    };
    // The library holds two segments. A title the user chose or a count of 0 gives skipped, a
    // count that differs, 1 against 2, gives preserved, and a matching count is queued. None of
    // these outcomes returns a warning.
    struct Case {
        const char* name;
        JSValue recording;
        std::string state;
    } cases[] = {
        {"a title the user chose", recording("user", 2), "skipped"},
        {"no segments", recording("placeholder", 0), "skipped"},
        {"the library holds one more segment", recording("placeholder", 1), "preserved"},
        {"a usable transcript", recording("placeholder", 2), "queued"},
    };
    unsigned n = 1;
    for (const Case& c : cases) {
        seedTitles({titleJob(n, meetingId, "recording")});
        EXPECT_EQ(titleJobs->finishRecording(c.recording), std::nullopt) << c.name;
        EXPECT_EQ(titleStateOf(test::uuid(n, 'c')), c.state) << c.name;
        ++n;
    }
    // A meeting without an enrollment: nothing.
    EXPECT_EQ(titleJobs->finishRecording(test::with(recording("placeholder", 2), "id", JSValue(uuid(77)))),
              std::nullopt);

    seedTitles({titleJob(9, meetingId, "recording")});
    // Failing the rename onto the store's file keeps the new state from being committed.
    // finishRecording then returns a warning instead of throwing, and the enrollment stays in
    // recording.
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "rename" && target == store->path()) throw std::runtime_error("disk full");
    };
    EXPECT_EQ(titleJobs->finishRecording(recording("placeholder", 2)), std::string(MeetingTitleJobs::scheduleWarning));
    // The hook must be gone before interruptRecording, which has to save the store to close the
    // enrollment as skipped.
    files.hook = nullptr;
    EXPECT_EQ(titleStateOf(test::uuid(9, 'c')), "recording");
    titleJobs->interruptRecording(meetingId);
    EXPECT_EQ(titleStateOf(test::uuid(9, 'c')), "skipped");
}

TEST_F(TitleJobsTest, ManualJobsRunFirstAndARenamedMeetingIsPreserved) {
    const std::string other = uuid(2);
    writeMeeting(meetingId, {"We planned the budget."});
    writeMeeting(other, {"We reviewed the roadmap."});
    jobs->list(JSValue(JSObject()));
    // Job 2 is the newer one, created at 1 against 0, and has a manual origin; it must run while
    // job 1 stays queued.
    seedTitles({titleJob(1, meetingId, "queued", 0), titleJob(2, other, "queued", 1, true)});
    runOnLane("t1");
    EXPECT_EQ(titleStateOf(test::uuid(2, 'c')), "applied");
    EXPECT_EQ(titleStateOf(test::uuid(1, 'c')), "queued");
    EXPECT_EQ(finished(), (std::vector<std::string>{other + " " + test::uuid(2, 'c') + " applied"}));

    // The rename sets the title's origin to user while job 1 still carries its Weekly sync
    // snapshot. The job must end without asking the companion, so the call count is taken before
    // the run.
    library->rename(meetingId, JSValue("Budget review"));
    const auto before = suggestCalls().size();
    runOnLane("t2");
    EXPECT_EQ(titleStateOf(test::uuid(1, 'c')), "preserved");
    EXPECT_EQ(suggestCalls().size(), before);
    EXPECT_EQ(titleOf(meetingId), R"("Budget review" "user")");
    {
        std::lock_guard guard(finishedLock);
        EXPECT_EQ(appliedMeetings, (std::vector<std::string>{other}));
    }
    // Nothing queued: the lane is not taken.
    EXPECT_FALSE(jobs->dispatchApple("t3"));
}

TEST_F(TitleJobsTest, EvidenceChunksAreExtractedThenSynthesized) {
    // Up to four chunks are picked, evenly placed and with both ends kept. The results fit
    // rounding i * (count - 1) / 3: for 8 that is 0, 2.33, 4.67 and 7, hence 0, 2, 5 and 7.
    EXPECT_EQ(MeetingTitleEvidence::spread(1), (std::vector<std::size_t>{0}));
    EXPECT_EQ(MeetingTitleEvidence::spread(3), (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_EQ(MeetingTitleEvidence::spread(6), (std::vector<std::size_t>{0, 2, 3, 5}));
    EXPECT_EQ(MeetingTitleEvidence::spread(8), (std::vector<std::size_t>{0, 2, 5, 7}));
    jobs->list(JSValue(JSObject()));

    struct Case {
        const char* name;
        int chunks;
        // Each call uses up one action, and a call past the list gets an ordinary title. The first
        // case has three actions for four calls, so its synthesis succeeds.
        std::string calls;  // the double's actions
        // One title out of three chunks is not enough, so the job abstains without a synthesis,
        // whereas a single chunk's title is applied directly. A failed or unavailable step leaves
        // the later chunks unasked.
        std::string state;
        std::vector<std::string> phases;
    } cases[] = {
        {"two titles and an abstention",
         3,
         R"([{},{"status":"abstained"},{}])",
         "applied",
         {"extract", "extract", "extract", "synthesize"}},
        {"one title",
         3,
         R"([{"status":"abstained"},{},{"status":"abstained"}])",
         "abstained",
         {"extract", "extract", "extract"}},
        {"a single chunk", 1, "[]", "applied", {"extract"}},
        {"a failed step ends the attempt",
         3,
         R"([{},{"status":"failed","code":"x"}])",
         "failed",
         {"extract", "extract"}},
        {"an unavailable step ends the attempt",
         3,
         R"([{"status":"unavailable","code":"model_not_ready"}])",
         "unavailable",
         {"extract"}},
        {"a companion that exits 1", 1, R"([{"exit":1}])", "failed", {"extract"}},
    };
    unsigned n = 1;
    for (const Case& c : cases) {
        const std::string meeting = test::uuid(n, 'b');
        writeChunkedMeeting(meeting, c.chunks);
        // Without this, suggestCalls would also return the calls of earlier cases and the phases
        // would not match.
        std::filesystem::remove(companions.logPath());
        companions.script("titles", R"("calls":)" + c.calls);
        seedTitles({titleJob(n, meeting, "queued")});
        runOnLane("t" + std::to_string(n));
        EXPECT_EQ(titleStateOf(test::uuid(n, 'c')), c.state) << c.name;
        std::vector<std::string> phases;
        std::vector<JSValue> sent;
        for (const std::string& call : suggestCalls()) {
            sent.push_back(JSValue::parse(call));
            phases.push_back(*sent.back()["phase"]->string());
        }
        EXPECT_EQ(phases, c.phases) << c.name;
        if (c.phases.back() == "synthesize") {
            // The candidates are the two titles under their chunks' ids.
            const JSValue::Array& candidates = *sent.back()["segments"]->array();
            ASSERT_EQ(candidates.size(), 2u) << c.name;
            // Planning the same transcript again yields the chunk ids. Chunk 1 abstained, so the
            // second candidate must carry chunk 2's id.
            const JSValue plan =
                MeetingCategoryAnalysis::plan(*library->titleSource(meeting).get("transcript"), JSValue(3800.0));
            const JSValue::Array& chunks = *plan["chunks"]->array();
            EXPECT_EQ(*candidates[0]["reference"], *chunks[0]["id"]);
            EXPECT_EQ(*candidates[1]["reference"], *chunks[2]["id"]);
            // The first candidate is the double's title of the first chunk.
            EXPECT_EQ(*candidates[0]["text"], JSValue("We planned section 1 of the"));
        }
        if (c.state == "applied") {
            // Titles differ by case, so just the origin is compared: generated with its two quotes
            // is 11 characters.
            EXPECT_EQ(titleOf(meeting).substr(titleOf(meeting).size() - 11), "\"generated\"") << c.name;
        }
        ++n;
    }
}

TEST_F(TitleJobsTest, ARecordingStopsTheAttemptAndRequeuesItsJob) {
    writeMeeting(meetingId, {"We planned the budget."});
    jobs->list(JSValue(JSObject()));
    // The child sleeps 30 seconds and ignores the polite stop, so the 20 second bound below holds
    // only if it is ended by force.
    companions.script("titles", R"("calls":[{"sleepMs":30000,"ignoreTerm":true}])");
    seedTitles({titleJob(1, meetingId, "queued")});
    ASSERT_TRUE(jobs->dispatchApple("t1"));
    // The recording must interrupt a running attempt, so the test first waits for the companion's
    // logged call.
    ASSERT_TRUE(eventually([&] { return !suggestCalls().empty(); }));
    const auto started = std::chrono::steady_clock::now();
    jobs->setRecording(true);
    ASSERT_TRUE(waitForNote(ended("apple", "t1")));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(titleStateOf(test::uuid(1, 'c')), "queued");
    // Going back to the queue is no end for the job, so the finished callback stays silent.
    EXPECT_TRUE(finished().empty());
    EXPECT_EQ(titleJobs->active(), nullptr);
    // Once the recording ends it runs again.
    jobs->setRecording(false);
    runOnLane("t2");
    EXPECT_EQ(titleStateOf(test::uuid(1, 'c')), "applied");
}

TEST_F(TitleJobsTest, ManualRequestsAreQueuedOnceAndOnlyForFinishedMeetings) {
    writeMeeting(meetingId, {"We planned the budget."});
    const std::string transcribing = uuid(2);
    writeMeeting(transcribing, {"We planned", "the roadmap"}, false);
    jobs->list(JSValue(JSObject()));
    const JSValue first = jobs->suggestTitle(meetingId);
    EXPECT_EQ(*first["status"], JSValue("queued"));
    ASSERT_NE(first["attemptId"], nullptr);
    // A second request while one is open adds no job. It returns the first one's attemptId, which
    // is also the job's id in the store.
    EXPECT_EQ(jobs->suggestTitle(meetingId).compact(),
              JSValue::obj({{"status", JSValue("in-progress")}, {"attemptId", *first["attemptId"]}}).compact());
    EXPECT_EQ(jobs->suggestTitle(transcribing).compact(), R"({"status":"ineligible"})");
    EXPECT_EQ(jobs->suggestTitle(uuid(3)).compact(), R"({"status":"ineligible"})");
    runOnLane("t1");
    EXPECT_EQ(titleStateOf(*first["attemptId"]->string()), "applied");
    // Once a generated title is saved, a further request is turned down instead of queued.
    EXPECT_EQ(*jobs->suggestTitle(meetingId)["status"], JSValue("ineligible"));
}

}  // namespace title_jobs_tests
}  // namespace orvane
