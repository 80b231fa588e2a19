/*
 * Drives the retry, run and cancel requests of the analysis job runtime against seeded jobs, and
 * checks both the returned job and what the store then holds. Each test writes its transcripts and
 * seeds its jobs before the first request. Requests are plain JSON objects, and a refusal is
 * compared by its message. Where a test needs a running or finished task it dispatches a lane by
 * hand and waits for it, because lane work goes on while the test thread continues.
 */
#include <gtest/gtest.h>

#include "JobRuntimeFixture.hpp"

namespace orvane {
namespace job_runtime_control_tests {

using namespace job_runtime_fixtures;
using analysis_fixtures::uuid;

class ControlTest : public JobRuntimeTest {
protected:
    // Refusal cases also pass keys the runtime must reject, so nothing is checked here. The result
    // is moved into the JSValue rather than copied.
    JSValue params(std::initializer_list<std::pair<std::string, JSValue>> members) {
        JSObject out;
        for (const auto& [key, value] : members) out.set(key, value);
        return JSValue(std::move(out));
    }
    // An empty list gives an empty array, not an absent member; the retry test needs that
    // difference to reach the choose-kinds refusal.
    static JSValue kinds(std::initializer_list<const char*> names) {
        JSValue::Array out;
        for (const char* name : names) out.emplace_back(name);
        return JSValue(std::move(out));
    }
    // Flattens a job to its task states in the order of AnalysisJobDomain::kinds. The expected
    // vectors below depend on that order: category, topics, chapters, speakers. The lookups are
    // dereferenced unchecked, so the job must hold a task for each kind; jobOver gives "skipped"
    // to those a test leaves out.
    std::vector<std::string> states(const JSValue& job) {
        std::vector<std::string> out;
        for (std::string_view kind : AnalysisJobDomain::kinds)
            out.push_back(*(*(*job["tasks"])[kind])["state"]->string());
        return out;
    }
};

// Without kinds, a retry queues the tasks that did not complete and carries over the rest; with
// kinds, it queues exactly those named. Either way the result is a new job that points back
// through retryOf.
TEST_F(ControlTest, RetryTakesTheUnfinishedTasksOfAFinishedJob) {
    writeMeeting(meetingId, {"We planned the budget."});
    const JSValue mixed =
        jobOver(uuid(100), meetingId,
                {{"category", "completed"}, {"topics", "failed"}, {"chapters", "skipped"}, {"speakers", "completed"}});
    // Opened first, so the running task is not reconciled by the opening.
    jobs->list(JSValue(JSObject()));
    seed({mixed, jobOver(uuid(101), meetingId, {{"chapters", "processing"}}, 1),
          jobOver(uuid(102), meetingId,
                  {{"category", "completed"},
                   {"topics", "completed"},
                   {"chapters", "completed"},
                   {"speakers", "completed"}})});
    // Baseline for two checks: refusals add no job, and the first accepted retry adds exactly one.
    const auto before = stored().size();

    struct Case {
        const char* name;
        JSValue request;
        std::string failure;
    } refusals[] = {
        {"a task still runs", params({{"jobId", JSValue(uuid(101))}}), MeetingAnalysisJobs::waitToRetryMessage},
        {"every task completed", params({{"jobId", JSValue(uuid(102))}}), MeetingAnalysisJobs::nothingToRetryMessage},
        {"unknown job", params({{"jobId", JSValue(uuid(103))}}), MeetingAnalysisJobs::jobNotFoundMessage},
        {"not a UUID", params({{"jobId", JSValue("job-1")}}), MeetingAnalysisJobs::identityInvalidMessage},
        {"another key", params({{"jobId", JSValue(uuid(100))}, {"kind", JSValue("topics")}}),
         MeetingAnalysisJobs::requestInvalidMessage},
        {"empty kinds", params({{"jobId", JSValue(uuid(100))}, {"kinds", kinds({})}}),
         MeetingAnalysisJobs::chooseKindsMessage},
    };
    // The name is streamed into the assertion so that a failure tells which case broke.
    for (const Case& c : refusals) EXPECT_EQ(failureOf([&] { jobs->retry(c.request); }), c.failure) << c.name;
    EXPECT_EQ(stored().size(), before);

    // Upper case names the same job; the finished tasks are carried with their attempts.
    std::string upper = uuid(100);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // This succeeds although job 101 still has a processing task for the same meeting: the wait
    // refusal looks at the job being retried, not at its meeting.
    const JSValue retried = jobs->retry(params({{"jobId", JSValue(upper)}}));
    EXPECT_EQ(*retried["retryOf"], JSValue(uuid(100)));
    EXPECT_EQ(*retried["origin"], JSValue("manual"));
    // Both failed and skipped count as unfinished, so topics and chapters are queued while
    // category and speakers stay completed.
    EXPECT_EQ(states(retried), (std::vector<std::string>{"completed", "queued", "queued", "completed"}));
    EXPECT_EQ(*(*(*retried["tasks"])["category"])["attemptId"], *(*(*mixed["tasks"])["category"])["attemptId"]);
    EXPECT_EQ(stored().size(), before + 1);

    // Named kinds run even when completed.
    const JSValue again = jobs->retry(params({{"jobId", JSValue(uuid(102))}, {"kinds", kinds({"category"})}}));
    // The same job was refused above with nothing to retry; naming category is what makes it
    // acceptable.
    EXPECT_EQ(states(again), (std::vector<std::string>{"queued", "completed", "completed", "completed"}));

    // A replaced transcript is another source.
    writeMeeting(meetingId, {"We planned the budget again."});
    EXPECT_EQ(failureOf([&] {
                  jobs->retry(params({{"jobId", JSValue(uuid(100))}}));
              }),
              MeetingAnalysisJobs::sourceChangedMessage);
}

// Run is addressed by meeting instead of job. It has to choose between retrying an existing job
// and creating one, and the transcript digest decides which jobs count.
TEST_F(ControlTest, RunRetriesTheHeadOfTheCurrentTranscriptsChainOrEnqueues) {
    writeMeeting(meetingId, {"We planned the budget."});
    const std::string other = uuid(2);
    writeMeeting(other, {"We planned the roadmap."});
    const std::map<std::string, std::string> done{
        {"category", "completed"}, {"topics", "failed"}, {"chapters", "completed"}, {"speakers", "completed"}};
    // Jobs 100 and 101 form a chain over the current transcript. The digest of 64 letters a given
    // to job 102 differs from that of the text just written, so that job must not be picked up.
    seed({jobOver(uuid(100), meetingId, done),
          test::with(jobOver(uuid(101), meetingId, done), "retryOf", JSValue(uuid(100))),
          // A newer job of an older transcript of the other meeting.
          jobOver(uuid(102), other, done, 0, std::string(64, 'a'))});

    // Kinds are required here even though topics has failed, unlike in a retry, where leaving them
    // out selects the unfinished tasks.
    EXPECT_EQ(failureOf([&] {
                  jobs->run(params({{"meetingId", JSValue(meetingId)}}));
              }),
              MeetingAnalysisJobs::chooseKindsMessage);

    // The retry is the head, not the job it retried.
    const JSValue headRetry = jobs->run(params({{"meetingId", JSValue(meetingId)}, {"kinds", kinds({"topics"})}}));
    EXPECT_EQ(*headRetry["retryOf"], JSValue(uuid(101)));
    EXPECT_EQ(states(headRetry), (std::vector<std::string>{"completed", "queued", "completed", "completed"}));

    // Only an older transcript's jobs: a new manual job.
    const JSValue fresh = jobs->run(params({{"meetingId", JSValue(other)}, {"kinds", kinds({"chapters"})}}));
    // The lookup yields a null pointer, so the member is absent rather than present with a JSON
    // null.
    EXPECT_EQ(fresh["retryOf"], nullptr);
    EXPECT_EQ(*fresh["transcriptSha256"], JSValue(digestOf(other)));
    // Kinds not asked for are skipped. Nothing is carried over from job 102, whose category had
    // completed.
    EXPECT_EQ(states(fresh), (std::vector<std::string>{"skipped", "skipped", "queued", "skipped"}));

    // A meeting without jobs: enqueued.
    const std::string third = uuid(3);
    writeMeeting(third, {"We planned the launch."});
    const JSValue first = jobs->run(params({{"meetingId", JSValue(third)}, {"kinds", kinds({"topics"})}}));
    EXPECT_EQ(*first["origin"], JSValue("manual"));
    EXPECT_EQ(states(first), (std::vector<std::string>{"skipped", "queued", "skipped", "skipped"}));
    // Its head still runs, so a second run waits for it.
    EXPECT_EQ(failureOf([&] {
                  jobs->run(params({{"meetingId", JSValue(third)}, {"kinds", kinds({"topics"})}}));
              }),
              MeetingAnalysisJobs::waitToRetryMessage);
}

// Covers cancelling by kind and by whole job, for tasks that are running, waiting or already
// terminal.
TEST_F(ControlTest, CancelEndsEveryNamedTaskAndLeavesOthersAlone) {
    writeMeeting(meetingId, {"We planned the budget."});
    const std::string other = uuid(2);
    writeMeeting(other, {"We planned the roadmap."});
    seed({jobOver(uuid(100), meetingId, {{"category", "queued"}, {"topics", "queued"}, {"chapters", "queued"}}),
          jobOver(uuid(101), other, {{"speakers", "waiting_for_audio"}}, 1),
          jobOver(
              uuid(102), other,
              {{"category", "completed"}, {"topics", "failed"}, {"chapters", "skipped"}, {"speakers", "completed"}})});

    struct Case {
        const char* name;
        JSValue request;
        std::string failure;
    } refusals[] = {
        {"a kind in another case", params({{"jobId", JSValue(uuid(100))}, {"kind", JSValue("Speakers")}}),
         MeetingAnalysisJobs::kindInvalidMessage},
        {"a kind that is not text", params({{"jobId", JSValue(uuid(100))}, {"kind", JSValue(1)}}),
         MeetingAnalysisJobs::kindInvalidMessage},
        {"unknown job", params({{"jobId", JSValue(uuid(109))}}), MeetingAnalysisJobs::jobNotFoundMessage},
        {"another key", params({{"jobId", JSValue(uuid(100))}, {"kinds", kinds({"topics"})}}),
         MeetingAnalysisJobs::requestInvalidMessage},
    };
    // Cancel takes a single "kind" where retry and run take "kinds", so the plural key is refused
    // here just as the singular one is by retry.
    for (const Case& c : refusals) EXPECT_EQ(failureOf([&] { jobs->cancel(c.request); }), c.failure) << c.name;

    // Topics runs on the lane: its attempt is cancelled through the service.
    jobs->markCancelling(uuid(101), true);
    // One dispatch takes one task. The first, t0, completes category, which leaves topics as the
    // next task for t1.
    ASSERT_TRUE(jobs->dispatchApple("t0"));
    ASSERT_TRUE(waitForNote(ended("apple", "t0")));
    EXPECT_EQ(stateOf(uuid(100), "category"), "completed");
    jobs->markCancelling(uuid(101), false);
    // Every topics call from here on is held, so the cancel always finds it running.
    companions.script("topics", R"("default":{"held":true})");
    ASSERT_TRUE(jobs->dispatchApple("t1"));
    // Cancelling before the attempt is active could find topics merely queued, with no service
    // attempt to compare below.
    ASSERT_TRUE(eventually([&] { return jobs->activeAttemptId().has_value(); }));
    const JSValue cancelled = jobs->cancel(params({{"jobId", JSValue(uuid(100))}, {"kind", JSValue("topics")}}));
    EXPECT_EQ(states(cancelled), (std::vector<std::string>{"completed", "cancelled", "queued", "skipped"}));
    // The newest attempt is the last in the array. Its id must match the one on the job's task,
    // which shows that the cancel reached the attempt the lane had started.
    const JSValue attempt = services->topics->get(meetingId)["attempts"]->array()->back();
    EXPECT_EQ(*attempt["status"], JSValue("cancelled"));
    EXPECT_EQ(*(*(*cancelled["tasks"])["topics"])["attemptId"], *attempt["id"]);
    ASSERT_TRUE(waitForNote(ended("apple", "t1")));

    // A speaker task waiting for audio: cancelled, and the lane never starts it.
    std::string upper = uuid(101);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const JSValue waiting = jobs->cancel(params({{"jobId", JSValue(upper)}}));
    EXPECT_EQ(*(*(*waiting["tasks"])["speakers"])["error"], MeetingAnalysisJobs::cancelledError());
    EXPECT_EQ(stateOf(uuid(101), "speakers"), "cancelled");
    EXPECT_FALSE(jobs->dispatchSpeakers("s1", true));
    EXPECT_TRUE(speakers->jobs().empty());

    // All terminal: unchanged.
    const JSValue before = storedJob(uuid(102));
    // Completed, failed and skipped are all terminal, so the call returns the job as stored
    // instead of refusing.
    EXPECT_EQ(jobs->cancel(params({{"jobId", JSValue(uuid(102))}})), before);
    EXPECT_EQ(storedJob(uuid(102)), before);
}

TEST_F(ControlTest, ACancelThatCannotSaveFailsAndLetsTheJobRunAgain) {
    writeMeeting(meetingId, {"We planned the budget."});
    seed({jobOver(uuid(100), meetingId, {{"topics", "queued"}})});
    jobs->list(JSValue(JSObject()));
    // The store is saved by renaming a file onto its path, so throwing at that step fails the
    // save. The job was listed beforehand, with the hook not yet in place.
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "rename" && target == store->path()) throw std::runtime_error("disk full");
    };
    EXPECT_EQ(failureOf([&] {
                  jobs->cancel(params({{"jobId", JSValue(uuid(100))}}));
              }),
              MeetingAnalysisJobs::cancelUnsavedMessage);
    // Cleared before the dispatch below, since the lane must save the task's progress.
    files.hook = nullptr;
    // The failed cancel leaves no trace in the task state.
    EXPECT_EQ(stateOf(uuid(100), "topics"), "queued");
    // The job left the cancelling set: the lane takes it.
    ASSERT_TRUE(jobs->dispatchApple("t1"));
    ASSERT_TRUE(waitForNote(ended("apple", "t1")));
    EXPECT_EQ(stateOf(uuid(100), "topics"), "completed");
}

