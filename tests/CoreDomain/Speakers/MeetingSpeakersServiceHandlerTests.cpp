#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "SpeakersWire.hpp"
#include "support/BoundedWaits.hpp"
#include "support/CapturedLog.hpp"

namespace orvane::speakers_service_handler_tests {
namespace {

using namespace speakers_wire;

class SpeakersServiceWire : public SpeakersWire {
protected:
    std::string meetingRequest(const std::string& meetingId = kMeeting) const {
        return R"({"meetingId":")" + meetingId + "\"}";
    }
    // Starts a panel job that hands off and waits for its end; the attempt it
    // ended with. A client acts on the hand-off and the end as soon as it
    // reads them: by then the panel has let go of the exclusive lease, and at
    // the end of all.
    JSValue runPanelJob(std::size_t nth = 1) {
        {
            std::lock_guard guard(sentLock);
            workProbes.clear();
        }
        probeWork = true;
        const JSValue started = result("speakers.job.start", serviceParams(meetingRequest()));
        const auto ended = waitFor("speakers.ended", nth);
        probeWork = false;
        EXPECT_TRUE(ended);
        EXPECT_EQ(textAt(started, {"jobId"}), textAt(*ended, {"jobId"}));
        {
            std::lock_guard guard(sentLock);
            EXPECT_EQ(workProbes, (std::vector<std::pair<std::string, bool>>{{"speakers.handedOff", true},
                                                                             {"speakers.ended", true}}));
        }
        return ended ? *(*ended)["attempt"] : JSValue();
    }
};

TEST_F(SpeakersServiceWire, RequestChecks) {
    std::vector<std::string> names;
    for (const CoreMethod& method : service->methods()) names.push_back(method.name);
    EXPECT_EQ(names, (std::vector<std::string>{"speakers.state", "speakers.update", "speakers.assign",
                                               "speakers.job.start", "speakers.job.finish", "speakers.job.cancel"}));
    EXPECT_EQ(service->domain(), "speakers_service");

    const std::string invalid = errorOf(MeetingSpeakersService::invalidRequestMessage);
    const std::string identifier = errorOf(MeetingSpeakersService::invalidIdentifierMessage);
    const std::string generic = errorOf(MeetingSpeakersJob::couldNotFinishMessage);
    struct Case {
        const char* method;
        std::string params;
        std::string expected;
    } cases[] = {
        {"speakers.state", serviceParams(meetingRequest(), "library"), invalid},
        {"speakers.state", serviceParams("{}"), invalid},
        {"speakers.state", R"({"root":")" + root + R"(","request":{}})", invalid},
        {"speakers.state", serviceParams(R"({"meetingId":"x"})"), identifier},
        {"speakers.job.start", serviceParams(R"({"meetingId":")" + kMeeting + R"(","retryOf":"x"})"), identifier},
        {"speakers.job.start", serviceParams(R"({"meetingId":")" + kMeeting + R"(","cleanup":{}})"), invalid},
        {"speakers.job.finish", serviceParams(R"({"jobId":")" + uuid(90) + "\"}"),
         errorOf(SpeakerPanelJobs::inactiveMessage)},
        // The playback session "s1" is named with another cache folder: a playback error.
        {"speakers.state",
         R"({"root":")" + root + R"(","store":"s1","cacheDirectory":"/elsewhere","request":)" + meetingRequest() + "}",
         generic},
    };
    // The session exists with the fixture's cache folder first.
    EXPECT_EQ(textAt(result("speakers.state", serviceParams(meetingRequest())), {"state", "stale"}), "false");
    for (const Case& c : cases) EXPECT_EQ(error(c.method, c.params), c.expected) << c.method << " " << c.params;
    EXPECT_EQ(result("speakers.job.cancel", serviceParams(R"({"jobId":")" + uuid(90) + "\"}")).compact(), "{}");
    EXPECT_FALSE(work->state().busy);
}

