/*
 * Drives an analysis service through the life of an attempt and checks what is answered and what
 * is saved. Most tests hold the companion, start an attempt that stays in processing, and then end
 * it by a cancel, a close or a shutdown; others let it finish or fail the start. Saved state is
 * read from the record file and not from the service, so a status counts only once it has been
 * written. The last test needs no library and calls static functions for readiness replies and
 * revisions directly.
 */
#include <gtest/gtest.h>

#include <future>

#include "AnalysisServiceFixtures.hpp"
#include "CoreDomain/Analysis/AnalysisAborted.hpp"
#include "CoreDomain/AnalysisServices/MeetingCategoriesService.hpp"
#include "CoreDomain/AnalysisServices/MeetingTopicsService.hpp"
#include "CoreDomain/Analysis/NativeMeetingTopicsProvider.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace analysis_service_tests {

using namespace analysis_fixtures;
using Records = MeetingCategoriesRecords;

// The category service with a plan of a chosen number of chunks, each a copy
// of the real plan's first chunk.
class ChunkedCategories final : public MeetingCategoriesService {
public:
    using MeetingCategoriesService::MeetingCategoriesService;
    // Unset keeps the real plan. Zero is a value of its own and gives a plan without chunks.
    std::optional<std::size_t> chunks;

    JSValue plan(const JSValue& transcript, const AnalysisStartOptions& options) override {
        JSValue planned = MeetingCategoriesService::plan(transcript, options);
        if (!chunks) return planned;
        // A copy, because the set below replaces the array this element lives in. The real plan
        // must have at least one chunk, even when the wanted number is 0.
        const JSValue first = (*planned["chunks"]->array())[0];
        planned.object()->set("chunks", JSValue(JSValue::Array(*chunks, first)));
        return planned;
    }
};

class AttemptRunnerTest : public AnalysisServiceTest {
protected:
    std::shared_ptr<ChunkedCategories> service;
    const std::string attemptId = uuid(50);

    void SetUp() override {
        // This override replaces the base's SetUp, which has to be called by hand or categories
        // would have no script.
        AnalysisServiceTest::SetUp();
        writeMeeting(meetingId, {"Hello there, we planned the budget."});
        service = std::make_shared<ChunkedCategories>(
            context<Records>(std::make_shared<NativeMeetingCategoriesProvider>(environment)), deadlines);
    }
    JSValue request(const std::string& id) const { return JSValue(JSObject{{"meetingId", JSValue(id)}}); }
    JSValue cancelRequest(const std::string& id, const std::string& attempt) const {
        return JSValue(JSObject{{"meetingId", JSValue(id)}, {"attemptId", JSValue(attempt)}});
    }
    // Holds every companion call of the double until the attempt is cancelled.
    void holdAnalysis() { companions.script("categories", R"("default":{"held":true})"); }
    // Needs an existing record file. An attempt that is not in it gives "(none)", so a comparison
    // fails with a readable text.
    std::string statusOf(const std::string& attempt) {
        const JSValue record = onDisk<Records>(meetingId);
        for (const JSValue& entry : *record["attempts"]->array()) {
            if (*entry["id"]->string() == attempt) return *entry["status"]->string();
        }
        return "(none)";
    }
    // Returns the saved attempt as a whole, or a default value when the id is not in the record.
    JSValue attemptOnDisk(const std::string& attempt) {
        const JSValue record = onDisk<Records>(meetingId);
        for (const JSValue& entry : *record["attempts"]->array()) {
            if (*entry["id"]->string() == attempt) return entry;
        }
        return JSValue();
    }
    // Ids run from uuid(1000) upwards, so they meet neither the ids that tests start attempts with
    // nor the first generated ones. A processing attempt has no results and no category yet, and
    // one with another status gets planning.
    JSValue history(int count, std::string_view status = "completed") const {
        JSValue::Array attempts;
        for (int i = 0; i < count; ++i) {
            attempts.push_back(status == "processing"
                                   ? categoryAttempt(uuid(1000 + i), status, 1, {})
                                   : categoryAttempt(uuid(1000 + i), status, 1, {{0, "planning"}}, "planning"));
        }
        return categoryRecord(meetingId, std::move(attempts), 1, 0);
    }
};

