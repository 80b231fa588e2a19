#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Calendar/Assistant/Observers/NativeDesktopMeetingBackend.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/NativeDesktopDoubles.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"
#include "support/BoundedWaits.hpp"
#include "support/WaitUntil.hpp"

namespace orvane {
namespace native_desktop_backend_tests {

using namespace observer_fixtures;
using namespace std::chrono_literals;
using State = MeetingObservation::State;

const std::string requestId = "req_0123456789-abcdef";

// The reply the helper gives to `request`, with members changed by `change`.
std::string replyTo(const NativeDesktopSemanticRequest& request, std::int64_t observedAt,
                    const std::function<void(JSObject&)>& change = nullptr, std::string state = "joined",
                    std::string key = "zoom:123456") {
    std::string surface(rawValue(request.surface));
    JSValue reply =
        JSObject{{"schemaVersion", 1},
                 {"requestId", JSValue(request.requestId)},
                 {"profileId", JSValue(request.profileId)},
                 {"processId", request.target.processId},
                 {"processInstanceId", JSValue(request.target.processInstanceId)},
                 {"observation", nativeObservationJSON(surface, request.target.applicationId, state, observedAt, key)}};
    if (change) change(*reply.object());
    return reply.compact();
}

struct BackendTest : ::testing::Test {
    std::atomic<std::int64_t> clock{3'000'000};
    std::shared_ptr<ScriptedProcessAdapter> adapter = std::make_shared<ScriptedProcessAdapter>();
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
    std::vector<NativeMeetingValidation> validation{zoomRecord()};
    std::string nextRequestId = requestId;
    double timeout = 5;

