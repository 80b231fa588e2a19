#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AnalysisServiceFixtures.hpp"
#include "CoreDomain/AnalysisServices/MeetingAnalysisServicesHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "support/CoreShell.hpp"
#include "support/HeapBytes.hpp"

namespace orvane {
namespace analysis_services_handler_tests {

using namespace analysis_fixtures;
using testing::CoreShell;
using Records = MeetingCategoriesRecords;

const AnalysisPlatform kLinux{false, std::nullopt, true};

std::string errorOf(std::string_view message) { return R"({"code":-32000,"message":")" + std::string(message) + "\"}"; }

// The text after "result": or "error": in a reply frame.
std::string replyMember(const std::string& frame, std::string_view key) {
    const std::string marker = "\"" + std::string(key) + "\":";
    const std::size_t start = frame.find(marker);
    if (start == std::string::npos || frame.back() != '}') return "(" + frame + ")";
    return frame.substr(start + marker.size(), frame.size() - 1 - start - marker.size());
}

// Composition as analysis sees it: records every refresh and answers as told.
class RecordingComposition final : public AnalysisCompositionPort {
public:
    std::atomic<bool> republishes{false};
    std::atomic<int> refreshes{0};
    bool refreshCurrentTranscript(const std::string&, const std::string&, const std::string&,
                                  const std::optional<std::string>&) override {
        ++refreshes;
        return republishes.load();
    }
};

// The handler over a real library and the analysis double, served by an
// in-process core; its notifications are recorded as they are sent.
class AnalysisServicesWire : public AnalysisServiceTest {
protected:
    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    CoreOutput notifications{-1};
    std::optional<CoreOutput::Cancel> stopRecording;
    std::vector<std::string> sent;
    std::shared_ptr<MeetingAnalysisServicesHandler> handler;
    std::shared_ptr<RecordingComposition> composition = std::make_shared<RecordingComposition>();
    std::unique_ptr<CoreShell> shell;
    int id = 0;
    const std::string attemptId = uuid(50);

    void SetUp() override {
        AnalysisServiceTest::SetUp();
        writeMeeting(meetingId, {"Hello there, we planned the budget."});
        stopRecording = notifications.observe([this](const CoreNotification& notification) {
            std::lock_guard guard(eventsLock);
            sent.push_back(notification.method + " " + testing::text(notification.params));
        });
        build(environment, std::chrono::seconds(15));
    }
    void TearDown() override {
        shell.reset();
        handler.reset();
    }

    void build(AnalysisEnvironment chosen, std::chrono::steady_clock::duration shutdownWait) {
        shell.reset();
        auto fileSystem = std::shared_ptr<const CoreDirectoryFileSystem>(&files, [](const CoreDirectoryFileSystem*) {});
        const auto now = [this] { return clock.load(); };
        auto revisionsHandler =
            std::make_shared<TranscriptRevisionsHandler>(fileSystem, now, [this] { return uuid(nextId++); });
        auto libraryHandler = std::make_shared<MeetingLibraryHandler>(fileSystem, revisionsHandler, now, "/home/ana",
                                                                      [this] { return uuid(nextId++); });
        auto records = std::make_shared<MeetingAnalysisRecordsHandler>(fileSystem, libraryHandler);
        chosen.nowMs = now;
        chosen.makeID = [this] { return uuid(nextId++); };
        handler = std::make_shared<MeetingAnalysisServicesHandler>(chosen, libraryHandler, records, composition,
                                                                   notifications, work, shutdownWait);
        shell = CoreShell::inProcess({handler, records, libraryHandler});
        ASSERT_TRUE(shell->frameText().has_value());
    }