// Goes through the start rules case by case. An accepted start is cancelled again, so each case
// finds the service idle.
TEST_F(AttemptRunnerTest, StartRefusalsAndLimits) {
    const std::string ok;
    const std::string tooMany =
        "This transcript exceeds the current category analysis limit of 256 chunks. No text was analyzed or omitted.";
    // An unset history means no record file, and unset chunks mean the real plan. An empty message
    // means that the start must succeed.
    struct Case {
        std::string label;
        JSValue request;
        std::optional<int> history;
        std::optional<std::size_t> chunks;
        std::string message;
    };
    // Both limits are tried on either side. With 99 saved attempts the new one is the hundredth
    // and is accepted, while 100 saved ones leave no room. A plan of 256 chunks starts, one of 257
    // is refused as a whole, and one of 0 counts as empty. A revision that is present but null is
    // an invalid identifier and does not stand for the original transcript.
    const std::vector<Case> cases{
        {"revision null",
         json(R"({"meetingId":")" + meetingId + R"(","transcriptRevisionId":null})"),
         {},
         {},
         service->copy().invalidIdentifier},
        {"extra member",
         json(R"({"meetingId":")" + meetingId + R"(","force":true})"),
         {},
         {},
         service->copy().invalidRequest},
        {"not an object", json("[]"), {}, {}, service->copy().invalidRequest},
        {"99 attempts accept one more", request(meetingId), 99, {}, ok},
        {"100 attempts", request(meetingId), 100, {}, service->copy().historyLimit},
        {"256 chunks", request(meetingId), {}, 256, ok},
        {"257 chunks", request(meetingId), {}, 257, tooMany},
        {"no chunk", request(meetingId), {}, 0, service->copy().empty()},
        // The library's own refusal is no analysis message.
        {"unknown revision",
         json(R"({"meetingId":")" + meetingId + R"(","transcriptRevisionId":")" + uuid(77) + "\"}"),
         {},
         {},
         service->copy().safeFailure},
    };
    for (const Case& c : cases) {
        // Clears what the case before it saved, so only the history placed here counts towards the
        // limit.
        fs::remove(side<Records>(meetingId));
        if (c.history) place<Records>(meetingId, history(*c.history));
        service->chunks = c.chunks;
        holdAnalysis();
        // The position in the vector gives each case an id of its own: uuid(60) for the first,
        // uuid(68) for the ninth. This works only while c refers to the element itself and not to
        // a copy.
        const std::string attempt = uuid(static_cast<int>(60 + (&c - cases.data())));
        EXPECT_EQ(serviceOutcome([&] { service->start(c.request, attempt, {}); }), c.message) << c.label;
        if (c.message.empty()) {
            // The held companion keeps the attempt in this state, so the check does not race with
            // a finished analysis.
            EXPECT_EQ(statusOf(attempt), "processing") << c.label;
            service->cancel(cancelRequest(meetingId, attempt));
            // The status is read right after cancel returns, so cancel must not answer before the
            // end of the attempt is saved.
            EXPECT_EQ(statusOf(attempt), "cancelled") << c.label;
        }
        // A refused start has to free the service too, or the next case would be answered with
        // busy.
        EXPECT_FALSE(service->busy()) << c.label;
    }
}

TEST_F(AttemptRunnerTest, OneAttemptPerServiceWhateverTheMeeting) {
    const std::string other = uuid(2);
    writeMeeting(other, {"Another meeting about hiring."});
    holdAnalysis();
    const JSValue state = service->start(request(meetingId), attemptId, {});
    EXPECT_EQ(*state["activeAttemptId"], JSValue(attemptId));
    // The refusal comes although the other meeting has no attempt of its own, so the limit belongs
    // to the service and not to the meeting.
    EXPECT_EQ(serviceOutcome([&] { service->start(request(other), uuid(51), {}); }), service->copy().busy);
    // The other meeting's state names no active attempt of its own.
    EXPECT_TRUE(service->get(other)["activeAttemptId"]->isNull());
    // A service of another feature or root is not affected.
    auto second = std::make_shared<ChunkedCategories>(
        context<Records>(std::make_shared<NativeMeetingCategoriesProvider>(environment)), deadlines);
    // This service has the same feature and the same root as the first and still starts, so being
    // busy is a state of the service object and is not shared through the files.
    second->start(request(other), uuid(51), {});
    second->cancel(cancelRequest(other, uuid(51)));
    service->cancel(cancelRequest(meetingId, attemptId));
    // The runs are listed in the order of their cancels, the second service's run first.
    EXPECT_EQ(endedSeen(), (std::vector<std::string>{uuid(51), attemptId}));
}

