#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Calendar/Assistant/Observers/ChromeNativeMessageDecoder.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ChromeNativeMessaging.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeRelay.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ObserverFixtures.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ScriptedRelayChild.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"
#include "support/WaitUntil.hpp"

namespace orvane {
namespace meet_chrome_relay_tests {

using namespace observer_fixtures;
using namespace std::chrono_literals;
using State = MeetingObservation::State;

const std::string challenge = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string relaySession = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";

JSValue ready(std::string answer = challenge) {
    return JSObject{{"schemaVersion", 1},
                    {"type", "ready"},
                    {"challenge", JSValue(answer)},
                    {"relaySessionId", JSValue(relaySession)}};
}

JSValue observation(std::int64_t sequence, int document, std::int64_t documentSequence, std::int64_t at,
                    const VerifiedChromeNativeSession& from = session(), const std::string& state = "joined") {
    return JSObject{{"schemaVersion", 1},
                    {"relaySessionId", JSValue(relaySession)},
                    {"sequence", sequence},
                    {"type", "observation"},
                    {"session", sessionJSON(from)},
                    {"envelope", envelopeJSON(document, documentSequence, observationJSON(state, at))}};
}

JSValue disconnect(std::int64_t sequence, std::int64_t processId) {
    return JSObject{{"schemaVersion", 1},
                    {"relaySessionId", JSValue(relaySession)},
                    {"sequence", sequence},
                    {"type", "disconnect"},
                    {"processId", processId}};
}

std::string frame(const JSValue& value) {
    std::string payload = value.compact();
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    return bytes + payload;
}

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds within = testing::generousWait) {
    auto until = std::chrono::steady_clock::now() + within;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct RelayTest : ::testing::Test {
    std::atomic<std::int64_t> clock{1'000'000};
    std::atomic<bool> authentic{true};
    std::shared_ptr<ScriptedRelayChild> child = std::make_shared<ScriptedRelayChild>();
    std::shared_ptr<MeetChromeRelay> relay;

    void startRelay(double readiness = 10, double shutdown = 10, std::string ownChallenge = challenge) {
        relay = MeetChromeRelay::start(
            child, ownChallenge, {client()}, [this] { return clock.load(); }, readiness, shutdown,
            [this] { return authentic.load(); });
    }
    void startReady() {
        startRelay();
        child->send(frame(ready()));
        ASSERT_TRUE(relay->isReady());
    }
    void send(const JSValue& value) { child->send(frame(value)); }
};

TEST_F(RelayTest, SendsHelloWithItsChallengeAndBecomesReady) {
    startRelay();
    ChromeNativeMessageDecoder decoder(16384);
    auto hello = decoder.push(child->written());
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0].compact(), R"({"schemaVersion":1,"type":"hello","challenge":")" + challenge + R"("})");
    EXPECT_FALSE(relay->isReady());
    // Ready may arrive split anywhere.
    std::string bytes = frame(ready());
    child->send(bytes.substr(0, 3));
    child->send(bytes.substr(3));
    EXPECT_TRUE(relay->isReady());
    relay->waitReady();
    send(observation(1, 1, 1, clock));
    EXPECT_EQ(relay->observe().state, State::joined);
    EXPECT_EQ(child->inputCloses, 0);
}