TEST_F(ControlTest, CancelOfAProcessingSpeakerTaskReconcilesTheSpeakerJob) {
    writeMeeting(meetingId, {"We planned the budget."});
    seed({jobOver(uuid(100), meetingId, {{"speakers", "waiting_for_audio"}})});
    jobs->list(JSValue(JSObject()));
    ASSERT_TRUE(jobs->dispatchSpeakers("s1", true));
    ASSERT_TRUE(speakers->waitForJobs(1));
    speakers->handOff(0);
    // The cancel must meet a task that is already processing, not one still waiting for audio, so
    // the state is awaited after the hand-off.
    ASSERT_TRUE(eventually([&] { return stateOf(uuid(100), "speakers") == "processing"; }));
    const JSValue cancelled = jobs->cancel(params({{"jobId", JSValue(uuid(100))}, {"kind", JSValue("speakers")}}));
    EXPECT_EQ(stateOf(uuid(100), "speakers"), "cancelled");
    // For a speaker task, the attempt id is the id of the speaker job itself.
    EXPECT_EQ(*(*(*cancelled["tasks"])["speakers"])["attemptId"], JSValue(speakers->jobs().at(0)->id));
    // A lower bound, because the cancel may reach the speaker side more than once.
    EXPECT_GE(speakers->cancels.load(), 1);
    ASSERT_TRUE(waitForNote(ended("speakers", "s1")));

    // A processing task whose speaker state cannot be read ends unverified.
    seed({test::withTask(jobOver(uuid(101), meetingId, {{"speakers", "processing"}}), "speakers", "attemptId",
                         JSValue(uuid(900)))});
    speakers->unreadableReads = 1;
    jobs->cancel(params({{"jobId", JSValue(uuid(101))}}));
    // The task ends interrupted rather than cancelled, because the end of the speaker job could
    // not be confirmed.
    EXPECT_EQ(stateOf(uuid(101), "speakers"), "interrupted");
    EXPECT_EQ(errorCodeOf(uuid(101), "speakers"), "cancellation-unverified");
}

}  // namespace job_runtime_control_tests
}  // namespace orvane
