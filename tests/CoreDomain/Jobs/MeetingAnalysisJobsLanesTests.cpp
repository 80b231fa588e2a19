/*
 * Drives the "apple" and "speakers" lanes of MeetingAnalysisJobs over fakes and checks which task
 * runs, how it ends and which notes are sent. A typical test writes a meeting, seeds stored jobs,
 * calls list() to open the queue, dispatches a lane under a token and waits for that token's end
 * note before it reads the task. That order matters: a start before the opening ends at once, and
 * before the end note the task may still change. Wrapped services make a start or a wait fail on
 * demand, while the speakers fake is stepped by hand with waitForJobs, handOff and endJob. A few
 * tests leave the lanes out and call saveAttemptOutcome or a static helper directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"
#include "CoreDomain/Analysis/TopicDiagnostics.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersError.hpp"
#include "JobRuntimeFixture.hpp"
#include "support/CapturedLog.hpp"

namespace orvane {
namespace job_runtime_lanes_tests {

using namespace job_runtime_fixtures;
using analysis_fixtures::uuid;

// A service that answers its own way where the test says and otherwise asks the real one.
class WrappedService final : public AnalysisJobAppleService {
public:
    // Filled in by WrappedServices::service() at each lookup and null before the first one, so a
    // forwarding call is valid only on a wrapper that was fetched that way.
    std::shared_ptr<AnalysisJobAppleService> real;
    // While this is empty, starts go to the real service. When it is set, it replaces the start
    // completely: no real attempt is created, and the options are not handed to it.
    std::function<JSValue(const JSValue&, const std::string&)> start_;
    // A plain bool, so change it only while no lane is running, as the tests do between two
    // dispatches.
    bool failWait = false;

    JSValue start(const JSValue& request, const std::string& attemptId, const AnalysisStartOptions& options) override {
        return start_ ? start_(request, attemptId) : real->start(request, attemptId, options);
    }
    JSValue wait(const std::string& meetingId, const std::string& attemptId) override {
        if (failWait) throw std::runtime_error("wait failed");
        return real->wait(meetingId, attemptId);
    }
    JSValue cancel(const JSValue& request) override { return real->cancel(request); }
    JSValue get(const std::string& meetingId) override { return real->get(meetingId); }
};

// Gives out one shared wrapper whatever kind is asked for and repoints it at the real service of
// that kind. The last lookup therefore decides where the wrapper forwards, which suits tests that
// run one kind at a time.
class WrappedServices final : public AnalysisJobAppleServices {
public:
    WrappedServices(std::shared_ptr<AnalysisJobAppleServices> real, std::shared_ptr<WrappedService> wrapped)
        : real_(std::move(real)), wrapped_(std::move(wrapped)) {}
    std::shared_ptr<AnalysisJobAppleService> service(const std::string& kind) override {
        wrapped_->real = real_->service(kind);
        return wrapped_;
    }
    // Goes past the wrapper straight to the real services, so an attempt can still be cancelled
    // while the wrapper's wait() is made to throw.
    JSValue cancel(const std::string& kind, const std::string& meetingId, const std::string& attemptId) override {
        return real_->cancel(kind, meetingId, attemptId);
    }

private:
    std::shared_ptr<AnalysisJobAppleServices> real_;
    std::shared_ptr<WrappedService> wrapped_;
};

class AppleLaneTest : public JobRuntimeTest {
protected:
    // Runs one dispatch and waits for its lane to end.
    void dispatchAndWait(const std::string& token) {
        // A failed ASSERT returns from this helper only. The calling test carries on, so its later
        // expectations can fail as a consequence of this one.
        ASSERT_TRUE(jobs->dispatchApple(token));
        ASSERT_TRUE(waitForNote(ended("apple", token)));
    }
};

// One dispatch runs one task, not a whole job. The expected order is t1 for the category of job
// 100, t2 for the category of job 101, t3 for the topics of job 100, and nothing for t4.
TEST_F(AppleLaneTest, TheOldestJobRunsFirstCategoryBeforeTopicsAndCancellingJobsArePassedOver) {
    writeMeeting(meetingId, {"We planned the budget."});
    // One "createdAt": the smaller id goes first.
    seed({jobOver(uuid(101), meetingId, {{"category", "queued"}}),
          jobOver(uuid(100), meetingId, {{"topics", "queued"}, {"category", "queued"}})});
    jobs->list(JSValue(JSObject()));
    dispatchAndWait("t1");
    EXPECT_EQ(stateOf(uuid(100), "category"), "completed");
    EXPECT_EQ(stateOf(uuid(100), "topics"), "queued");
    EXPECT_EQ(stateOf(uuid(101), "category"), "queued");
    {
        std::lock_guard guard(seenLock);
        // One settled task leads to one entry, even though job 100 still has its topics queued.
        ASSERT_EQ(settledJobs.size(), 1u);
    }
    // The mark hides the queued topics of job 100 without changing their state. The lane moves on
    // to job 101, and once the mark is taken off the same task can be picked again.
    jobs->markCancelling(uuid(100), true);
    dispatchAndWait("t2");
    EXPECT_EQ(stateOf(uuid(101), "category"), "completed");
    EXPECT_EQ(stateOf(uuid(100), "topics"), "queued");
    jobs->markCancelling(uuid(100), false);
    dispatchAndWait("t3");
    EXPECT_EQ(stateOf(uuid(100), "topics"), "completed");
    // The task must name the attempt that the service itself stored last, because that id is the
    // link between the two records.
    EXPECT_EQ(*taskOf(uuid(100), "topics")["attemptId"],
              *services->topics->get(meetingId)["attempts"]->array()->back()["id"]);
    EXPECT_FALSE(jobs->dispatchApple("t4"));
}

TEST_F(AppleLaneTest, LaneClaimsAndTheirNotifications) {
    const std::weak_ptr<MeetingAnalysisJobs> weak = jobs;
    // Not yet open: the start ends at once.
    EXPECT_FALSE(MeetingAnalysisJobs::start(weak, "apple", "t0", false).started);
    jobs->list(JSValue(JSObject()));
    EXPECT_FALSE(MeetingAnalysisJobs::start(weak, "apple", "t1", false).started);
    // A start that is turned down still sends its end note, so whoever handed out the token learns
    // that it is finished with.
    EXPECT_EQ(notesSeen(), (std::vector<std::string>{ended("apple", "t0"), ended("apple", "t1")}));

    // A recording blocks claims on both lanes. Token t2 is refused here and accepted below once
    // the flag is off, so a refusal does not use a token up.
    jobs->setRecording(true);
    EXPECT_FALSE(jobs->claimLane("apple", "t2"));
    EXPECT_FALSE(jobs->claimLane("speakers", "t2"));
    jobs->setRecording(false);
    EXPECT_TRUE(jobs->claimLane("apple", "t2"));
    // Each of the two lanes has one holder at a time, independently of the other: t3 is refused on
    // "apple", which t2 holds, but gets "speakers".
    EXPECT_FALSE(jobs->claimLane("apple", "t3"));
    EXPECT_TRUE(jobs->claimLane("speakers", "t3"));

    jobs->releaseAudio("t3");
    jobs->releaseAudio("t3");
    jobs->endLane("speakers", "t3");
    // This third release comes after t3 has given up the lane. Three calls are made, yet two
    // release notes are expected in total.
    jobs->releaseAudio("t3");
    const auto notes = notesSeen();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), audioReleased("t3")), 2);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), ended("speakers", "t3")), 1);
    // Frees the "apple" lane, so that the refusal of t5 at the end can come only from close() and
    // not from a holder that is still there.
    jobs->endLane("apple", "t2");

    // The shared pointer returned by make() is a temporary that dies with this statement. start()
    // then gets a weak pointer with nothing behind it and has to answer "not started" instead of
    // using it.
    const std::weak_ptr<MeetingAnalysisJobs> gone = make();
    EXPECT_FALSE(MeetingAnalysisJobs::start(gone, "apple", "t4", false).started);
    jobs->close();
    EXPECT_FALSE(jobs->claimLane("apple", "t5"));
}

// The recording begins between the claim and the real start, at the moment the store file is
// replaced. The task must go back to "queued" with no start time left on it, and no companion may
// have been called.
TEST_F(AppleLaneTest, ARecordingThatBeginsDuringTheStartPutsTheTaskBack) {
    writeMeeting(meetingId, {"We planned the budget."});
    seed({jobOver(uuid(100), meetingId, {{"topics", "queued"}})});
    jobs->list(JSValue(JSObject()));
    std::atomic<bool> armed{true};
    // Set after list(), so a write made at the opening cannot use up the single shot. The exchange
    // lets only the first rename onto the store's path switch recording on; later writes, such as
    // the one that puts the task back, pass through.
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "rename" && target == store->path() && armed.exchange(false)) jobs->setRecording(true);
    };
    dispatchAndWait("t1");
    // The hook refers to a local of this test, so it is taken out before that local goes away.
    files.hook = nullptr;
    EXPECT_EQ(stateOf(uuid(100), "topics"), "queued");
    EXPECT_EQ(taskOf(uuid(100), "topics")["startedAt"], nullptr);
    EXPECT_TRUE(companions.calls().empty());
}

TEST_F(AppleLaneTest, StartsAndWaitsThatFailAreReconciled) {
    writeMeeting(meetingId, {"We planned the budget."});
    auto wrapped = std::make_shared<WrappedService>();
    // Replaces the fixture's instance with one that reaches the real services through the wrapper.
    // This comes before seed() and list(), so the new instance is the one that opens the queue.
    jobs = make(nullptr, std::make_shared<WrappedServices>(apple, wrapped));
    seed({jobOver(uuid(100), meetingId, {{"topics", "queued"}})});
    jobs->list(JSValue(JSObject()));

    // An answer without an attempt identity.
    wrapped->start_ = [](const JSValue&, const std::string&) { return JSValue(JSObject()); };
    dispatchAndWait("t1");
    // An object without an attempt id gives the lane nothing to wait for, so the task fails with
    // the general message for its kind.
    EXPECT_EQ(stateOf(uuid(100), "topics"), "failed");
    EXPECT_EQ(*taskOf(uuid(100), "topics")["error"],
              AnalysisJobDomain::error("analysis-failed", "Topics analysis could not finish. Retry this task."));

    // A wait that fails while the attempt still runs: the attempt is cancelled and its end written.
    seed({jobOver(uuid(101), meetingId, {{"topics", "queued"}})});
    // The second call is held, which keeps the attempt unfinished when wait() throws. If it could
    // finish first, there would be nothing left to cancel and the expected state would be
    // different.
    companions.script("topics", R"("calls":[{},{"held":true}])");
    // Emptying the function sends starts to the real service again. This half needs a real stored
    // attempt whose end can be compared with the task.
    wrapped->start_ = nullptr;
    wrapped->failWait = true;
    dispatchAndWait("t2");
    EXPECT_EQ(stateOf(uuid(101), "topics"), "cancelled");
    const JSValue attempt = services->topics->get(meetingId)["attempts"]->array()->back();
    // Both records must agree: the stored attempt is cancelled as well, and the task points at
    // that same attempt.
    EXPECT_EQ(*attempt["status"], JSValue("cancelled"));
    EXPECT_EQ(*taskOf(uuid(101), "topics")["attemptId"], *attempt["id"]);
}

// The same kind of start failure as elsewhere, but met while close() is under way. It must be
// stored as "interrupted" with the cancelled error and not as "failed", so the start may throw
// only after closing has taken effect.
TEST_F(AppleLaneTest, AStartThatFailsWhileClosingWithACancelIsInterrupted) {
    writeMeeting(meetingId, {"We planned the budget."});
    auto wrapped = std::make_shared<WrappedService>();
    jobs = make(nullptr, std::make_shared<WrappedServices>(apple, wrapped));
    seed({jobOver(uuid(100), meetingId, {{"topics", "queued"}})});
    jobs->list(JSValue(JSObject()));
    std::thread closing;
    wrapped->start_ = [&](const JSValue&, const std::string&) -> JSValue {
        // close() waits for the running lane, and this start is part of that lane. Called directly
        // here it would wait for itself, so it gets a thread of its own.
        closing = std::thread([&] { jobs->close(); });
        // Polls until list() is refused with the stopped message, which shows that close() has got
        // far enough. Throwing earlier could let the failure be handled as an ordinary one.
        eventually(
            [&] { return failureOf([&] { jobs->list(JSValue(JSObject())); }) == MeetingAnalysisJobs::stoppedMessage; });
        throw std::runtime_error("start failed");
    };
    ASSERT_TRUE(jobs->dispatchApple("t1"));
    ASSERT_TRUE(waitForNote(ended("apple", "t1")));
    // A std::thread that is destroyed while still joinable ends the process. The join also makes
    // sure that closing is over before the states are read.
    closing.join();
    EXPECT_EQ(stateOf(uuid(100), "topics"), "interrupted");
    EXPECT_EQ(*taskOf(uuid(100), "topics")["error"], MeetingAnalysisJobs::cancelledError());
}

TEST_F(AppleLaneTest, ClosingWaitsForTheLanesLastNotification) {
    writeMeeting(meetingId, {"We planned the budget."});
    seed({jobOver(uuid(100), meetingId, {{"category", "queued"}})});
    // An owner whose notify target lives only until close() returns; the
    // lane's end is still being told to it when close() begins.
    struct Target {
        std::atomic<bool> entered{false};
        std::promise<void> enteredOnce;
        std::vector<std::string> seen;
    };
    auto target = std::make_unique<Target>();
    // Shared with the callback and not part of the target, so it can be read after close()
    // whatever becomes of the target.
    auto told = std::make_shared<std::atomic<bool>>(false);
    auto entered = target->enteredOnce.get_future();
    jobs = make(nullptr, nullptr, [raw = target.get(), told](const std::string& method, const JSObject&) {
        if (method != "analysisJobs.dispatchEnded") return;
        // A promise accepts one value and throws on a second, so the exchange lets only the first
        // end note set it.
        if (!raw->entered.exchange(true)) raw->enteredOnce.set_value();
        // Holds the note open long enough for close() to begin while the callback is still
        // running. Without the pause the callback could be over first, and the test would pass
        // without testing the wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        raw->seen.push_back(method);
        told->store(true);
    });
    jobs->list(JSValue(JSObject()));
    ASSERT_TRUE(jobs->dispatchApple("t1"));
    // close() may be called only once the callback has been entered; otherwise the overlap under
    // test might never happen.
    ASSERT_EQ(entered.wait_for(testing::generousWait), std::future_status::ready);
    // When this returns the flag must already be set. The raw pointer in the callback is valid
    // only until the reset below, so a close() that returned early would leave the callback
    // writing to freed memory.
    jobs->close();
    EXPECT_TRUE(told->load());
    target.reset();
}

// Feeds made-up attempt records straight to saveAttemptOutcome, without a lane, and compares the
// task's state and error. The detailed errors depend on well-formed details in the record; where
// these do not hold together, the general "attempt-failed" or "attempt-incomplete" error is
// expected.
TEST_F(AppleLaneTest, AttemptOutcomesBecomeTaskStatesAndErrors) {
    writeMeeting(meetingId, {"We planned the budget."});
    jobs->list(JSValue(JSObject()));
    const std::string attemptId = test::uuid(900, 'a');  // the attempt the processing tasks hold
    const auto progress = [](double total, double completed, bool partial = false) {
        return JSValue::obj({{"totalChunks", JSValue(total)},
                             {"completedChunks", JSValue(completed)},
                             {"partialAvailable", JSValue(partial)},
                             {"phase", JSValue("finished")}});
    };
    const auto refusals = [](std::vector<int> chunks) {
        JSValue::Array out;
        for (int chunk : chunks)
            out.push_back(JSValue::obj({{"code", JSValue("generation_refusal")}, {"chunkNumber", JSValue(chunk)}}));
        return JSValue(std::move(out));
    };
    std::vector<int> many(257);
    // The numbers run from 1 to 257 without a repeat and stay below the row's total of 300, so
    // neither their order nor their range can explain why that row gets the general error.
    for (int i = 0; i < 257; ++i) many[static_cast<std::size_t>(i)] = i + 1;
    struct Row {
        std::string name, kind;
        JSObject attempt;  // "id" is added
        std::string state;
        JSValue error;  // null: none
    };
    // Two examples of how an error is derived. In the first row the failure code gains the prefix
    // "topics-" and hyphens for underscores, and its message is built from chunk 2, 3 chunks in
    // total, 1 completed and a partial result. In "category refusals" sections 1 and 3 were
    // refused, so the message takes 2 refused of 5, with 3 accepted. The list {2, 2} does not rise
    // and is therefore not used for such a message.
    const std::vector<Row> rows{
        {"topics failure code", "topics",
         JSObject{{"status", JSValue("failed")},
                  {"analysisVersion", JSValue("meeting-topics-v1")},
                  {"progress", progress(3, 1, true)},
                  {"failure",
                   JSValue::obj({{"code", JSValue("generation_context_size_exceeded")}, {"chunkNumber", JSValue(2)}})}},
         "failed",
         AnalysisJobDomain::error("topics-generation-context-size-exceeded",
                                  TopicDiagnostics::message("generation_context_size_exceeded", 2, 3, 1, true))},
        {"chapters incomplete", "chapters",
         JSObject{{"status", JSValue("incomplete")}, {"analysisVersion", JSValue("meeting-chapters-v2")}}, "incomplete",
         AnalysisJobDomain::error("attempt-incomplete",
                                  "Chapters analysis ended incomplete. Retry this task if needed.")},
        {"category refusals not rising", "category",
         JSObject{{"status", JSValue("failed")},
                  {"analysisVersion", JSValue("meeting-categories-v1")},
                  {"progress", progress(5, 2)},
                  {"refusedSections", refusals({2, 2})}},
         "failed",
         AnalysisJobDomain::error("attempt-failed", "Category analysis ended failed. Retry this task if needed.")},
        {"257 category refusals", "category",
         JSObject{{"status", JSValue("failed")},
                  {"analysisVersion", JSValue("meeting-categories-v1")},
                  {"progress", progress(300, 2)},
                  {"refusedSections", refusals(many)}},
         "failed",
         AnalysisJobDomain::error("attempt-failed", "Category analysis ended failed. Retry this task if needed.")},
        {"category section gaps", "category",
         JSObject{{"status", JSValue("incomplete")},
                  {"analysisVersion", JSValue("meeting-categories-v1")},
                  {"progress", progress(5, 3)},
                  {"sectionGaps",
                   JSValue::obj({{"sections", JSValue(JSValue::Array{JSValue::obj({{"chunkNumber", JSValue(4)}})})}})}},
         "incomplete",
         AnalysisJobDomain::error("category-sections-incomplete",
                                  "Category analysis accepted 3 of 5 transcript sections. Sections without valid "
                                  "results remain unanalyzed.")},
        {"category refusals", "category",
         JSObject{{"status", JSValue("incomplete")},
                  {"analysisVersion", JSValue("meeting-categories-v1")},
                  {"progress", progress(5, 3)},
                  {"refusedSections", refusals({1, 3})}},
         "incomplete",
         AnalysisJobDomain::error("category-generation-refusal",
                                  MeetingCategoryAnalysis::refusalMessage(2, 5, 3, "finished"))},
        {"speakers failed while preparing", "speakers",
         JSObject{{"status", JSValue("failed")}, {"progress", JSValue::obj({{"phase", JSValue("preparing")}})}},
         "failed",
         AnalysisJobDomain::error("audio-preparation-failed",
                                  "Saved audio could not be prepared for speakers. Retry this task.")},
        {"still processing", "topics", JSObject{{"status", JSValue("processing")}}, "interrupted",
         AnalysisJobDomain::error("attempt-interrupted",
                                  "Analysis stopped before a final result was saved. Retry explicitly.")},
        {"completed", "chapters", JSObject{{"status", JSValue("completed")}}, "completed", JSValue()},
    };
    int n = 100;
    for (const Row& row : rows) {
        // A new id for each row, from 100 to 108, so no row sees the task that an earlier one left
        // behind. The later cases use 200 and 201.
        const std::string id = uuid(n++);
        seed({jobOver(id, meetingId, {{row.kind, "processing"}})});
        JSObject attempt = row.attempt;
        attempt.set("id", JSValue(attemptId));
        // Another attempt without a status stands first in the record. The outcome has to be found
        // by id; taking the first entry would give the wrong answer.
        const JSValue record = JSValue::obj(
            {{"attempts",
              JSValue(JSValue::Array{JSValue::obj({{"id", JSValue(uuid(1))}}), JSValue(std::move(attempt))})}});
        jobs->saveAttemptOutcome(id, row.kind, record, attemptId);
        EXPECT_EQ(stateOf(id, row.kind), row.state) << row.name;
        const JSValue task = taskOf(id, row.kind);
        // The lookup gives a null pointer when the task has no error. That is turned into a null
        // value, so the last row, which expects none, compares like the others.
        const JSValue* error = task["error"];
        EXPECT_EQ((error ? *error : JSValue()).compact(), row.error.compact()) << row.name;
    }
    // No attempt with that id.
    seed({jobOver(uuid(200), meetingId, {{"topics", "processing"}})});
    // With no matching attempt the result is the same as for one still "processing": no final
    // answer was saved, so the task counts as interrupted.
    jobs->saveAttemptOutcome(uuid(200), "topics", JSValue::obj({{"attempts", JSValue(JSValue::Array{})}}), attemptId);
    EXPECT_EQ(errorCodeOf(uuid(200), "topics"), "attempt-interrupted");
    // An outcome after a cancel leaves the task cancelled.
    seed({jobOver(uuid(201), meetingId, {{"topics", "cancelled"}})});
    jobs->saveAttemptOutcome(
        uuid(201), "topics",
        JSValue::obj({{"attempts", JSValue(JSValue::Array{JSValue::obj(
                                       {{"id", JSValue(attemptId)}, {"status", JSValue("completed")}})})}}),
        attemptId);
    EXPECT_EQ(stateOf(uuid(201), "topics"), "cancelled");
}

TEST_F(AppleLaneTest, EveryFinalAttemptStatusIsAStateTheTransitionsAllow) {
    writeMeeting(meetingId, {"We planned the budget."});
    jobs->list(JSValue(JSObject()));
    const std::string attemptId = uuid(700);
    int n = 100;
    // The statuses come from the list that the record checks use, so a status added there is tried
    // here too and fails this test if the task transitions do not allow it.
    for (std::string_view status : AnalysisRecordChecks::attemptStatuses) {
        // An outcome must be storable from both running states, because a task may not yet have
        // moved on from "starting" when its attempt ends.
        for (const char* from : {"starting", "processing"}) {
            const std::string id = uuid(n++);
            JSValue job = jobOver(id, meetingId, {{"topics", from}});
            // The id is put on the task explicitly, so that both starting states hold the very
            // attempt that the record describes.
            job = test::withTask(job, "topics", "attemptId", JSValue(attemptId));
            seed({job});
            jobs->saveAttemptOutcome(
                id, "topics",
                JSValue::obj({{"attempts", JSValue(JSValue::Array{JSValue::obj(
                                               {{"id", JSValue(attemptId)}, {"status", JSValue(status)}})})}}),
                attemptId);
            // "processing" is the one status that is not an end, so it becomes "interrupted". The
            // others keep their name as the task's state.
            EXPECT_EQ(stateOf(id, "topics"), status == "processing" ? "interrupted" : std::string(status))
                << from << " " << status;
        }
    }
}

TEST(LegacyRefusalText, FindsTheFirstFittingCounts) {
    using Pair = std::optional<std::pair<double, double>>;
    // The pair is refused sections, then total sections. In the second text the first phrase has
    // "x" where a number belongs, so the search goes on to the later phrase and finds 12 and 40.
    // The next two texts fail on a missing word "transcript" and on a missing space after the 2.
    const std::vector<std::pair<std::string, Pair>> rows{
        {"Categorization stopped. Apple declined to categorize 2 of 5 transcript sections. More.", Pair({2, 5})},
        {"Apple declined to categorize x of 5 transcript sections. Apple declined to categorize 12 of 40 transcript "
         "sections.",
         Pair({12, 40})},
        {"Apple declined to categorize 2 of 5 sections.", std::nullopt},
        {"Apple declined to categorize 2of 5 transcript sections.", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : rows) EXPECT_EQ(MeetingAnalysisJobs::legacyRefusal(text), expected) << text;
    EXPECT_EQ(MeetingAnalysisJobs::kindLabel("category"), "Category");
    EXPECT_EQ(MeetingAnalysisJobs::kindLabel("speakers"), "Speakers");
}

// --- speakers ---

class SpeakerLaneTest : public JobRuntimeTest {
protected:
    // A second meeting lets the tests tell from the meeting id of a started speaker job which
    // stored job it belongs to.
    std::string other = uuid(2);
    void SetUp() override {
        JobRuntimeTest::SetUp();
        writeMeeting(meetingId, {"We planned the budget."});
        writeMeeting(other, {"We planned the roadmap."});
    }
};

TEST(SpeakerHandoff, AcceptedOncePastPreparation) {
    const std::string id = uuid(5);
    const auto state = [&](std::optional<JSValue> progress, std::string status = "processing",
                           std::string active = "") {
        JSObject attempt{{"id", JSValue(id)}, {"status", JSValue(status)}};
        if (progress) attempt.set("progress", *progress);
        // When no active id is given, the attempt itself is the active one. A different id
        // describes a state in which another attempt has taken over.
        return JSValue::obj({{"activeAttemptId", JSValue(active.empty() ? id : active)},
                             {"attempts", JSValue(JSValue::Array{JSValue(std::move(attempt))})}});
    };
    const auto phase = [](JSValue value) { return JSValue::obj({{"phase", std::move(value)}}); };
    EXPECT_FALSE(MeetingAnalysisJobs::speakerHandoffAccepted(state(phase(JSValue("preparing"))), id));
    EXPECT_TRUE(MeetingAnalysisJobs::speakerHandoffAccepted(state(phase(JSValue("diarizing"))), id));
    EXPECT_TRUE(MeetingAnalysisJobs::speakerHandoffAccepted(state(std::nullopt), id));
    // Only the phase "preparing" holds the hand-off back. Missing progress, or a phase that is not
    // text as here, counts as past preparation as long as the attempt is active and processing.
    EXPECT_TRUE(MeetingAnalysisJobs::speakerHandoffAccepted(state(phase(JSValue(3))), id));
    EXPECT_FALSE(MeetingAnalysisJobs::speakerHandoffAccepted(state(std::nullopt, "completed"), id));
    // The attempt is in the list and still processing, but another one is active, so the hand-off
    // does not count for this id.
    EXPECT_FALSE(MeetingAnalysisJobs::speakerHandoffAccepted(state(std::nullopt, "processing", uuid(6)), id));
    EXPECT_FALSE(MeetingAnalysisJobs::speakerHandoffAccepted(JSValue(), id));
}

TEST_F(SpeakerLaneTest, TheOlderJobIsPreparedAndTheNewerWaitsForTheFollowedJob) {
    // The last argument orders the jobs by age. The newer one is stored first, so the lane has to
    // go by age to start with the other.
    seed({jobOver(uuid(101), other, {{"speakers", "waiting_for_audio"}}, 2),
          jobOver(uuid(100), meetingId, {{"speakers", "waiting_for_audio"}}, 1)});
    jobs->list(JSValue(JSObject()));
    ASSERT_TRUE(jobs->dispatchSpeakers("s1", true));
    ASSERT_TRUE(speakers->waitForJobs(1));
    EXPECT_EQ(speakers->jobs()[0]->meetingId, meetingId);
    speakers->handOff(0);
    ASSERT_TRUE(eventually([&] { return stateOf(uuid(100), "speakers") == "processing"; }));
    // The release is announced at the hand-off, once.
    EXPECT_TRUE(waitForNote(audioReleased("s1")));
    // Giving up the audio does not give up the lane. Token s1 keeps it until the followed job
    // ends, so s2 is refused although the audio is already free.
    EXPECT_FALSE(jobs->dispatchSpeakers("s2", true));
    speakers->endJob(0, "completed");
    ASSERT_TRUE(waitForNote(ended("speakers", "s1")));
    EXPECT_EQ(stateOf(uuid(100), "speakers"), "completed");
    const auto notes = notesSeen();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), audioReleased("s1")), 1);
    // Unlike a refused start(), a dispatch that returns false sends no end note for its token.
    EXPECT_EQ(std::count(notes.begin(), notes.end(), ended("speakers", "s2")), 0);
    ASSERT_TRUE(jobs->dispatchSpeakers("s3", true));
    ASSERT_TRUE(speakers->waitForJobs(2));
    EXPECT_EQ(speakers->jobs()[1]->meetingId, other);
    speakers->endJob(1, "completed");  // before any hand-off was seen
    ASSERT_TRUE(waitForNote(ended("speakers", "s3")));
    // The job ended so early that no hand-off was observed, which must not be mistaken for a
    // failed one: the task is completed and carries no error.
    EXPECT_EQ(stateOf(uuid(101), "speakers"), "completed");
    EXPECT_EQ(taskOf(uuid(101), "speakers")["error"], nullptr);
}

TEST_F(SpeakerLaneTest, StartsThatCannotRunEndTheTaskWithTheirReason) {
    JSValue retried = jobOver(uuid(102), meetingId, {{"speakers", "waiting_for_audio"}}, 3);
    retried = test::with(retried, "retryOf", JSValue(uuid(103)));
    JSValue parent = jobOver(uuid(103), meetingId, {{"speakers", "failed"}}, 0);
    parent = test::withTask(parent, "speakers", "attemptId", JSValue(uuid(9)));
    // By age the waiting jobs are 100, 101 and 102. Job 101 drops out at the opening because of
    // its analysis version, so s1 meets job 100 and s2 meets the retry 102. The parent 103 has
    // already failed and is there only to be looked up.
    seed({jobOver(uuid(100), meetingId, {{"speakers", "waiting_for_audio"}}, 1),
          test::withTask(jobOver(uuid(101), other, {{"speakers", "waiting_for_audio"}}, 2), "speakers",
                         "analysisVersion", JSValue("meeting-speakers-v1")),
          retried, parent});
    jobs->list(JSValue(JSObject()));
    // The version check ran at the opening; make the old version waiting again to meet it at the claim.
    EXPECT_EQ(errorCodeOf(uuid(101), "speakers"), "analysis-version-changed");

    testing::CapturedLog log;
    // The second argument says whether the audio is free. This dispatch does start and then fails
    // its task as busy, whereas start() with the same flag leaves the task waiting.
    ASSERT_TRUE(jobs->dispatchSpeakers("s1", false));
    ASSERT_TRUE(waitForNote(ended("speakers", "s1")));
    EXPECT_EQ(stateOf(uuid(100), "speakers"), "failed");
    EXPECT_EQ(*taskOf(uuid(100), "speakers")["error"],
              AnalysisJobDomain::error("audio-work-busy",
                                       "Audio work is already running. Stop recording or wait for transcript "
                                       "processing to finish, then try again."));
    // The busy check comes before the speaker service is asked for anything, so no speaker job
    // exists.
    EXPECT_TRUE(speakers->jobs().empty());

    // A retry of a failed speakers task names the earlier attempt.
    ASSERT_TRUE(jobs->dispatchSpeakers("s2", true));
    ASSERT_TRUE(speakers->waitForJobs(1));
    // The id comes from the parent's own speakers task, attempt 9, and not from the id of the
    // parent job, 103.
    EXPECT_EQ(speakers->jobs()[0]->retryOf, std::optional<std::string>(uuid(9)));
    speakers->endJob(0, "completed");
    ASSERT_TRUE(waitForNote(ended("speakers", "s2")));

    // Speaker analysis unavailable on this machine.
    seed({jobOver(uuid(104), meetingId, {{"speakers", "waiting_for_audio"}}, 4)});
    speakers->refuse = [](const std::string&) {
        // Raised with true, this error ends the task as "unavailable", a different state from the
        // ordinary preparation failure tested below.
        throw MeetingSpeakersError("Speaker analysis is not available on this device.", true);
    };
    ASSERT_TRUE(jobs->dispatchSpeakers("s3", true));
    ASSERT_TRUE(waitForNote(ended("speakers", "s3")));
    EXPECT_EQ(stateOf(uuid(104), "speakers"), "unavailable");
    EXPECT_EQ(errorCodeOf(uuid(104), "speakers"), "speaker-runtime-unavailable");

    // Any other failure is logged with its class name.
    seed({jobOver(uuid(105), meetingId, {{"speakers", "waiting_for_audio"}}, 5)});
    speakers->refuse = [](const std::string&) { throw AnalysisJobError("disk"); };
    ASSERT_TRUE(jobs->dispatchSpeakers("s4", true));
    ASSERT_TRUE(waitForNote(ended("speakers", "s4")));
    EXPECT_EQ(errorCodeOf(uuid(105), "speakers"), "audio-preparation-failed");
    bool logged = false;
    // The event name, the reason and the level must be found in one and the same line; spread over
    // several lines they would not count.
    for (const std::string& line : log.lines())
        if (line.find("\"speaker_preparation_failed\"") != std::string::npos &&
            line.find("\"reason\":\"AnalysisJobError\"") != std::string::npos &&
            line.find("\"warning\"") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);
}

// A job enqueued while other audio work of the meeting holds the audio (its
// transcript being processed for a publication) is offered the lane without
// the audio: its speakers task waits for the audio instead of failing as busy.
TEST_F(SpeakerLaneTest, ALaneOfferedWithoutTheAudioLeavesTheTaskWaitingAndAsksAgain) {
    seed({jobOver(uuid(100), meetingId, {{"speakers", "waiting_for_audio"}}, 1)});
    jobs->list(JSValue(JSObject()));
    const std::weak_ptr<MeetingAnalysisJobs> weak = jobs;

    const QueueDispatcher::Outcome refused = MeetingAnalysisJobs::start(weak, "speakers", "s1", false);
    EXPECT_FALSE(refused.started);
    // The wake time asks the dispatcher to come back later. Without it a task left waiting would
    // depend on some other event to be offered the lane again.
    EXPECT_EQ(refused.wakeAfterMs, std::optional<double>(MeetingAnalysisJobs::audioBusyRetryMs));
    // The token is finished even though the task is not, so the next offer needs a new one.
    EXPECT_TRUE(waitForNote(ended("speakers", "s1")));
    EXPECT_EQ(stateOf(uuid(100), "speakers"), "waiting_for_audio");
    EXPECT_EQ(taskOf(uuid(100), "speakers")["error"], nullptr);
    EXPECT_TRUE(speakers->jobs().empty());

    // Once the audio is free, the task runs.
    EXPECT_TRUE(MeetingAnalysisJobs::start(weak, "speakers", "s2", true).started);
    ASSERT_TRUE(speakers->waitForJobs(1));
    speakers->endJob(0, "completed");
    ASSERT_TRUE(waitForNote(ended("speakers", "s2")));
    EXPECT_EQ(stateOf(uuid(100), "speakers"), "completed");

    // With nothing waiting, the lane is idle as before.
    EXPECT_EQ(MeetingAnalysisJobs::start(weak, "speakers", "s3", false).wakeAfterMs, std::nullopt);
}

// The counterpart of the retry of a failed task: a parent whose speakers task completed is found
// too, but the new speaker job is started without an earlier attempt to refer to.
TEST_F(SpeakerLaneTest, AParentThatCompletedGivesNoPriorAttempt) {
    JSValue retried = jobOver(uuid(102), meetingId, {{"speakers", "waiting_for_audio"}}, 3);
    retried = test::with(retried, "retryOf", JSValue(uuid(103)));
    seed({retried, jobOver(uuid(103), meetingId, {{"speakers", "completed"}}, 0)});
    jobs->list(JSValue(JSObject()));
    ASSERT_TRUE(jobs->dispatchSpeakers("s1", true));
    ASSERT_TRUE(speakers->waitForJobs(1));
    EXPECT_EQ(speakers->jobs()[0]->retryOf, std::nullopt);
    speakers->endJob(0, "completed");
    ASSERT_TRUE(waitForNote(ended("speakers", "s1")));
}

TEST_F(SpeakerLaneTest, AnUnreadableStateAfterAFailedFinishCountsAsAHandoff) {
    seed({jobOver(uuid(100), meetingId, {{"speakers", "waiting_for_audio"}}, 1)});
    jobs->list(JSValue(JSObject()));
    ASSERT_TRUE(jobs->dispatchSpeakers("s1", true));
    ASSERT_TRUE(speakers->waitForJobs(1));
    // Waits until the attempt id is stored before a read is made to fail, so that the failure
    // meets the read after the finish and not one made during the start.
    ASSERT_TRUE(eventually([&] { return taskOf(uuid(100), "speakers")["attemptId"] != nullptr; }));
    // The read after the failed finish fails; the follower's read works.
    speakers->unreadableReads = 1;
    speakers->endJob(0, "failed");
    ASSERT_TRUE(waitForNote(ended("speakers", "s1")));
    // Followed: the job's own outcome, not a failed hand-off.
    EXPECT_EQ(stateOf(uuid(100), "speakers"), "failed");
    EXPECT_EQ(errorCodeOf(uuid(100), "speakers"), "audio-preparation-failed");
    // The task keeps the id of the speaker job, which shows that the job was followed to its end
    // and not given up at the hand-off.
    EXPECT_EQ(*taskOf(uuid(100), "speakers")["attemptId"], JSValue(speakers->jobs()[0]->id));
    // Zero shows that the failing read really took place; otherwise the test would pass without
    // having tried the case.
    EXPECT_EQ(speakers->unreadableReads.load(), 0);
}

// The result depends on how far the preparation has come: with a speaker job already started the
// task ends "cancelled", and before that it ends "interrupted". Tasks that are merely waiting are
// left as they are.
TEST_F(SpeakerLaneTest, ARecordingAboutToStartInterruptsThePreparation) {
    seed({jobOver(uuid(100), meetingId, {{"speakers", "waiting_for_audio"}}, 1),
          jobOver(uuid(101), other, {{"speakers", "waiting_for_audio"}}, 2)});
    jobs->list(JSValue(JSObject()));

    // The speaker job has started but has not taken the audio over: its outcome is reconciled.
    ASSERT_TRUE(jobs->dispatchSpeakers("s1", true));
    ASSERT_TRUE(speakers->waitForJobs(1));
    // The speaker job can exist before its id is stored on the task. Waiting for the id makes sure
    // that the interruption finds an attempt to settle.
    ASSERT_TRUE(eventually([&] { return taskOf(uuid(100), "speakers")["attemptId"] != nullptr; }));
    // Returns something to wait on, which the test takes before it interrupts the claim. Waiting
    // on it afterwards shows that the preparation has really stopped.
    auto done = jobs->abortBackgroundPreparation();
    ASSERT_TRUE(done);
    jobs->interruptSpeakerClaim();
    done->wait();
    ASSERT_TRUE(waitForNote(ended("speakers", "s1")));
    EXPECT_EQ(stateOf(uuid(100), "speakers"), "cancelled");
    EXPECT_EQ(stateOf(uuid(101), "speakers"), "waiting_for_audio");

    // The speaker job has not started yet.
    std::atomic<bool> inStart{false}, letGo{false};
    // Does not refuse anything here: it holds the start open until letGo is set, which fixes the
    // moment before a speaker job exists.
    speakers->refuse = [&](const std::string&) {
        inStart = true;
        while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    ASSERT_TRUE(jobs->dispatchSpeakers("s2", true));
    ASSERT_TRUE(eventually([&] { return inStart.load(); }));
    done = jobs->abortBackgroundPreparation();
    jobs->interruptSpeakerClaim();
    // The state is already written while the start is still blocked, so the interruption does not
    // depend on the start returning.
    EXPECT_EQ(stateOf(uuid(101), "speakers"), "interrupted");
    EXPECT_EQ(errorCodeOf(uuid(101), "speakers"), "audio-preparation-interrupted");
    // Has to come before the wait, since the preparation cannot finish while its start is held.
    letGo = true;
    done->wait();
    ASSERT_TRUE(waitForNote(ended("speakers", "s2")));
    // Read again after the lane has ended: the start that returned late must not overwrite the
    // interrupted state.
    EXPECT_EQ(stateOf(uuid(101), "speakers"), "interrupted");

    // Nothing is being prepared: the hook changes nothing.
    seed({jobOver(uuid(102), meetingId, {{"speakers", "waiting_for_audio"}}, 3)});
    // Null means that no preparation is running, so a caller has to test the result before waiting
    // on it.
    EXPECT_EQ(jobs->abortBackgroundPreparation(), nullptr);
    jobs->interruptSpeakerClaim();
    EXPECT_EQ(stateOf(uuid(102), "speakers"), "waiting_for_audio");
}

// The opposite of an interrupted preparation: after the hand-off the job no longer needs the
// audio, so neither the recording flag nor the interruption may change how it ends.
TEST_F(SpeakerLaneTest, AHandedOffJobIsFollowedThroughARecording) {
    seed({jobOver(uuid(100), meetingId, {{"speakers", "waiting_for_audio"}}, 1)});
    jobs->list(JSValue(JSObject()));
    ASSERT_TRUE(jobs->dispatchSpeakers("s1", true));
    ASSERT_TRUE(speakers->waitForJobs(1));
    speakers->handOff(0);
    // The state "processing" shows that the lane itself has noticed the hand-off. Interrupting
    // before that would still hit the preparation.
    ASSERT_TRUE(eventually([&] { return stateOf(uuid(100), "speakers") == "processing"; }));
    jobs->setRecording(true);
    jobs->interruptSpeakerClaim();
    speakers->endJob(0, "completed");
    ASSERT_TRUE(waitForNote(ended("speakers", "s1")));
    EXPECT_EQ(stateOf(uuid(100), "speakers"), "completed");
    // The interruption may still ask the handler to stop preparing (which spares
    // a handed-off job), but the followed job itself is never cancelled.
    EXPECT_EQ(speakers->cancels.load(), 0);
}

}  // namespace job_runtime_lanes_tests
}  // namespace orvane

namespace orvane {
namespace job_runtime_lanes_tests {

TEST_F(AppleLaneTest, TheServicesBridgePicksTheServiceOfTheKind) {
    CoreAnalysisJobAppleServices bridge([this] { return services; });
    EXPECT_EQ(bridge.service("category"), services->categories);
    EXPECT_EQ(bridge.service("topics"), services->topics);
    // Chapters is the fallback and not a strict match: a kind other than category or topics, even
    // "speakers", gets the chapters service, so the bridge does not report a wrong kind.
    for (const char* kind : {"chapters", "speakers", ""}) EXPECT_EQ(bridge.service(kind), services->chapters) << kind;
    CoreAnalysisJobAppleServices none([] { return std::shared_ptr<MeetingAnalysisServicesHandler::Services>(); });
    // When the provider has no services to give, the lookup fails with a message instead of
    // returning a null service.
    EXPECT_FALSE(failureOf([&] { none.service("topics"); }).empty());
    // A cancel of an attempt that does not run passes the service's refusal on.
    writeMeeting(meetingId, {"We planned the budget."});
    EXPECT_FALSE(failureOf([&] { bridge.cancel("topics", meetingId, uuid(5)); }).empty());
}

}  // namespace job_runtime_lanes_tests
}  // namespace orvane