TEST_F(AttemptRunnerTest, ATopicsRunHoldsBackTopicStartsOnly) {
    const std::string other = uuid(2);
    writeMeeting(other, {"Another meeting about hiring."});
    // Only topics are held. Categories keep the script from SetUp and can finish while the topic
    // attempt is still running.
    companions.script("topics", R"("default":{"held":true})");
    auto topics = std::make_shared<MeetingTopicsService>(
        context<MeetingTopicsRecords>(std::make_shared<NativeMeetingTopicsProvider>(environment)), deadlines);
    topics->start(request(meetingId), attemptId, {});
    EXPECT_EQ(serviceOutcome([&] { topics->start(request(other), uuid(51), {}); }),
              "Another meeting is having its topics analyzed. Wait for it to finish or cancel it first.");
    // The categories service of the same meeting runs meanwhile.
    service->start(request(meetingId), uuid(52), {});
    // Blocks until the attempt has ended, so the status below is final.
    service->wait(meetingId, uuid(52));
    EXPECT_EQ(statusOf(uuid(52)), "completed");
    EXPECT_TRUE(topics->busy());
    topics->cancel(cancelRequest(meetingId, attemptId));
    EXPECT_FALSE(topics->busy());
}

TEST_F(AttemptRunnerTest, ACancelDuringTheTranscriptCheckFailsTheStart) {
    testing::Aside<JSValue> cancelled;
    onSource = [&] {
        onSource = nullptr;
        // The cancel answers once the run has ended, and the run cannot end before this hook
        // returns to start. It is therefore made aside, and its answer is collected after start
        // has failed.
        cancelled = testing::aside([&] { return service->cancel(cancelRequest(meetingId, attemptId)); });
        // Lets the transcript read go on only when the abort has arrived. Otherwise start could
        // pass its check first and succeed.
        ASSERT_TRUE(eventually([&] { return service->activeRun()->isAborted(); }));
    };
    EXPECT_EQ(serviceOutcome([&] { service->start(request(meetingId), attemptId, {}); }),
              "Category analysis was cancelled.");
    const JSValue state = cancelled.get();
    // The cancel itself succeeds: it answers with a state that has no active attempt, while start
    // is the call that fails.
    EXPECT_TRUE(state["activeAttemptId"]->isNull());
    // Nothing was saved before the check, so nothing was marked.
    EXPECT_FALSE(fs::exists(side<Records>(meetingId)));
    EXPECT_EQ(endedSeen(), std::vector<std::string>{attemptId});
}