TEST_F(SpeakersServiceWire, PanelJobToStateAndEdits) {
    scenario();
    const JSValue attempt = runPanelJob();
    EXPECT_EQ(textAt(attempt, {"status"}), "completed");
    const std::string jobId = textAt(*waitFor("speakers.ended"), {"jobId"});
    // The job's root is used even when the params name another.
    const fs::path elsewhere = fs::path(root).parent_path() / "elsewhere";
    fs::create_directories(elsewhere);
    const JSValue finished =
        result("speakers.job.finish",
               R"({"root":")" + elsewhere.string() + R"(","store":"s2","request":{"jobId":")" + jobId + "\"}}");
    const JSValue state = *finished["state"];
    ASSERT_NE(state["speakers"], nullptr) << finished.compact();
    // Two speakers in each of the two sources.
    std::vector<std::string> labels;
    for (const JSValue& speaker : *state["speakers"]->array()) labels.push_back(textAt(speaker, {"label"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"Speaker 1", "Speaker 2", "Speaker 3", "Speaker 4"}));
    EXPECT_FALSE(state["annotations"]->array()->empty());
    // The job ended without a republication: no notification.
    EXPECT_EQ(composition->refreshCount(), 1u);
    EXPECT_EQ(sentMethods(), (std::vector<std::string>{"speakers.handedOff", "speakers.ended"}));

    // A label edit on an attempt the published transcript does not show asks for no refresh.
    const std::string attemptId = textAt(attempt, {"id"});
    const std::string speakerId = textAt(state, {"speakers", "0", "id"});
    // Speaker ids hold separators that need escaping, so the requests are built as values.
    const std::string update = JSValue::obj({{"meetingId", JSValue(kMeeting)},
                                             {"attemptId", JSValue(attemptId)},
                                             {"speakerId", JSValue(speakerId)},
                                             {"label", JSValue("Ana")},
                                             {"expectedLabelVersion", JSValue(0)}})
                                   .compact();
    const JSValue edited = result("speakers.update", serviceParams(update));
    EXPECT_EQ(textAt(edited, {"state", "labelVersion"}), "1");
    EXPECT_EQ(textAt(edited, {"state", "speakers", "0", "label"}), "Ana");
    EXPECT_EQ(composition->refreshCount(), 1u);

    // A correction always asks; a failing refresh is logged and the edit still answers.
    {
        std::lock_guard guard(composition->lock);
        composition->fails = true;
    }
    const std::string sha = textAt(attempt, {"transcriptSha256"});
    const std::string assign = JSValue::obj({{"meetingId", JSValue(kMeeting)},
                                             {"transcriptSha256", JSValue(sha)},
                                             {"attemptId", JSValue(attemptId)},
                                             {"source", JSValue("microphone")},
                                             {"segmentId", JSValue("2")},
                                             {"speakerId", JSValue(speakerId)},
                                             {"expectedLabelVersion", JSValue(1)}})
                                   .compact();
    const JSValue corrected = result("speakers.assign", serviceParams(assign));
    EXPECT_NE(corrected["state"], nullptr) << corrected.compact();
    EXPECT_EQ(composition->refreshCount(), 2u);
    const auto failed = shell->waitForLog("speakers_publication_failed", std::chrono::seconds(5));
    ASSERT_TRUE(failed);
    EXPECT_EQ(testing::text((*failed)["level"] ? *(*failed)["level"] : JSONValue()), "\"warning\"");

    // After the next job, a republication is announced.
    {
        std::lock_guard guard(composition->lock);
        composition->fails = false;
        composition->republishes = true;
    }
    runPanelJob(2);
    const auto published = waitFor("library.transcriptPublished");
    ASSERT_TRUE(published);
    EXPECT_EQ(published->compact(), R"({"meetingId":")" + kMeeting + R"(","root":")" + root + "\"}");
    // The job before the last is no longer findable once the last has ended.
    const std::string lastJobId = textAt(*waitFor("speakers.ended", 2), {"jobId"});
    result("speakers.job.finish", serviceParams(R"({"jobId":")" + lastJobId + "\"}"));
    EXPECT_EQ(error("speakers.job.finish", serviceParams(R"({"jobId":")" + jobId + "\"}")),
              errorOf(SpeakerPanelJobs::inactiveMessage));
}

