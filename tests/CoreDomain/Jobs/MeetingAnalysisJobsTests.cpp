/*
 * Drives a queue of meeting analysis jobs through its test fixtures and checks the task states it
 * stores, the messages it fails with and the settled notifications it raises. The tests go from
 * opening and closing, through enrollment and transcript preparation, to listing, enqueuing and
 * pending work. A first call such as list opens the queue and runs recovery over the stored jobs,
 * so jobs seeded before it test recovery, while jobs seeded after it keep their given states until
 * a later call changes them. File hooks, a scripted companion and a fake speaker service hold or
 * fail a step at a chosen moment. The list of settled jobs is shared with other threads and is
 * read under seenLock.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "JobFolderFixture.hpp"
#include "JobRuntimeFixture.hpp"
#include "support/BoundedWaits.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace job_runtime_tests {

using namespace job_runtime_fixtures;
using analysis_fixtures::uuid;

const std::string kStopped = MeetingAnalysisJobs::stoppedMessage;
const std::string kTranscript = MeetingAnalysisJobs::transcriptMessage;

// Apple services whose lookup can be made to fail.
class FailingServices final : public AnalysisJobAppleServices {
public:
    // Throwing here gives recovery an exception on the way to the service, which is a different
    // case from a service that answers but does not know the attempt.
    std::shared_ptr<AnalysisJobAppleService> service(const std::string&) override {
        throw std::runtime_error("services are gone");
    }
    JSValue cancel(const std::string&, const std::string&, const std::string&) override {
        throw std::runtime_error("services are gone");
    }
};

class OpeningTest : public JobRuntimeTest {};

TEST_F(OpeningTest, TheGateOpensOnceFailsWithTheLeaseAndStopsAfterClose) {
    std::atomic<int> leases{0};
    // The lease file can be put in place by an exclusive rename or by a link, so both count. The
    // counter is atomic because either of the two calling threads may be the one that opens the
    // queue. A second opening would raise it to 2.
    files.hook = [&](const std::string& operation, const std::string& target) {
        if ((operation == "renameExclusive" || operation == "link") && target == store->folder().leasePath()) ++leases;
    };
    {
        // Two first callers: one opening.
        std::thread other([&] { jobs->list(JSValue(JSObject())); });
        jobs->list(JSValue(JSObject()));
        other.join();
        EXPECT_EQ(leases.load(), 1);
        EXPECT_EQ(jobs->readiness(), MeetingAnalysisJobs::Ready::ready);
        EXPECT_TRUE(fs::exists(store->folder().leasePath()));
    }
    // Closing removes the lease file and is final for this queue object: the calls in the table
    // below fail with the stopped message instead of opening it again. That is why a new queue is
    // made before the lease test further down.
    jobs->close();
    EXPECT_FALSE(fs::exists(store->folder().leasePath()));
    for (const auto& [name, call] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"list", [&] { jobs->list(JSValue(JSObject())); }},
             {"pending", [&] { jobs->hasPendingMeetingWork(meetingId); }},
             {"enqueue",
              [&] {
                  jobs->enqueue(JSValue::obj({{"meetingId", JSValue(meetingId)}}));
              }},
             {"choice", [&] { jobs->recordingChoice(JSValue(true)); }},
             {"interrupt", [&] { jobs->interruptRecording(meetingId); }},
         })
        EXPECT_EQ(failureOf(call), kStopped) << name;
    // A queue without title jobs answers the title request even when closed.
    EXPECT_EQ(jobs->suggestTitle(meetingId), JSValue::obj({{"status", JSValue("unavailable")}}));
    // Unlike the calls in the table, finishRecording does not throw on a closed queue. It returns
    // the warning as text, so whoever ends a recording gets a message to show and no exception.
    EXPECT_EQ(jobs->finishRecording(JSValue::obj({{"id", JSValue(meetingId)}})),
              std::optional<std::string>(MeetingAnalysisJobs::finishWarning));

    // Another process holds the lease: the opening fails with its message and is retried later.
    jobs = make();
    test::LeaseProcess holder(settings, root, "hold");
    // The holder has to report that it has the lease before list runs. Without this handshake the
    // queue could take the lease first and the expected failure would not occur.
    ASSERT_EQ(holder.line().rfind("held", 0), 0u);
    EXPECT_EQ(failureOf([&] { jobs->list(JSValue(JSObject())); }), test::kLease);
    // A failed opening falls back to idle and does not stick, and that is what lets the same queue
    // object open at the next call.
    EXPECT_EQ(jobs->readiness(), MeetingAnalysisJobs::Ready::idle);
    // Closing the holder's input makes it give up the lease. Reading its "released" line and
    // waiting for its exit put the retry safely after the release.
    holder.closeInput();
    EXPECT_EQ(holder.line(), "released");
    holder.wait();
    EXPECT_EQ(failureOf([&] { jobs->list(JSValue(JSObject())); }), "");
    EXPECT_EQ(jobs->readiness(), MeetingAnalysisJobs::Ready::ready);
}

TEST_F(OpeningTest, OnlyTheSixteenNewestPristineEnrollmentsAreResumed) {
    // 20 enrollments, all created at one of ten times; each has its own meeting.
    std::vector<JSValue> seeded;
    std::vector<std::string> ids;
    for (unsigned n = 1; n <= 20; ++n) {
        const std::string id = test::uuid(n);
        const std::string meeting = test::uuid(n, 'b');
        ids.push_back(id);
        JSValue job = test::job(n, "recording", false);
        job = test::with(job, "meetingId", JSValue(meeting));
        // Integer division pairs the neighbours: n = 19 and 20 both get time 10, n = 5 and 6 get
        // 3, n = 3 and 4 get 2. The sixteen newest are therefore 20 down to 5, and the cut falls
        // between times 2 and 3, not inside a tie.
        job = test::with(job, "createdAt", JSValue(test::at(static_cast<int>((n + 1) / 2))));
        seeded.push_back(job);
        // Every meeting but the 3rd and the 18th now has a finished transcript.
        if (n != 3 && n != 18) writeMeeting(meeting, {"We planned the budget."});
    }
    seed(seeded);
    jobs->list(JSValue(JSObject()));
    // Newest first: 20, 19 (ties: the higher id), ... 5 are resumable; 1 to 4 are not.
    for (unsigned n = 1; n <= 20; ++n) {
        const std::string id = ids[n - 1];
        // Number 18 is among the sixteen newest but has no transcript, so it is interrupted. It
        // still uses up its place: number 4 has a transcript and would be next in line, yet it is
        // expected to be interrupted too. The limit is thus applied before transcripts are looked
        // at.
        const bool resumable = n >= 5 && n != 18;
        for (const char* kind : {"category", "topics", "chapters", "speakers"}) {
            const std::string expected =
                resumable ? (std::string(kind) == "speakers" ? "waiting_for_audio" : "queued") : "interrupted";
            EXPECT_EQ(stateOf(id, kind), expected) << n << " " << kind;
            if (!resumable) {
                EXPECT_EQ(errorCodeOf(id, kind), "recording-interrupted") << n;
                EXPECT_EQ(*(*taskOf(id, kind)["error"])["message"],
                          JSValue("The app closed before this recording was ready for analysis."));
            }
        }
        if (resumable) {
            // A resumed job is tied to the transcript it will analyze by storing that transcript's
            // digest.
            EXPECT_EQ(*storedJob(id)["transcriptSha256"], JSValue(digestOf(test::uuid(n, 'b'))));
        }
    }
    // Enrollment ends never call the settled hook; the interruptions do.
    std::lock_guard guard(seenLock);
    // Five jobs are interrupted, numbers 1 to 4 and 18, with four tasks apiece. The hook runs once
    // per interrupted task and not once per job, which makes 20.
    EXPECT_EQ(settledJobs.size(), 5u * 4u);
}

TEST_F(OpeningTest, UnfinishedTasksAreReconciledOrInterruptedWithTheirReason) {
    writeMeeting(meetingId, {"We planned the budget."});
    // The topics service knows a finished attempt.
    const std::string attempt = uuid(60);
    services->topics->start(JSValue::obj({{"meetingId", JSValue(meetingId)}}), attempt, {});
    // The attempt must have ended before the queue opens. Recovery can then find its result at the
    // service and complete the task, where an unknown attempt would be interrupted.
    services->topics->wait(meetingId, attempt);

    struct Row {
        std::string name;
        std::map<std::string, std::string> states;
        // Applied to the job after it is built from the states, for rows that need one more field
        // changed. Rows without such a need return the job as it is.
        std::function<JSValue(JSValue)> adjust;
        std::string kind, state, code;
    };
    const auto setTask = [](const std::string& kind, const std::string& key, std::optional<JSValue> value) {
        // The returned function is stored in the rows and runs after setTask has returned, so it
        // has to copy the kind, key and value. Capturing them by reference would leave it with
        // dangling references.
        return [=](JSValue job) { return test::withTask(job, kind, key, value); };
    };
    // An empty code means that no error is expected on the task. The two speakers rows differ only
    // in state: an outdated analysis version interrupts a task that is still waiting, but a task
    // that had already failed keeps its outcome and gets no new error.
    const std::vector<Row> rows{
        {"starting with an attempt",
         {{"topics", "starting"}},
         setTask("topics", "attemptId", JSValue(attempt)),
         "topics",
         "completed",
         ""},
        {"starting without an attempt",
         {{"category", "starting"}},
         [](JSValue job) { return job; },
         "category",
         "interrupted",
         "preparation-interrupted"},
        {"processing of an attempt the service does not know",
         {{"chapters", "processing"}},
         [](JSValue job) { return job; },
         "chapters",
         "interrupted",
         "attempt-interrupted"},
        {"old speakers version waiting",
         {{"speakers", "waiting_for_audio"}},
         setTask("speakers", "analysisVersion", JSValue("meeting-speakers-v1")),
         "speakers",
         "interrupted",
         "analysis-version-changed"},
        {"old speakers version finished",
         {{"speakers", "failed"}},
         setTask("speakers", "analysisVersion", JSValue("meeting-speakers-v1")),
         "speakers",
         "failed",
         ""},
        {"recording of a job with a transcript",
         {{"category", "recording"}},
         [](JSValue job) { return job; },
         "category",
         "interrupted",
         "recording-interrupted"},
    };
    std::vector<JSValue> seeded;
    // The row index gives the job id, row 0 being uuid(100), and the checking loop below derives
    // the ids in the same way.
    for (std::size_t i = 0; i < rows.size(); ++i)
        seeded.push_back(rows[i].adjust(jobOver(uuid(100 + static_cast<int>(i)), meetingId, rows[i].states)));
    seed(seeded);
    jobs->list(JSValue(JSObject()));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::string id = uuid(100 + static_cast<int>(i));
        EXPECT_EQ(stateOf(id, rows[i].kind), rows[i].state) << rows[i].name;
        EXPECT_EQ(errorCodeOf(id, rows[i].kind), rows[i].code) << rows[i].name;
    }
    // Reads the job of row 0, so the row with the known attempt has to stay first in the table.
    // Completing the task through recovery must keep the attempt id, which ties the task to its
    // result at the service.
    EXPECT_EQ(
        taskOf(uuid(100), "topics")["attemptId"]->string() ? *taskOf(uuid(100), "topics")["attemptId"]->string() : "",
        attempt);
}

TEST_F(OpeningTest, AProcessingTaskWhoseServiceCannotBeAskedEndsRecoveryFailed) {
    writeMeeting(meetingId, {"We planned the budget."});
    seed({jobOver(uuid(100), meetingId, {{"topics", "processing"}})});
    jobs = make(nullptr, std::make_shared<FailingServices>());
    // The exception from the service lookup must not stop the opening: list still returns, and the
    // task is interrupted with a code of its own. A service that answers but does not know the
    // attempt leads to "attempt-interrupted" instead.
    jobs->list(JSValue(JSObject()));
    EXPECT_EQ(stateOf(uuid(100), "topics"), "interrupted");
    EXPECT_EQ(*taskOf(uuid(100), "topics")["error"],
              AnalysisJobDomain::error("recovery-failed",
                                       "The prior analysis attempt could not be reconciled. Retry explicitly."));
}

TEST_F(OpeningTest, ChangeTaskKeepsTheTimesAndTheErrorAsTheStatesSay) {
    writeMeeting(meetingId, {"We planned the budget."});
    JSValue starting = jobOver(uuid(100), meetingId, {{"topics", "starting"}});
    starting = test::withTask(starting, "topics", "startedAt", JSValue(test::at(5)));
    starting = test::withTask(starting, "topics", "error", AnalysisJobDomain::error("old-error", "Old."));
    seed({starting, jobOver(uuid(101), meetingId, {{"topics", "processing"}})});
    jobs->list(JSValue(JSObject()));
    // Recovery has interrupted both; put fresh copies back after the opening.
    seed({starting, jobOver(uuid(101), meetingId, {{"topics", "processing"}})});
    {
        std::lock_guard guard(seenLock);
        // Drops what recovery reported during the opening, so that the counts below cover
        // changeTask alone.
        settledJobs.clear();
    }
    // Going back to queued clears the start time and the old error, although the change names just
    // the state. Otherwise a waiting task would still show traces of its earlier run.
    const JSValue queued = jobs->changeTask(uuid(100), "topics", {{"state", JSValue("queued")}});
    const JSValue& task = *(*queued["tasks"])["topics"];
    EXPECT_EQ(task["startedAt"], nullptr);
    EXPECT_EQ(task["error"], nullptr);
    EXPECT_EQ(*task["state"], JSValue("queued"));

    const JSValue error = AnalysisJobDomain::error("some-failure", "It failed.");
    const JSValue failed = jobs->changeTask(uuid(101), "topics", {{"state", JSValue("failed")}, {"error", error}});
    const JSValue finishedAt = *(*(*failed["tasks"])["topics"])["finishedAt"];
    EXPECT_EQ(*(*(*failed["tasks"])["topics"])["error"], error);
    {
        std::lock_guard guard(seenLock);
        // The earlier change to queued was not reported, while this move to failed was, once. The
        // hook receives the same job value that changeTask returned.
        ASSERT_EQ(settledJobs.size(), 1u);
        EXPECT_EQ(settledJobs[0], failed);
    }
    // Both times are equal, so one clock reading has to serve for the two fields. Two separate
    // readings could differ.
    EXPECT_EQ(*(*(*failed["tasks"])["topics"])["updatedAt"], finishedAt);
    // A terminal task keeps its result: the store refuses to rewrite it and nothing is settled.
    EXPECT_EQ(failureOf([&] {
                  jobs->changeTask(uuid(101), "topics", {{"state", JSValue("completed")}});
              }),
              AnalysisJobDomain::taskIdentityMessage);
    {
        std::lock_guard guard(seenLock);
        EXPECT_EQ(settledJobs.size(), 1u);
    }
    EXPECT_EQ(failureOf([&] {
                  jobs->changeTask(uuid(999), "topics", {{"state", JSValue("queued")}});
              }),
              AnalysisJobStore::notFoundMessage);
}

TEST_F(OpeningTest, ClosingCancelsTheRunningAttemptAndStopsTheSpeakerPreparation) {
    writeMeeting(meetingId, {"We planned the budget."});
    const std::string other = uuid(2);
    writeMeeting(other, {"We planned the roadmap."});
    // The second scripted call sleeps for 120000 ms, which keeps the category attempt in
    // processing while the queue is closed.
    companions.script("categories", R"("calls":[{},{"sleepMs":120000}])");
    seed({jobOver(uuid(100), meetingId, {{"category", "queued"}}),
          jobOver(uuid(101), other, {{"speakers", "waiting_for_audio"}}, 1)});
    jobs->list(JSValue(JSObject()));
    ASSERT_TRUE(jobs->dispatchApple("apple-1"));
    ASSERT_TRUE(jobs->dispatchSpeakers("speakers-1", true));
    ASSERT_TRUE(eventually([&] { return stateOf(uuid(100), "category") == "processing"; }));
    ASSERT_TRUE(speakers->waitForJobs(1));
    // Waiting for the attempt id makes sure that close meets a speaker preparation that is really
    // under way. The stored state is checked first, so the task is looked up only once the job can
    // be read.
    ASSERT_TRUE(eventually([&] {
        return !stateOf(uuid(101), "speakers").empty() && taskOf(uuid(101), "speakers")["attemptId"] != nullptr;
    }));
    const auto started = std::chrono::steady_clock::now();
    jobs->close();
    // Far below the companion's two minutes: a guard against waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    // Both outcomes are already in the store when close returns, and both dispatches report their
    // end. Work stopped by close is stored as cancelled, whereas work found unfinished at the next
    // opening is interrupted.
    EXPECT_EQ(stateOf(uuid(100), "category"), "cancelled");
    EXPECT_EQ(stateOf(uuid(101), "speakers"), "cancelled");
    EXPECT_GE(speakers->stops.load(), 1);
    EXPECT_FALSE(fs::exists(store->folder().leasePath()));
    EXPECT_TRUE(waitForNote(ended("apple", "apple-1")));
    EXPECT_TRUE(waitForNote(ended("speakers", "speakers-1")));
}

TEST_F(OpeningTest, ASpeakerJobThatIgnoresCancellationDelaysCloseOnlyUntilTheLanesAreFree) {
    writeMeeting(meetingId, {"We planned the budget."});
    seed({jobOver(uuid(100), meetingId, {{"speakers", "waiting_for_audio"}})});
    jobs->list(JSValue(JSObject()));
    // Set before the dispatch, so the fake keeps its job running when the cancellation arrives.
    speakers->ignoreCancel = true;
    ASSERT_TRUE(jobs->dispatchSpeakers("speakers-1", true));
    ASSERT_TRUE(speakers->waitForJobs(1));
    // The hand-off takes the task from preparing into processing, where the queue follows a
    // running speaker job. That is the phase in which close has to wait.
    speakers->handOff(0);
    ASSERT_TRUE(eventually([&] { return stateOf(uuid(100), "speakers") == "processing"; }));
    std::atomic<bool> closed{false};
    std::thread closing([&] {
        jobs->close();
        closed = true;
    });
    // A cancellation seen by the fake proves that close is under way. The pause after it gives a
    // close that did not wait the time to return and set the flag, so the check that it is still
    // open means something.
    ASSERT_TRUE(eventually([&] { return speakers->cancels.load() >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(closed.load());  // the lane is still held by the followed job
    speakers->endJob(0, "completed");
    closing.join();
    // The job ended as completed in spite of the cancellation request, and the stored state
    // follows how it really ended.
    EXPECT_EQ(stateOf(uuid(100), "speakers"), "completed");
}

// --- enrollment and preparation ---

class EnrollmentTest : public JobRuntimeTest {};

TEST_F(EnrollmentTest, TheRecordingChoiceAndThePreferences) {
    // JSON null and a string are refused as choices, while std::nullopt further down means that no
    // choice was given and leaves the decision to the preferences.
    EXPECT_EQ(failureOf([&] { jobs->recordingChoice(JSValue()); }), MeetingAnalysisJobs::choiceMessage);
    EXPECT_EQ(failureOf([&] { jobs->recordingChoice(JSValue("yes")); }), MeetingAnalysisJobs::choiceMessage);
    // A choice of false is answered without opening the queue: it stays idle and no lease file
    // appears. The next call may lead to an enrollment and does open it.
    EXPECT_FALSE(jobs->recordingChoice(JSValue(false)));
    EXPECT_EQ(jobs->readiness(), MeetingAnalysisJobs::Ready::idle);
    EXPECT_FALSE(fs::exists(store->folder().leasePath()));
    EXPECT_TRUE(jobs->recordingChoice(std::nullopt));
    EXPECT_EQ(jobs->readiness(), MeetingAnalysisJobs::Ready::ready);

    EXPECT_EQ(failureOf([&] {
                  jobs->savePreferences(JSValue::obj({{"x", JSValue(1)}}));
              }),
              MeetingAnalysisJobs::settingsInvalidMessage);
    const JSValue off = AnalysisJobDomain::defaultPreferences().object()->setting("automaticAnalysis", JSValue(false));
    jobs->savePreferences(off);
    // With automatic analysis switched off, a missing choice becomes false, but an explicit true
    // still wins over the preference.
    EXPECT_FALSE(jobs->recordingChoice(std::nullopt));
    EXPECT_TRUE(jobs->recordingChoice(JSValue(true)));

    // A settings folder the user cannot write.
    ::chmod(settings.c_str(), 0500);
    // Root is not held back by the folder's mode bits and its save would succeed, so the check
    // runs without privileges. The result comes back as a number, 0 when the expected message was
    // seen, and it is compared after the folder has been made writable again.
    const int status = testing::runUnprivileged([&] {
        return failureOf([&] { jobs->savePreferences(AnalysisJobDomain::defaultPreferences()); }) ==
                       MeetingAnalysisJobs::settingsUnsavedMessage
                   ? 0
                   : 1;
    });
    ::chmod(settings.c_str(), 0700);
    EXPECT_EQ(status, 0);
}

TEST_F(EnrollmentTest, NewJobsTakeTheirStatesFromTheKindsAndTheCarriedTasks) {
    const auto build = [&](std::optional<std::vector<std::string>> kinds,
                           std::optional<std::map<std::string, JSValue>> carry) {
        return jobs->newJob(meetingId, "manual", "ready", std::string(64, 'd'), std::nullopt, std::nullopt, kinds,
                            carry);
    };
    const JSValue topics = build(std::vector<std::string>{"topics"}, std::nullopt);
    // Kinds that were not asked for start out as skipped and already carry a finish time, so they
    // do not count as open work. The requested kind is queued without one.
    for (const char* kind : {"category", "chapters", "speakers"}) {
        EXPECT_EQ(*(*(*topics["tasks"])[kind])["state"], JSValue("skipped")) << kind;
        EXPECT_NE((*(*topics["tasks"])[kind])["finishedAt"], nullptr) << kind;
    }
    EXPECT_EQ(*(*(*topics["tasks"])["topics"])["state"], JSValue("queued"));
    EXPECT_EQ((*(*topics["tasks"])["topics"])["finishedAt"], nullptr);
    const JSValue speakersOnly = build(std::vector<std::string>{"speakers"}, std::nullopt);
    EXPECT_EQ(*(*(*speakersOnly["tasks"])["speakers"])["state"], JSValue("waiting_for_audio"));

    // A finished speakers task with an older analysis version, an attempt and an error. The
    // carried copy has to keep these values and not take those of a fresh task.
    JSValue done = test::task("speakers", "failed");
    done = test::with(done, "analysisVersion", JSValue("meeting-speakers-v1"));
    done = test::with(done, "attemptId", JSValue(uuid(7)));
    done = test::with(done, "error", AnalysisJobDomain::error("attempt-failed", "Failed."));
    const JSValue carried =
        build(std::vector<std::string>{"topics"},
              std::map<std::string, JSValue>{{"speakers", done}, {"category", test::task("category", "processing")}});
    const JSValue& speakersTask = *(*carried["tasks"])["speakers"];
    EXPECT_EQ(*speakersTask["state"], JSValue("failed"));
    EXPECT_EQ(*speakersTask["analysisVersion"], JSValue("meeting-speakers-v1"));
    EXPECT_EQ(*speakersTask["attemptId"], JSValue(uuid(7)));
    EXPECT_EQ(*speakersTask["error"], *done["error"]);
    // A carried task is not stamped with a finish time of its own, unlike the skipped ones above.
    EXPECT_EQ(speakersTask["finishedAt"], nullptr);
    // The carried category task was still processing. Only a finished outcome may be taken over,
    // and since the kind was not requested either, it ends as skipped.
    EXPECT_EQ(*(*(*carried["tasks"])["category"])["state"], JSValue("skipped"));
    // Every built job is one the store accepts.
    for (const JSValue& job : {topics, speakersOnly, carried}) EXPECT_NO_THROW(AnalysisJobDomain::parseJob(job));
}

TEST_F(EnrollmentTest, FinishingARecordingQueuesSkipsOrFailsItsEnrollment) {
    // Enrolls the meeting and then finds the new job by its meeting id, since the other checks
    // need the job id. An empty string means that no job was stored.
    const auto enrolled = [&](const std::string& meeting) {
        jobs->enrollRecording(meeting);
        for (const JSValue& job : stored())
            if (*job["meetingId"] == JSValue(meeting)) return *job["id"]->string();
        return std::string();
    };
    const auto artifact = [](const std::string& meeting, std::optional<double> count) {
        JSObject out{{"id", JSValue(meeting)}};
        if (count)
            out.set("transcript", JSValue::obj({{"status", JSValue("completed")}, {"segmentCount", JSValue(*count)}}));
        return JSValue(std::move(out));
    };
    std::vector<std::string> eleven;
    for (int i = 0; i < 11; ++i) eleven.push_back("Segment " + std::to_string(i) + " of the plan.");
    const std::string good = uuid(2), empty = uuid(3), miscounted = uuid(4), missing = uuid(5);
    writeMeeting(good, {"We planned the budget.", "And the roadmap."});
    writeMeeting(miscounted, eleven);

    const std::string goodJob = enrolled(good);
    EXPECT_EQ(jobs->finishRecording(artifact(good, 2)), std::nullopt);
    EXPECT_EQ(stateOf(goodJob, "topics"), "queued");
    EXPECT_EQ(stateOf(goodJob, "speakers"), "waiting_for_audio");
    EXPECT_EQ(*storedJob(goodJob)["transcriptSha256"], JSValue(digestOf(good)));

    const std::string emptyJob = enrolled(empty);
    // A segment count of 0 is enough to skip the tasks: no meeting was written for this id, and
    // the call still returns no warning. Having nothing to analyze is not treated as a failure.
    EXPECT_EQ(jobs->finishRecording(artifact(empty, 0)), std::nullopt);
    for (const char* kind : {"category", "topics", "chapters", "speakers"}) {
        EXPECT_EQ(stateOf(emptyJob, kind), "skipped");
        EXPECT_EQ(errorCodeOf(emptyJob, kind), "transcript-unavailable");
    }

    const std::string miscountedJob = enrolled(miscounted);
    // The artifact claims 12 segments while the written transcript has 11, so validation fails.
    // The tasks end as failed and the caller gets the warning. The good meeting passes because it
    // claims 2 and has 2.
    EXPECT_EQ(jobs->finishRecording(artifact(miscounted, 12)),
              std::optional<std::string>(
                  "Recording saved, but automatic meeting analysis could not be queued. Open the meeting to analyze it "
                  "manually. The recording and transcript are unchanged."));
    for (const char* kind : {"category", "topics", "chapters", "speakers"}) {
        EXPECT_EQ(stateOf(miscountedJob, kind), "failed");
        EXPECT_EQ(errorCodeOf(miscountedJob, kind), "transcript-validation-failed");
    }
    // This meeting was not enrolled, so there is nothing to finish and no warning, even though it
    // has no transcript on disk.
    EXPECT_EQ(jobs->finishRecording(artifact(missing, 3)), std::nullopt);
    // A second finish finds nothing left in "recording".
    EXPECT_EQ(jobs->finishRecording(artifact(miscounted, 12)), std::nullopt);
    std::lock_guard guard(seenLock);
    // Eight tasks ended above, four skipped and four failed, and none was reported. Ending an
    // enrollment is not a settled analysis.
    EXPECT_TRUE(settledJobs.empty());
}

TEST_F(EnrollmentTest, InterruptingARecordingEndsOnlyItsRecordingTasks) {
    jobs->enrollRecording(meetingId);
    const std::string id = *stored()[0]["id"]->string();
    jobs->interruptRecording(meetingId);
    for (const char* kind : {"category", "topics", "chapters", "speakers"}) {
        EXPECT_EQ(stateOf(id, kind), "interrupted");
        EXPECT_EQ(errorCodeOf(id, kind), "recording-interrupted");
    }
    std::lock_guard guard(seenLock);
    // Interrupting, in contrast, is reported: one notification for each of the four tasks that
    // were still in recording.
    EXPECT_EQ(settledJobs.size(), 4u);
}

TEST_F(EnrollmentTest, OnlyCompletedFinalizedEnglishTranscriptsAreAnalyzed) {
    writeMeeting(meetingId, {"We planned the budget."});
    EXPECT_EQ(jobs->validMeeting(meetingId, std::nullopt).get("id")->string()->size(), 36u);
    const std::string notFinal = uuid(2), british = uuid(3), blank = uuid(4);
    writeMeeting(notFinal, {"We planned.", "Still talking"}, false);
    writeMeeting(british, {"We planned the budget."});
    // Rewrites just the locale of a transcript that is otherwise valid, so the refusal can come
    // from nothing but "en-GB".
    JSValue transcript =
        library_fixtures::json(library_fixtures::readFile(folder.path() / british / "transcript.json"));
    transcript = test::with(transcript, "locale", JSValue("en-GB"));
    library_fixtures::writeFile(folder.path() / british / "transcript.json", transcript.compact());
    // Text made of spaces alone counts as no transcript, although the segment itself exists.
    writeMeeting(blank, {"   "});
    for (const std::string& meeting : {notFinal, british, blank})
        EXPECT_EQ(failureOf([&] { jobs->validMeeting(meeting, std::nullopt); }), kTranscript) << meeting;
}

TEST_F(EnrollmentTest, PreparingATranscriptCoversEveryKindOnce) {
    writeMeeting(meetingId, {"We planned the budget."});
    const JSValue request = JSValue::obj({{"meetingId", JSValue(meetingId)}});
    // Two callers at once: one job, and both get it.
    std::optional<JSValue> first, second;
    std::thread other([&] { first = jobs->prepareTranscript(request); });
    second = jobs->prepareTranscript(request);
    other.join();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(stored().size(), 1u);
    // Everything covered: the last matching job, nothing written.
    const auto before = stored();
    EXPECT_EQ(*jobs->prepareTranscript(request), before.back());
    EXPECT_EQ(stored().size(), 1u);

    // An earlier job completed topics and chapters and skipped the rest.
    const std::string other2 = uuid(2);
    writeMeeting(other2, {"We planned the roadmap."});
    JSValue earlier = jobOver(uuid(100), other2, {{"topics", "completed"}, {"chapters", "completed"}});
    seed({before[0], earlier});
    const JSValue made = *jobs->prepareTranscript(JSValue::obj({{"meetingId", JSValue(other2)}}));
    // Skipped does not count as covered, so category and speakers are scheduled now. The two
    // completed tasks are carried over with their attempt ids and are not run again.
    EXPECT_EQ(*(*(*made["tasks"])["category"])["state"], JSValue("queued"));
    EXPECT_EQ(*(*(*made["tasks"])["speakers"])["state"], JSValue("waiting_for_audio"));
    for (const char* kind : {"topics", "chapters"}) {
        EXPECT_EQ(*(*(*made["tasks"])[kind])["state"], JSValue("completed"));
        EXPECT_EQ(*(*(*made["tasks"])[kind])["attemptId"], *(*(*earlier["tasks"])[kind])["attemptId"]);
    }
    EXPECT_EQ(*made["transcriptSha256"], JSValue(digestOf(other2)));

    // A failure reaches the callers too; the next call starts afresh.
    EXPECT_EQ(failureOf([&] {
                  jobs->prepareTranscript(JSValue::obj({{"meetingId", JSValue(uuid(9))}}));
              }).empty(),
              false);
    // Automatic analysis off: none, and nothing written.
    jobs->savePreferences(
        AnalysisJobDomain::defaultPreferences().object()->setting("automaticAnalysis", JSValue(false)));
    const std::string third = uuid(3);
    writeMeeting(third, {"We planned the hiring."});
    const auto count = stored().size();
    // Switching automatic analysis off is no failure: the call returns no job instead of throwing,
    // and the store keeps the same number of jobs.
    EXPECT_EQ(jobs->prepareTranscript(JSValue::obj({{"meetingId", JSValue(third)}})), std::nullopt);
    EXPECT_EQ(stored().size(), count);
}

TEST_F(EnrollmentTest, PreparationFailuresReachEveryWaitingCaller) {
    writeMeeting(meetingId, {"We planned the budget."});
    std::atomic<bool> release{false};
    std::atomic<int> entered{0};
    // Holds the first transcript read until the test lets go and then fails it. Reads after the
    // release pass untouched, so a second caller doing its own read would either raise the count
    // to 2 or succeed. Both would show in the checks below. The wait is bounded, so a broken test
    // cannot hang here.
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "openRead" && target.ends_with("/transcript.json") && !release.load()) {
            ++entered;
            EXPECT_TRUE(testing::cameWithin([&] { return release.load(); }, "the test to release the read"));
            throw CoreFileError(CoreFileError::noSpace);
        }
    };
    // Opens the queue beforehand, so that the two callers meet in the preparation and not in the
    // opening.
    jobs->list(JSValue(JSObject()));
    const JSValue request = JSValue::obj({{"meetingId", JSValue(meetingId)}});
    std::string a, b;
    std::thread first([&] { a = failureOf([&] { jobs->prepareTranscript(request); }); });
    // The first caller has to be inside the held read before the second starts, otherwise there is
    // no running preparation for it to join.
    ASSERT_TRUE(eventually([&] { return entered.load() == 1; }));
    std::thread second([&] { b = failureOf([&] { jobs->prepareTranscript(request); }); });
    // Leaves the second caller time to join. If it came after the failure, it would start a new
    // preparation, which would succeed, and the two messages would differ.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
    first.join();
    second.join();
    EXPECT_EQ(entered.load(), 1);
    EXPECT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    files.hook = nullptr;
    // The failure is not remembered: the same request now starts a new preparation and returns a
    // job.
    EXPECT_TRUE(jobs->prepareTranscript(request).has_value());
}

TEST_F(EnrollmentTest, ASnapshotWhoseTranscriptChangedIsRefused) {
    writeMeeting(meetingId, {"We planned the budget."});
    const JSValue job = *jobs->prepareTranscript(JSValue::obj({{"meetingId", JSValue(meetingId)}}));
    EXPECT_NO_THROW(jobs->validateSnapshot(job));
    // Same meeting id, different text. The job belongs to the content it was prepared from, so
    // finding the meeting by its id is not enough to accept the snapshot.
    writeMeeting(meetingId, {"We planned the budget again."});
    EXPECT_EQ(failureOf([&] { jobs->validateSnapshot(job); }), MeetingAnalysisJobs::transcriptChangedMessage);
}

// --- listing ---

class ListingTest : public JobRuntimeTest {};

TEST_F(ListingTest, ListsAndRequestsAreCheckedStrictly) {
    writeMeeting(meetingId, {"We planned the budget."});
    const std::string other = uuid(2);
    writeMeeting(other, {"We planned the roadmap."});
    JSValue parent = jobOver(uuid(101), meetingId, {{"topics", "completed"}}, 1);
    JSValue retry = jobOver(uuid(100), meetingId, {{"category", "queued"}}, 2);
    retry = test::with(retry, "retryOf", JSValue(uuid(101)));
    seed({retry, parent, jobOver(uuid(102), other, {{"category", "completed"}}, 1)});
    const auto ids = [](const std::vector<JSValue>& list) {
        std::vector<std::string> out;
        for (const JSValue& job : list) out.push_back(*job["id"]->string());
        return out;
    };
    // Seeded as 100, 101, 102 but listed as 101, 102, 100: the two jobs built with 1 come before
    // the retry built with 2, whatever the order of storing.
    EXPECT_EQ(ids(jobs->list(JSValue(JSObject()))), (std::vector<std::string>{uuid(101), uuid(102), uuid(100)}));
    std::string upper = meetingId;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF. Asking with the upper-case id must find the jobs stored under the usual
    // spelling.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto mine = jobs->list(JSValue::obj({{"meetingId", JSValue(upper)}}));
    EXPECT_EQ(ids(mine), (std::vector<std::string>{uuid(101), uuid(100)}));
    // The retry shows its parent's topics outcome.
    EXPECT_EQ(*(*(*mine[1]["tasks"])["topics"])["state"], JSValue("completed"));

    struct Row {
        JSValue request;
        std::string message;
    };
    const std::vector<Row> listRows{
        {JSValue::obj({{"meetingId", JSValue(5)}}), MeetingAnalysisJobs::identityInvalidMessage},
        {JSValue::obj({{"meetingId", JSValue("abc")}}), MeetingAnalysisJobs::identityInvalidMessage},
        {JSValue::obj({{"other", JSValue(1)}}), MeetingAnalysisJobs::requestInvalidMessage},
        {JSValue(JSValue::Array{}), MeetingAnalysisJobs::requestInvalidMessage},
    };
    for (const Row& row : listRows)
        EXPECT_EQ(failureOf([&] { jobs->list(row.request); }), row.message) << row.request.compact();

    const auto kinds = [&](JSValue value) {
        return JSValue::obj({{"meetingId", JSValue(meetingId)}, {"kinds", std::move(value)}});
    };
    // The five-entry list also repeats "topics" but gets the choose-kinds message, so the length
    // is checked before duplicates. With just two entries the repetition is what is reported.
    const std::vector<Row> enqueueRows{
        {kinds(JSValue(JSValue::Array{})), MeetingAnalysisJobs::chooseKindsMessage},
        {kinds(JSValue()), MeetingAnalysisJobs::chooseKindsMessage},
        {kinds(JSValue(JSValue::Array{"topics", "chapters", "category", "speakers", "topics"})),
         MeetingAnalysisJobs::chooseKindsMessage},
        {kinds(JSValue(JSValue::Array{"topics", "topics"})), MeetingAnalysisJobs::kindTwiceMessage},
        {kinds(JSValue(JSValue::Array{"summary"})), MeetingAnalysisJobs::kindInvalidMessage},
        {kinds(JSValue(JSValue::Array{"topics", 3})), MeetingAnalysisJobs::kindInvalidMessage},
        // The library cannot read a revision it does not hold; its failure passes unchanged.
        {JSValue::obj({{"meetingId", JSValue(meetingId)}, {"transcriptRevisionId", JSValue(uuid(77))}}),
         "Could not read or update the local meeting library. Check storage permissions and free space, then try "
         "again."},
        {JSValue::obj({{"meetingId", JSValue(meetingId)}, {"transcriptRevisionId", JSValue(7)}}),
         MeetingAnalysisJobs::identityInvalidMessage},
        {JSValue::obj({{"transcriptRevisionId", JSValue(uuid(77))}}), MeetingAnalysisJobs::identityInvalidMessage},
    };
    for (const Row& row : enqueueRows)
        EXPECT_EQ(failureOf([&] { jobs->enqueue(row.request); }), row.message) << row.request.compact();
    // Leaving kinds out requests all four, whereas an empty list or null was refused above.
    const JSValue all = jobs->enqueue(JSValue::obj({{"meetingId", JSValue(meetingId)}}));
    for (const char* kind : {"category", "topics", "chapters"})
        EXPECT_EQ(*(*(*all["tasks"])[kind])["state"], JSValue("queued"));
    EXPECT_EQ(*(*(*all["tasks"])["speakers"])["state"], JSValue("waiting_for_audio"));
    EXPECT_EQ(*all["origin"], JSValue("manual"));
}

TEST_F(ListingTest, PendingWorkIsAnyTaskNotYetFinished) {
    writeMeeting(meetingId, {"We planned the budget."});
    // Opened before any seeding, because recovery would otherwise interrupt several of the states
    // below, such as recording, before they could be counted as pending.
    jobs->list(JSValue(JSObject()));
    EXPECT_FALSE(jobs->hasPendingMeetingWork(meetingId));
    EXPECT_EQ(failureOf([&] { jobs->hasPendingMeetingWork("abc"); }), MeetingAnalysisJobs::identityInvalidMessage);
    for (const char* state :
         {"recording", "queued", "starting", "waiting_for_audio", "preparing_audio", "processing"}) {
        // The two audio states are given to the speakers task, the kind that waits for audio. The
        // other states are tried on topics.
        const std::string kind = std::string(state) == "waiting_for_audio" || std::string(state) == "preparing_audio"
                                     ? "speakers"
                                     : "topics";
        JSValue job = jobOver(uuid(100), meetingId, {{kind, state}});
        if (std::string(state) == "starting" || std::string(state) == "preparing_audio")
            job = test::withTask(job, kind, "startedAt", JSValue(test::at(1)));
        seed({job});
        EXPECT_TRUE(jobs->hasPendingMeetingWork(meetingId)) << state;
    }
    seed({jobOver(uuid(100), meetingId, {{"topics", "completed"}, {"category", "failed"}})});
    EXPECT_FALSE(jobs->hasPendingMeetingWork(meetingId));
    std::string upper = meetingId;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The upper-case id is accepted as a valid identity and answered, where "abc" was refused with
    // a message.
    EXPECT_FALSE(jobs->hasPendingMeetingWork(upper));
}

}  // namespace job_runtime_tests
}  // namespace orvane