    BackendTest() {
        transport->answer = [this](const NativeDesktopSemanticRequest& request) { return replyTo(request, clock); };
    }
    std::shared_ptr<NativeDesktopMeetingBackend> backend() {
        return std::make_shared<NativeDesktopMeetingBackend>(
            NativeDesktopMeetingSurface::zoomDesktop, adapter, transport, validation, [this] { return clock.load(); },
            [this] { return nextRequestId; }, timeout);
    }
};

TEST_F(BackendTest, NothingAdmittedCallsNoPort) {
    validation = NativeMeetingValidation::production();
    auto b = backend();
    EXPECT_FALSE(b->hasAccessibilityAccess());
    EXPECT_TRUE(b->resolveProcesses("us.zoom.xos").empty());
    EXPECT_FALSE(b->verifyProcess(zoomProcess(), "us.zoom.xos", "BJ4HAAB9B3"));
    EXPECT_EQ(failure([&] { b->observeProcess(zoomProcess(), NativeDesktopMeetingSurface::zoomDesktop); }),
              "Native semantic observation is not admitted.");
    EXPECT_EQ(adapter->calls, 0);
    EXPECT_EQ(transport->calls, 0);
}

TEST_F(BackendTest, RefusesWhatDoesNotMatchItsApplication) {
    auto b = backend();
    EXPECT_TRUE(b->resolveProcesses("com.microsoft.teams2").empty());
    EXPECT_FALSE(b->verifyProcess(zoomProcess(), "us.zoom.xos", "UBF8T346G9"));
    EXPECT_FALSE(b->verifyProcess(zoomProcess("a b"), "us.zoom.xos", "BJ4HAAB9B3"));
    EXPECT_EQ(adapter->calls, 0);
    EXPECT_TRUE(b->hasAccessibilityAccess());
    EXPECT_EQ(b->resolveProcesses("us.zoom.xos").size(), 1u);
    EXPECT_TRUE(b->verifyProcess(zoomProcess(), "us.zoom.xos", "BJ4HAAB9B3"));
    EXPECT_EQ(adapter->calls, 3);
    EXPECT_EQ(failure([&] { b->observeProcess(zoomProcess(), NativeDesktopMeetingSurface::teamsDesktop); }),
              "Native semantic observation is not admitted.");
    validation.push_back(zoomRecord());
    EXPECT_EQ(failure([&] { backend()->observeProcess(zoomProcess(), NativeDesktopMeetingSurface::zoomDesktop); }),
              "Native semantic observation is not admitted.");
    EXPECT_EQ(transport->calls, 0);
}

TEST_F(BackendTest, RequestsNeedAWellFormedIdAndClock) {
    for (std::string id : {std::string(15, 'a'), std::string("abcdefghijklmno="), std::string(129, 'a'),
                           std::string("abcdefghijklmno.")}) {
        nextRequestId = id;
        EXPECT_EQ(failure([&] { backend()->observeProcess(zoomProcess(), NativeDesktopMeetingSurface::zoomDesktop); }),
                  "Native semantic request could not be prepared.")
            << id;
    }
    nextRequestId = std::string(16, 'a');
    clock = -1;
    EXPECT_EQ(failure([&] { backend()->observeProcess(zoomProcess(), NativeDesktopMeetingSurface::zoomDesktop); }),
              "Native semantic request could not be prepared.");
    EXPECT_EQ(transport->calls, 0);
    clock = 3'000'000;
    auto reply = backend()->observeProcess(zoomProcess(), NativeDesktopMeetingSurface::zoomDesktop);
    EXPECT_EQ(
        reply.compact(),
        JSValue(JSObject{{"schemaVersion", 1},
                         {"processId", 321},
                         {"processInstanceId", "zoom.1:a_b-c"},
                         {"observation",
                          *JSValue::parse(replyTo(transport->requests.at(0), clock)).object()->get("observation")}})
            .compact());
}

TEST_F(BackendTest, RequestJSONKeepsItsOrder) {
    NativeDesktopSemanticRequest request{requestId, "zoom.semantic-v1", zoomProcess(),
                                         NativeDesktopMeetingSurface::zoomDesktop, 42};
    EXPECT_EQ(request.json().compact(),
              R"({"schemaVersion":1,"command":"observe-semantic-call","requestId":"req_0123456789-abcdef",)"
              R"("profileId":"zoom.semantic-v1","target":{"processId":321,"processInstanceId":"zoom.1:a_b-c",)"
              R"("applicationId":"us.zoom.xos","version":"6.1.0+12","surface":"zoom-desktop"},"requestedAtMs":42})");
}

TEST_F(BackendTest, OneHelperCallAtATimeEvenAfterATimeOut) {
    timeout = 0.2;
    auto b = backend();
    transport->hold = true;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure([&] { b->observeProcess(zoomProcess(), NativeDesktopMeetingSurface::zoomDesktop); }),
              "Native semantic observation timed out.");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 190ms);
    EXPECT_EQ(failure([&] { b->observeProcess(zoomProcess(), NativeDesktopMeetingSurface::zoomDesktop); }),
              "Native semantic helper invocation is still pending.");
    ASSERT_TRUE(testing::waitUntil([&] { return transport->sawCancel.load(); }));
    transport->release();
    ASSERT_TRUE(testing::cameWithin([&] { return transport->returned > 0; }, "the released helper call to return"));
    std::this_thread::sleep_for(20ms);
    timeout = 5;
    EXPECT_EQ(failure([&] { b->observeProcess(zoomProcess(), NativeDesktopMeetingSurface::zoomDesktop); }), "");
    EXPECT_EQ(transport->calls, 2);
}

TEST_F(BackendTest, TransportErrorsPassThroughAndFreeTheHelper) {
    auto b = backend();
    transport->answer = [](const NativeDesktopSemanticRequest&) -> std::string { throw std::runtime_error("helper"); };
    EXPECT_THROW(b->observeProcess(zoomProcess(), NativeDesktopMeetingSurface::zoomDesktop), std::runtime_error);
    transport->answer = [this](const NativeDesktopSemanticRequest& request) { return replyTo(request, clock); };
    EXPECT_EQ(failure([&] { b->observeProcess(zoomProcess(), NativeDesktopMeetingSurface::zoomDesktop); }), "");
}