TEST_F(SpeakersServiceWire, FinishAnswersAtHandOffAndFailsForAJobEndedWithoutOne) {
    // A job failing after its hand-off: finish answers the state at once.
    scenario(R"(,"exit":4)");
    const JSValue attempt = runPanelJob();
    EXPECT_EQ(textAt(attempt, {"status"}), "failed");
    const std::string jobId = textAt(*waitFor("speakers.ended"), {"jobId"});
    EXPECT_EQ(textAt(result("speakers.job.finish", serviceParams(R"({"jobId":")" + jobId + "\"}")),
                     {"state", "attempts", "0", "status"}),
              "failed");
    // A job that ended before its hand-off, without an attempt: the generic sentence.
    speaker_meetings::writeTranscript(fs::path(root) / kMeeting, kMeeting, false);
    EXPECT_EQ(error("speakers.job.start", serviceParams(meetingRequest())),
              errorOf(MeetingSpeakersJob::notAnalyzableMessage));
    const auto ended = waitFor("speakers.ended", 2);
    ASSERT_TRUE(ended);
    EXPECT_EQ(error("speakers.job.finish", serviceParams(R"({"jobId":")" + textAt(*ended, {"jobId"}) + "\"}")),
              errorOf(MeetingSpeakersJob::couldNotFinishMessage));
}

TEST_F(SpeakersServiceWire, ShutdownEndsARunningPanelJobWithinItsWaits) {
    build(SpeakersHandler::Waits(),
          SpeakerPanelJobs::Waits{std::chrono::milliseconds(300), std::chrono::milliseconds(200)});
    scenario(R"(,"sleep":30,"ignoreTerm":true)");
    result("speakers.job.start", serviceParams(meetingRequest()));
    ASSERT_TRUE(waitFor("speakers.handedOff"));
    const auto began = std::chrono::steady_clock::now();
    service->shutdown();
    // Below the job's 30 s: a guard against waiting for it rather than for the short waits.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    EXPECT_FALSE(work->state().busy);
    EXPECT_EQ(error("speakers.job.start", serviceParams(meetingRequest())), errorOf(SpeakersHandler::closedMessage));
    // The speaker job still ends by itself.
    ASSERT_TRUE(waitFor("speakers.ended"));
}

TEST_F(SpeakersServiceWire, ShutdownWaitsForAnEndStillBeingAnnounced) {
    scenario();
    // The job's end is held in the republication, before "speakers.ended" goes out.
    std::promise<void> refreshing;
    std::promise<void> letGo;
    std::shared_future<void> held = letGo.get_future().share();
    composition->onRefresh = [&refreshing, held] {
        refreshing.set_value();
        EXPECT_TRUE(testing::heldUntil(held)) << "the test never let the republication go on";
    };
    result("speakers.job.start", serviceParams(meetingRequest()));
    ASSERT_TRUE(testing::readyWithin(refreshing.get_future(), "the job's end to reach the republication"));
    EXPECT_FALSE(handler->active());
    auto stopping = testing::aside([this] { handler->shutdown(); });
    EXPECT_EQ(stopping.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    letGo.set_value();
    ASSERT_TRUE(testing::readyWithin(stopping, "the shutdown to end once the republication went on"));
    stopping.get();
    EXPECT_EQ(sentMethods(), (std::vector<std::string>{"speakers.handedOff", "speakers.ended"}));
}

}  // namespace
}  // namespace orvane::speakers_service_handler_tests