TEST_F(RelayTest, RefusedOpeningsFailTheRelay) {
    std::string upper = challenge;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    std::string digit = challenge;
    digit[10] = digit[10] == '0' ? '1' : '0';
    auto fifth = ready();
    fifth.object()->set("extra", JSValue(1));
    auto wrongSession = ready();
    wrongSession.object()->set("relaySessionId", JSValue("0f1e2d3c-4b5a-9978-8a6b-5c4d3e2f1a0b"));
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
    };
    const std::vector<Case> cases{
        {"challenge in capitals", {frame(ready(upper))}},
        {"challenge with a digit changed", {frame(ready(digit))}},
        {"fifth key", {frame(fifth)}},
        {"session id not a UUID", {frame(wrongSession)}},
        {"observation before ready", {frame(observation(1, 1, 1, 1'000'000))}},
        {"garbage", {std::string("\x05\x00\x00\x00{{{{{", 9)}},
        {"oversized frame", {std::string("\x01\x40\x00\x00", 4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        child = std::make_shared<ScriptedRelayChild>();
        startRelay();
        for (const auto& chunk : c.chunks) child->send(chunk);
        EXPECT_FALSE(relay->isReady());
        EXPECT_EQ(child->inputCloses, 1);
        try {
            relay->waitReady();
            ADD_FAILURE() << "ready";
        } catch (const CalendarError& error) {
            EXPECT_EQ(error.message(), "Meet detection is unavailable. Native bridge validation failed.");
        }
    }
}

TEST_F(RelayTest, AMalformedChallengeOrAFailedHelloNeverStarts) {
    startRelay(10, 10, challenge.substr(1) + "A");
    EXPECT_TRUE(relay->isClosed());
    EXPECT_EQ(child->written(), "");
    child = std::make_shared<ScriptedRelayChild>();
    child->failWrites = true;
    startRelay();
    EXPECT_TRUE(relay->isClosed());
    child = std::make_shared<ScriptedRelayChild>();
    authentic = false;
    startRelay();
    EXPECT_TRUE(relay->isClosed());
    EXPECT_EQ(child->written(), "");
    // A verifier that throws refuses.
    child = std::make_shared<ScriptedRelayChild>();
    relay = MeetChromeRelay::start(
        child, challenge, {client()}, [this] { return clock.load(); }, 10, 10,
        []() -> bool { throw std::runtime_error("verifier"); });
    EXPECT_TRUE(relay->isClosed());
    EXPECT_EQ(child->written(), "");
}

TEST_F(RelayTest, SequencesCountBothKindsAndAnyBreakFailsTheRelay) {
    struct Case {
        const char* name;
        std::vector<JSValue> messages;
        bool staysReady;
    };
    const std::int64_t now = clock;
    const std::vector<Case> cases{
        {"1 then 2", {observation(1, 1, 1, now), disconnect(2, 99)}, true},
        {"first is 2", {observation(2, 1, 1, now)}, false},
        {"repeated", {observation(1, 1, 1, now), observation(1, 2, 1, now)}, false},
        {"skipped", {disconnect(1, 5), disconnect(3, 5)}, false},
        {"second ready", {ready()}, false},
        {"fifth key on disconnect",
         {[] {
             auto d = disconnect(1, 5);
             d.object()->set("session", JSValue(1));
             return d;
         }()},
         false},
        {"other relay session",
         {[] {
             auto d = disconnect(1, 5);
             d.object()->set("relaySessionId", JSValue("00000000-0000-0000-0000-000000000000"));
             return d;
         }()},
         false},
        {"unknown type",
         {[] {
             auto d = observation(1, 1, 1, 1'000'000);
             d.object()->set("type", JSValue("report"));
             return d;
         }()},
         false},
        {"refused by the bridge: stale", {observation(1, 1, 1, now - 15001)}, false},
        {"refused by the bridge: repeated document sequence",
         {observation(1, 1, 1, now), observation(2, 1, 1, now)},
         false},
        {"refused by the bridge: unadmitted",
         {observation(1, 1, 1, now,
                      [] {
                          auto s = session();
                          s.signedAppRequirement = "other";
                          return s;
                      }())},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        child = std::make_shared<ScriptedRelayChild>();
        startReady();
        for (const auto& message : c.messages) send(message);
        EXPECT_EQ(relay->isReady(), c.staysReady);
        EXPECT_EQ(child->inputCloses, c.staysReady ? 0 : 1);
        if (!c.staysReady) {
            EXPECT_EQ(relay->observe(),
                      MeetingObservation::unavailable(MeetingSurface::meetChrome, std::nullopt, clock));
            relay->waitReady();  // it was ready once
        }
    }
}

TEST_F(RelayTest, PinsOneSessionPerChromeProcess) {
    startReady();
    send(observation(1, 1, 1, clock, session(10, "p10")));
    EXPECT_EQ(relay->observe().state, State::joined);
    send(disconnect(2, 10));
    EXPECT_EQ(relay->observe().state, State::unavailable);
    EXPECT_TRUE(relay->isReady());
    // The process id is free again, for another instance.
    send(observation(3, 2, 1, clock, session(10, "p10-again")));
    EXPECT_TRUE(relay->isReady());
    auto changed = session(10, "p10-again");
    changed.chromeVersion = "131.0.2";
    send(observation(4, 3, 1, clock, changed));
    EXPECT_FALSE(relay->isReady());
}

TEST_F(RelayTest, PinsAtMostSixtyFourProcesses) {
    startReady();
    std::string chunk;
    for (int process = 1; process <= 64; ++process)
        chunk +=
            frame(observation(process, process, 1, clock, session(process, "p" + std::to_string(process)), "idle"));
    child->send(chunk);
    ASSERT_TRUE(relay->isReady());
    send(observation(65, 100, 1, clock, session(65, "p65"), "idle"));
    EXPECT_FALSE(relay->isReady());
}

TEST_F(RelayTest, ReadinessTimeoutClosesTheChildInput) {
    // The readiness clock starts with the relay, so the wait is measured from before it.
    auto started = std::chrono::steady_clock::now();
    startRelay(0.1, 10);
    try {
        relay->waitReady();
        ADD_FAILURE() << "ready";
    } catch (const CalendarError& error) {
        EXPECT_EQ(error.message(), "Meet detection is unavailable. Native bridge validation failed.");
        EXPECT_EQ(error.rpcCode(), -32000);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
    EXPECT_EQ(child->inputCloses, 1);
    EXPECT_EQ(child->terminations, 0);
}

TEST_F(RelayTest, ShutdownTerminatesOnlyAChildThatKeepsRunning) {
    startReady();
    child->exit();
    EXPECT_FALSE(relay->isReady());
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(child->terminations, 0);
    EXPECT_EQ(child->inputCloses, 0);

    child = std::make_shared<ScriptedRelayChild>();
    relay = MeetChromeRelay::start(
        child, challenge, {client()}, [this] { return clock.load(); }, 10, 0.1, [] { return true; });
    child->send(frame(ready()));
    relay->dispose();
    relay->dispose();
    EXPECT_EQ(child->inputCloses, 1);
    EXPECT_EQ(child->terminations, 0);
    EXPECT_TRUE(eventually([&] { return child->terminations == 1; }));
    child->exit();  // after the failure: nothing runs again
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(child->inputCloses, 1);
    EXPECT_EQ(child->terminations, 1);
}

TEST_F(RelayTest, ExitDuringTheGraceStopsTheTermination) {
    startRelay(10, 0.3);
    child->endOutput();
    EXPECT_TRUE(relay->isClosed());
    EXPECT_EQ(child->inputCloses, 1);
    child->exit();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(child->terminations, 0);
}

TEST_F(RelayTest, AChangedProcessFailsAtTheNextChunkOrObservation) {
    startReady();
    authentic = false;
    send(observation(1, 1, 1, clock));
    EXPECT_FALSE(relay->isReady());

    child = std::make_shared<ScriptedRelayChild>();
    authentic = true;
    startReady();
    send(observation(1, 1, 1, clock));
    authentic = false;
    EXPECT_EQ(relay->observe().state, State::unavailable);
    EXPECT_FALSE(relay->isReady());
    EXPECT_EQ(child->inputCloses, 1);
}

TEST_F(RelayTest, DroppedRelayLeavesCallbacksHarmless) {
    startReady();
    std::weak_ptr<MeetChromeRelay> weak = relay;
    relay.reset();
    // The readiness watchdog wakes on ready and holds the relay for its last
    // check: it lets go at once, but may not have yet.
    EXPECT_TRUE(testing::waitUntil([&] { return weak.expired(); }));
    child->send(frame(disconnect(1, 5)));
    child->endOutput();
    child->exit();
}

}  // namespace meet_chrome_relay_tests
}  // namespace orvane