TEST(NativeDesktopReplyTest, ParseReplyRules) {
    const std::int64_t requested = 1'000'000, completed = 1'000'500;
    NativeDesktopSemanticRequest zoom{requestId, "zoom.semantic-v1", zoomProcess(),
                                      NativeDesktopMeetingSurface::zoomDesktop, requested};
    NativeMeetingProcess teamsProcess{77, "teams-1", "com.microsoft.teams2", "25.1"};
    NativeDesktopSemanticRequest teams{requestId, "teams.semantic", teamsProcess,
                                       NativeDesktopMeetingSurface::teamsDesktop, requested};
    auto set = [](const char* key, JSValue value) { return [key, value](JSObject& reply) { reply.set(key, value); }; };
    std::string padded = replyTo(zoom, requested);
    padded += std::string(16385 - padded.size(), ' ');
    std::string fitting = replyTo(zoom, requested);
    fitting += std::string(16384 - fitting.size(), ' ');
    struct Case {
        const char* name;
        const NativeDesktopSemanticRequest& request;
        std::string bytes;
        std::int64_t completedAt;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"well formed", zoom, replyTo(zoom, requested + 10), completed, true},
        {"observed at the request", zoom, replyTo(zoom, requested), completed, true},
        {"observed 1 ms before the request", zoom, replyTo(zoom, requested - 1), completed, false},
        {"observed after completion", zoom, replyTo(zoom, completed + 1), completed, false},
        {"completed before the request", zoom, replyTo(zoom, requested), requested - 1, false},
        {"15,001 ms old at completion", zoom, replyTo(zoom, requested), requested + 15001, false},
        {"16,384 bytes", zoom, fitting, completed, true},
        {"16,385 bytes", zoom, padded, completed, false},
        {"empty", zoom, "", completed, false},
        {"not UTF-8", zoom, replyTo(zoom, requested, set("profileId", "x")).replace(1, 1, "\xff"), completed, false},
        {"not JSON", zoom, "{", completed, false},
        {"seventh member", zoom, replyTo(zoom, requested, set("extra", 1)), completed, false},
        {"request id one character off", zoom, replyTo(zoom, requested, set("requestId", "req_0123456789-abcdeF")),
         completed, false},
        {"other profile", zoom, replyTo(zoom, requested, set("profileId", "zoom.semantic-v2")), completed, false},
        {"other process id", zoom, replyTo(zoom, requested, set("processId", 322)), completed, false},
        {"schema version 2", zoom, replyTo(zoom, requested, set("schemaVersion", 2)), completed, false},
        {"unknown state", zoom, replyTo(zoom, requested, nullptr, "unknown"), completed, false},
        {"idle", zoom, replyTo(zoom, requested, nullptr, "idle"), completed, true},
        {"zoom key from a teams helper", teams, replyTo(teams, requested), completed, false},
        {"teams key from a teams helper", teams, replyTo(teams, requested, nullptr, "joined", "teams:meeting:123456"),
         completed, true},
    };
    for (const auto& c : cases) {
        auto parsed = NativeDesktopMeetingBackend::parseReply(c.bytes, c.request, c.completedAt);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.name;
    }
}

TEST(NativeDesktopReplyTest, RandomRequestIdsAreUrlSafeAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string id = NativeDesktopMeetingBackend::randomRequestId();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST_F(BackendTest, FactoryWiresBothPortsOrNothing) {
    auto without = NativeDesktopMeetingBackend::observer(NativeDesktopMeetingSurface::zoomDesktop, adapter, nullptr,
                                                         validation, [this] { return clock.load(); });
    auto seen = without->observe();
    EXPECT_EQ(seen.state, State::unavailable);
    EXPECT_EQ(adapter->calls, 0);
    EXPECT_GT(seen.observedAtMs, 1'600'000'000'000);  // the wall clock, not the one given

    auto wired = NativeDesktopMeetingBackend::observer(NativeDesktopMeetingSurface::zoomDesktop, adapter, transport,
                                                       validation, [this] { return clock.load(); });
    seen = wired->observe();
    EXPECT_EQ(seen.state, State::joined);
    EXPECT_EQ(seen.meetingKey, "zoom:123456");
    ASSERT_EQ(transport->requests.size(), 1u);
    EXPECT_EQ(transport->requests[0].requestId.size(), 32u);
    EXPECT_EQ(transport->requests[0].profileId, "zoom.semantic-v1");
    EXPECT_EQ(transport->requests[0].requestedAtMs, clock);
}

}  // namespace native_desktop_backend_tests
}  // namespace orvane