    std::string call(std::string_view method, const std::string& params) {
        shell->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + std::string(method) + "\"" +
                    (params.empty() ? "" : R"(,"params":)" + params) + "}");
        return shell->frameText().value_or("no frame");
    }
    std::string result(std::string_view method, const std::string& params) {
        return replyMember(call(method, params), "result");
    }
    std::string error(std::string_view method, const std::string& params) {
        return replyMember(call(method, params), "error");
    }
    std::string start(const std::string& attempt, const std::string& extra = "",
                      const std::string& feature = "categories") {
        return call(feature + ".start", R"({"root":")" + root + R"(","attemptId":")" + attempt +
                                            R"(","request":{"meetingId":")" + meetingId + "\"}" + extra + "}");
    }
    std::string cancel(const std::string& attempt) {
        return call("categories.cancel", R"({"root":")" + root + R"(","request":{"meetingId":")" + meetingId +
                                             R"(","attemptId":")" + attempt + "\"}}");
    }
    std::string endedOf(const std::string& attempt) const {
        return R"(categories.ended {"attemptId":")" + attempt + R"(","meetingId":")" + meetingId + R"(","root":")" +
               root + "\"}";
    }
    std::vector<std::string> sentSoFar() {
        std::lock_guard guard(eventsLock);
        return sent;
    }
    void holdAnalysis() { companions.script("categories", R"("calls":[{},{"held":true}])"); }
};

TEST_F(AnalysisServicesWire, MethodsAndReadiness) {
    std::vector<std::string> names;
    for (const CoreMethod& method : handler->methods()) names.push_back(method.name);
    std::vector<std::string> expected;
    for (const char* feature : {"categories", "topics", "chapters"}) {
        for (const char* operation : {".readiness", ".get", ".start", ".cancel", ".edit", ".close"}) {
            expected.push_back(std::string(feature) + operation);
        }
    }
    EXPECT_EQ(names, expected);
    EXPECT_EQ(handler->domain(), "analysis_services");
    const std::string invalid = errorOf(AnalysisServiceCopy::categories().invalidRequest);
    EXPECT_EQ(error("categories.readiness", R"({"root":")" + root + "\"}"), invalid);
    EXPECT_EQ(error("categories.readiness", "[]"), invalid);
    // A null params member is refused by the protocol layer before any handler.
    for (const std::string params : {"", "{}"}) {
        EXPECT_EQ(*json(result("categories.readiness", params))["status"], JSValue("available")) << params;
    }
    // Without a companion stand-in this machine is no supported one.
    build(companions.environment(kLinux), std::chrono::seconds(15));
    const JSValue unsupported = json(result("categories.readiness", ""));
    EXPECT_EQ(unsupported.object()->keys(),
              (std::vector<std::string>{"status", "code", "message", "providerId", "processingLocation"}));
    EXPECT_EQ(*unsupported["code"], JSValue("unsupported_os"));
}

TEST_F(AnalysisServicesWire, TopicsAndChaptersOverTheWire) {
    EXPECT_EQ(error("topics.readiness", R"({"root":")" + root + "\"}"), errorOf("Invalid meeting topic request."));
    build(companions.environment(kLinux), std::chrono::seconds(15));
    EXPECT_EQ(result("topics.readiness", ""),
              R"({"status":"unavailable","code":"unsupported_os","message":"Apple meeting topics require macOS 26 or )"
              R"(newer. Recording and briefs remain available.","providerId":"apple-foundation-models",)"
              R"("processingLocation":"on-device"})");
    build(environment, std::chrono::seconds(15));
    EXPECT_EQ(*json(result("topics.readiness", "{}"))["status"], JSValue("available"));
    companions.script("topics", "");
    companions.script("chapters", "");
    EXPECT_EQ(replyMember(start(attemptId, R"(,"analysisVersion":"meeting-chapters-v2")", "topics"), "error"),
              errorOf("Invalid meeting topic request."));
    // A recording in progress does not hold a topics start back.
    auto recording = work->acquire(AudioWork::Kind::recording);
    const JSValue started = json(replyMember(start(attemptId, "", "topics"), "result"));
    EXPECT_EQ(*(*started["state"])["activeAttemptId"], JSValue(attemptId));
    handler->services(root)->topics->wait(meetingId, attemptId);
    recording.release();
    // The run's final write asked composition to republish; it did not, so nothing was announced.
    EXPECT_GE(composition->refreshes.load(), 1);
    const std::string topicsEnded = R"(topics.ended {"attemptId":")" + attemptId + R"(","meetingId":")" + meetingId +
                                    R"(","root":")" + root + "\"}";
    EXPECT_EQ(sentSoFar(), std::vector<std::string>{topicsEnded});

    composition->republishes = true;
    const JSValue chapters =
        json(replyMember(start(uuid(51), R"(,"analysisVersion":"meeting-chapters-v1")", "chapters"), "result"));
    EXPECT_EQ(*(*chapters["state"])["attempts"]->array()->back()["analysisVersion"], JSValue("meeting-chapters-v1"));
    handler->services(root)->chapters->wait(meetingId, uuid(51));
    const std::vector<std::string> sent = sentSoFar();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], R"(library.transcriptPublished {"meetingId":")" + meetingId + R"(","root":")" + root + "\"}");
    EXPECT_EQ(sent[2].rfind("chapters.ended ", 0), 0u);
    EXPECT_FALSE(work->busy());
}