TEST_F(AttemptRunnerTest, ADeadlinePassingDuringTheStartDoesNotStopIt) {
    onSource = [&] {
        onSource = nullptr;
        // 600000 ms is the 10-minute limit. The clock may be moved only after the deadline is
        // waiting on it, since a deadline armed later would not be reached by the same step.
        deadlines->waitForWaiter(std::chrono::milliseconds(600'000));
        passDeadline();
        ASSERT_TRUE(eventually([&] { return service->activeRun()->isTimedOut(); }));
    };
    // Unlike a cancel at the same point, a timeout lets start answer as usual with the attempt
    // active. The run then ends it as failed, with the text of the limit.
    EXPECT_EQ(*service->start(request(meetingId), attemptId, {})["activeAttemptId"], JSValue(attemptId));
    service->wait(meetingId, attemptId);
    const JSValue attempt = attemptOnDisk(attemptId);
    EXPECT_EQ(*attempt["status"], JSValue("failed"));
    EXPECT_EQ(
        *attempt["message"],
        JSValue("Category analysis reached its 10-minute limit before finishing. Your saved category is unchanged."));
}

TEST_F(AttemptRunnerTest, AFailedStartEndsItsRunOnceBeforeItsFailureIsAnswered) {
    // A full history makes start fail only after its run was registered, so that run has to be
    // ended, and exactly once.
    place<Records>(meetingId, history(100));
    EXPECT_EQ(serviceOutcome([&] { service->start(request(meetingId), attemptId, {}); }), service->copy().historyLimit);
    EXPECT_EQ(endedSeen(), std::vector<std::string>{attemptId});
    // A refusal before the run was registered ends nothing.
    EXPECT_EQ(serviceOutcome([&] { service->start(request("not-a-uuid"), uuid(52), {}); }),
              service->copy().invalidIdentifier);
    // Still the one entry from before, as the bad identifier was refused before there was a run to
    // end.
    EXPECT_EQ(endedSeen(), std::vector<std::string>{attemptId});
    // A plan failure after the run was registered keeps its own text.
    writeMeeting(meetingId, {});
    // Removes the 100 attempts, so that the history limit cannot answer in place of the plan. The
    // meeting now has no segments, which is what the plan refuses.
    fs::remove(side<Records>(meetingId));
    EXPECT_EQ(serviceOutcome([&] { service->start(request(meetingId), uuid(53), {}); }),
              service->copy().requiresCompleted());
    EXPECT_EQ(endedSeen().size(), 2u);
}

TEST_F(AttemptRunnerTest, CancelWaitAndRecovery) {
    // An older attempt left "processing" by a run that no longer exists.
    place<Records>(meetingId, history(1, "processing"));
    holdAnalysis();
    service->start(request(meetingId), attemptId, {});
    // The start has repaired the record: an attempt saved as processing that is not the active
    // run's becomes interrupted and gets a message.
    EXPECT_EQ(statusOf(uuid(1000)), "interrupted");
    EXPECT_EQ(*attemptOnDisk(uuid(1000))["message"], JSValue(service->copy().interrupted));
    EXPECT_EQ(statusOf(attemptId), "processing");
    // Gets recover too, and leave the active run's attempt alone.
    EXPECT_EQ(*service->get(request(meetingId))["activeAttemptId"], JSValue(attemptId));
    EXPECT_EQ(statusOf(attemptId), "processing");
    // A cancel has to name the running attempt. With another id it is refused, and the active
    // attempt goes on.
    EXPECT_EQ(serviceOutcome([&] { service->cancel(cancelRequest(meetingId, uuid(99))); }), service->copy().notRunning);
    const JSValue state = service->cancel(cancelRequest(meetingId, attemptId));
    EXPECT_TRUE(state["activeAttemptId"]->isNull());
    EXPECT_EQ(statusOf(attemptId), "cancelled");
    // An attempt that has ended: cancel refuses, wait answers at once.
    EXPECT_EQ(serviceOutcome([&] { service->cancel(cancelRequest(meetingId, attemptId)); }),
              service->copy().notRunning);
    // For an ended attempt wait gives the same state as get, so a late caller does not block.
    EXPECT_EQ(service->wait(meetingId, attemptId).compact(), service->get(meetingId).compact());
}

// Calls stop and patch directly with runs made here, which the service never started, to see how
// they treat the saved attempt.
TEST_F(AttemptRunnerTest, StopsOfTheRunsAttempt) {
    JSValue record = history(1, "processing");
    // Gives the saved attempt a message of its own, which shows later whether an empty message
    // overwrites it.
    record = withAt(record, {"attempts"},
                    JSValue(JSValue::Array{with((*record["attempts"]->array())[0], "message", JSValue("kept"))}));
    place<Records>(meetingId, record);
    AnalysisRun timedOut(meetingId, uuid(1000));
    timedOut.abort(true, false);
    // Completing an aborted run throws and writes nothing, so a result that arrives after the
    // abort cannot turn the attempt into a completed one.
    EXPECT_THROW(service->stop(timedOut, "completed", std::string("done"), {}, false), AnalysisAborted);
    EXPECT_EQ(statusOf(uuid(1000)), "processing");
    // Another status without requireActive is written; an empty message keeps the saved one.
    service->stop(timedOut, "failed", std::string(), {}, false);
    EXPECT_EQ(statusOf(uuid(1000)), "failed");
    EXPECT_EQ(*attemptOnDisk(uuid(1000))["message"], JSValue("kept"));
    // The attempt no longer runs: nothing is written and nothing fails.
    const JSValue before = onDisk<Records>(meetingId);
    // The attempt is already failed, so this later stop is ignored and the first ending stands.
    service->stop(timedOut, "cancelled", std::string("late"), {}, false);
    EXPECT_EQ(onDisk<Records>(meetingId).compact(), before.compact());
    // A patch of an attempt that is gone or has ended.
    AnalysisRun gone(meetingId, uuid(1001));
    // Where stop stays silent, patch refuses. An id missing from the record gives attemptGone, and
    // an attempt that is no longer processing gives attemptChanged.
    EXPECT_EQ(serviceOutcome([&] {
                  service->patch(gone, {{"message", JSValue("x")}}, false);
              }),
              service->copy().attemptGone);
    EXPECT_EQ(serviceOutcome([&] {
                  service->patch(timedOut, {{"message", JSValue("x")}}, false);
              }),
              service->copy().attemptChanged);
}

TEST_F(AttemptRunnerTest, ShutdownClosesForGoodWhileCloseKeepsTheServiceOpen) {
    holdAnalysis();
    service->start(request(meetingId), attemptId, {});
    // Ends the active attempt before it returns, as the two checks below show, and a new start is
    // accepted afterwards.
    service->close();
    EXPECT_EQ(statusOf(attemptId), "cancelled");
    EXPECT_FALSE(service->busy());
    service->start(request(meetingId), uuid(51), {});
    // Hands back the run that was active, and the test waits for its end itself.
    const auto run = service->shutdown();
    ASSERT_TRUE(run);
    run->waitUntilFinished();
    const std::string closing = service->copy().closing;
    // After shutdown even reading is refused, and wait is refused for the very attempt that was
    // just stopped.
    EXPECT_EQ(serviceOutcome([&] { service->get(request(meetingId)); }), closing);
    EXPECT_EQ(serviceOutcome([&] { service->start(request(meetingId), uuid(52), {}); }), closing);
    EXPECT_EQ(serviceOutcome([&] { service->cancel(cancelRequest(meetingId, uuid(51))); }), closing);
    EXPECT_EQ(serviceOutcome([&] { service->wait(meetingId, uuid(51)); }), closing);
    // A second shutdown is allowed and returns null, as there is no run left to wait for.
    EXPECT_EQ(service->shutdown(), nullptr);
}

TEST(AttemptRunnerReadiness, ValidationAndTheLatestRevision) {
    using Service = MeetingAnalysisService<Records>;
    // Has no modelVersion, and the first case accepts it, so that member may be absent here as
    // well as null.
    const JSValue valid = json(R"({"status":"available","providerId":"apple-foundation-models",)"
                               R"("processingLocation":"on-device","code":"available","message":"Ready."})");
    struct Case {
        std::string label;
        JSValue reply;
        bool accepted;
    };
    // Each case changes one member of the valid reply, and an empty optional takes the member
    // away. A message may have 1000 units but not 1001. A model version of 201 units and a code of
    // 101 are too long. The provider and the status must be known values.
    const std::vector<Case> cases{
        {"valid", valid, true},
        {"model version null", with(valid, "modelVersion", JSValue(nullptr)), true},
        {"model version number", with(valid, "modelVersion", JSValue(1)), false},
        {"model version of 201 units", with(valid, "modelVersion", JSValue(std::string(201, 'v'))), false},
        {"no message", with(valid, "message", std::nullopt), false},
        {"message of 1000 units", with(valid, "message", JSValue(std::string(1000, 'm'))), true},
        {"message of 1001 units", with(valid, "message", JSValue(std::string(1001, 'm'))), false},
        {"code of 101 units", with(valid, "code", JSValue(std::string(101, 'c'))), false},
        {"other provider", with(valid, "providerId", JSValue("other")), false},
        {"status busy", with(valid, "status", JSValue("busy")), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(serviceOutcome([&] { Service::validateReadiness(c.reply); }),
                  c.accepted ? "" : "Apple returned an invalid model readiness result.")
            << c.label;
    }
    // Wraps a list of revisions into an object like the one the library's detail gives, so a case
    // shows only the list.
    const auto latest = [](std::string_view revisions) {
        return Service::latestRevisionId(*json(R"({"transcriptRevisions":)" + std::string(revisions) + "}").object());
    };
    // The failed entry is skipped, and b wins over c because it comes first. The order of the list
    // decides, so the latest revision has to stand at the front.
    EXPECT_EQ(
        latest(R"([{"id":"a","status":"failed"},{"id":"b","status":"completed"},{"id":"c","status":"completed"}])"),
        "b");
    // The search stops at the first completed entry. That one has no id, so the answer is empty
    // and does not fall through to c.
    EXPECT_EQ(latest(R"([{"status":"completed"},{"id":"c","status":"completed"}])"), std::nullopt);
    // A meeting without a revision list has no latest revision, which is not an error.
    EXPECT_EQ(latest("{}"), std::nullopt);
}

}  // namespace analysis_service_tests
}  // namespace orvane