TEST_F(AnalysisServicesWire, ParamChecksComeBeforeAnyRootOrLease) {
    const std::string invalid = errorOf(AnalysisServiceCopy::categories().invalidRequest);
    const std::string absolute = errorOf(MeetingAnalysisServicesHandler::absoluteRootMessage);
    const std::string request = R"("request":{"meetingId":")" + meetingId + "\"}";
    struct Case {
        std::string label;
        std::string method;
        std::string params;
        std::string error;
    };
    const std::vector<Case> cases{
        {"relative root", "categories.get", R"({"root":"library",)" + request + "}", absolute},
        {"no root", "categories.get", "{" + request + "}", invalid},
        {"upper-case attempt before the root", "categories.start",
         R"({"root":"library","attemptId":")" + uuid(50).substr(0, 35) + "A\"," + request + "}", invalid},
        {"attempt not a uuid", "categories.start", R"({"root":")" + root + R"(","attemptId":"x",)" + request + "}",
         invalid},
        {"version on a category start", "categories.start",
         R"({"root":")" + root + R"(","attemptId":")" + attemptId + R"(","analysisVersion":"meeting-chapters-v2",)" +
             request + "}",
         invalid},
        {"unknown version", "categories.start",
         R"({"root":")" + root + R"(","attemptId":")" + attemptId + R"(","analysisVersion":"v9",)" + request + "}",
         invalid},
        {"close without a root", "categories.close", "{}", invalid},
    };
    for (const Case& c : cases) EXPECT_EQ(error(c.method, c.params), c.error) << c.label;
    EXPECT_FALSE(work->busy());
    EXPECT_FALSE(fs::exists(side<Records>(meetingId)));
}

TEST_F(AnalysisServicesWire, LeasesFollowTheRunsTheyWereTakenFor) {
    holdAnalysis();
    EXPECT_EQ(replyMember(start(attemptId), "result").substr(0, 9), R"({"state":)");
    EXPECT_TRUE(work->busy());
    // Refused by the busy service after its lease was granted: that lease is let go.
    EXPECT_EQ(replyMember(start(uuid(51)), "error"), errorOf(AnalysisServiceCopy::categories().busy));
    // A start naming the running attempt fails before any lease is taken.
    EXPECT_EQ(replyMember(start(attemptId), "error"), errorOf(AnalysisServiceCopy::categories().invalidRequest));
    EXPECT_TRUE(work->busy());
    EXPECT_EQ(replyMember(cancel(attemptId), "result").substr(0, 9), R"({"state":)");
    EXPECT_EQ(sentSoFar(), (std::vector<std::string>{endedOf(attemptId)}));
    // Only the first run's lease was held, and it is gone with the run.
    EXPECT_FALSE(work->busy());
    auto library = work->acquire(AudioWork::Kind::library);
    EXPECT_EQ(replyMember(start(uuid(52)), "error"), errorOf(AudioWork::libraryChanging));
    library.release();
    // A recording in progress does not hold a start back.
    auto recording = work->acquire(AudioWork::Kind::recording);
    companions.script("categories", "");
    EXPECT_EQ(replyMember(start(uuid(53)), "result").substr(0, 9), R"({"state":)");
    handler->services(root)->categories->wait(meetingId, uuid(53));
    recording.release();
    EXPECT_FALSE(work->busy());
}

// Every root a call named used to keep its services for good, also roots
// that do not exist; sets nothing uses are let go now, and a running
// attempt keeps the set it runs in, so it can still be cancelled.
TEST_F(AnalysisServicesWire, ServicesOfManyRootsAreLetGoOnceUnused) {
    holdAnalysis();
    EXPECT_EQ(replyMember(start(attemptId), "result").substr(0, 9), R"({"state":)");
    const std::size_t before = test::liveHeapBytes();
    for (int n = 0; n < 1000; ++n) {
        const std::string elsewhere = "/nowhere/" + std::string(4000, 'r') + std::to_string(n);
        call("categories.get", R"({"root":")" + elsewhere + R"(","request":{"meetingId":")" + meetingId + "\"}}");
    }
    const std::size_t after = test::liveHeapBytes();
    // Kept, the sets of those roots would hold over 12 MB.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{3} << 20);
    EXPECT_EQ(replyMember(cancel(attemptId), "result").substr(0, 9), R"({"state":)");
    EXPECT_EQ(sentSoFar(), (std::vector<std::string>{endedOf(attemptId)}));
    EXPECT_FALSE(work->busy());
}

TEST_F(AnalysisServicesWire, CloseWaitsForTheRunAndItsAnnouncement) {
    EXPECT_EQ(result("categories.close", R"({"root":"/nowhere/library"})"), "{}");
    EXPECT_FALSE(fs::exists("/nowhere"));
    holdAnalysis();
    start(attemptId);
    EXPECT_EQ(result("categories.close", R"({"root":")" + root + "\"}"), "{}");
    EXPECT_EQ(sentSoFar(), (std::vector<std::string>{endedOf(attemptId)}));
    // The service stays open.
    companions.script("categories", "");
    EXPECT_EQ(replyMember(start(uuid(51)), "result").substr(0, 9), R"({"state":)");
    handler->services(root)->categories->wait(meetingId, uuid(51));
    EXPECT_EQ(result("categories.close", R"({"root":")" + root + "\"}"), "{}");
    // Runs started in process are announced too, and hold no lease.
    const auto services = handler->services(root);
    services->categories->start(json(R"({"meetingId":")" + meetingId + "\"}"), uuid(52), {});
    services->categories->wait(meetingId, uuid(52));
    EXPECT_EQ(sentSoFar(), (std::vector<std::string>{endedOf(attemptId), endedOf(uuid(51)), endedOf(uuid(52))}));
}

TEST_F(AnalysisServicesWire, DiagnosticsAreWarningsUnderTheirEventName) {
    companions.script("categories", R"("calls":[{},{"status":"failed","code":"generation_refusal"}])");
    start(attemptId);
    const auto line = shell->waitForLog("category_analysis_failed");
    ASSERT_TRUE(line.has_value());
    const JSValue logged = json(testing::text(*line));
    EXPECT_EQ(*logged["level"], JSValue("warning"));
    EXPECT_EQ(*logged["attemptId"], JSValue(attemptId));
    EXPECT_EQ(*logged["chunkNumber"], JSValue(1));
    handler->services(root)->categories->wait(meetingId, attemptId);
}

TEST_F(AnalysisServicesWire, ShutdownWaitsUpToTheSharedLimit) {
    build(environment, std::chrono::milliseconds(200));
    // The double outlives its terminate signal for the provider's grace time.
    // Its pause after the log: a double that ignored the signal only after
    // logging the call would die at the signal sent on seeing it.
    companions.script("categories", R"("calls":[{},{"pauseAfterLogMs":2000,"sleepMs":120000,"ignoreTerm":true}])");
    start(attemptId);
    ASSERT_TRUE(eventually([&] { return calls() > 1; }));
    // Outlives the shutdown's wait; its end is the last thing sent.
    const std::shared_ptr<AnalysisRun> run = handler->services(root)->categories->activeRun();
    ASSERT_NE(run, nullptr);
    const auto begun = std::chrono::steady_clock::now();
    handler->shutdown();
    // Back before the run's end, which the grace holds a second after its terminate signal; the bound guards
    // against a hang only.
    EXPECT_FALSE(run->isFinished()) << "the shutdown waited for the run";
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
    EXPECT_EQ(error("categories.get", R"({"root":"/elsewhere","request":{"meetingId":")" + meetingId + "\"}}"),
              errorOf(MeetingAnalysisServicesHandler::closingMessage));
    EXPECT_EQ(error("categories.get", R"({"root":")" + root + R"(","request":{"meetingId":")" + meetingId + "\"}}"),
              errorOf(AnalysisServiceCopy::categories().closing));
    ASSERT_TRUE(eventually([&] { return sentSoFar().size() == 1; }));
    EXPECT_FALSE(work->busy());
    // Observers hear a notification before it is written: the run's thread
    // may still be writing to the fixture's output.
    run->waitUntilFinished();
}

}  // namespace analysis_services_handler_tests
}  // namespace orvane
