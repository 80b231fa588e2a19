#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreDomain/Errors/CoreBusy.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreJS/JSValue.hpp"
#include "support/CoreShell.hpp"
#include "support/Gate.hpp"
#include "support/WaitUntil.hpp"

namespace orvane::test {

// Sends one handler more calls than its call threads keep: the first
// CallThreads::defaultMaximumRunning are held, `inGate` of them in `gate` and
// the rest behind what those hold, the next defaultMaximumWaiting wait for a
// thread, and the one after that must be refused as busy at once. With the
// gate open, every held and waiting call is answered once, with a result.
// `request` is the frame of one call that stops in the gate, given its id; the
// gate is released however this ends, and must outlive the calls that reach
// it. Where the held calls outside the gate wait elsewhere, `onThreads` counts
// the calls on the handler's threads, so that the burst goes on only once no
// held call is still among those waiting for a thread. Call it under
// ASSERT_NO_FATAL_FAILURE.
inline void busyCallBurst(testing::CoreShell& shell, Gate& gate, int inGate,
                          const std::function<std::string(int id)>& request,
                          const std::function<std::size_t()>& onThreads = nullptr) {
    // However it ends, the held calls go on, so their owner can be closed.
    struct Lift {
        Gate& gate;
        ~Lift() { gate.release(); }
    } lift{gate};
    constexpr int running = static_cast<int>(CallThreads::defaultMaximumRunning);
    constexpr int waiting = static_cast<int>(CallThreads::defaultMaximumWaiting);
    constexpr int first = 1000;
    int id = first;
    for (int i = 0; i < running; ++i) shell.send(request(id++));
    ASSERT_TRUE(gate.awaitWaiting(inGate)) << "the calls did not reach the gate";
    if (onThreads) {
        ASSERT_TRUE(testing::waitUntil([&] { return onThreads() == static_cast<std::size_t>(running); }))
            << "the held calls were not all taken by a thread: " << onThreads() << " of " << running;
    }
    for (int i = 0; i < waiting; ++i) shell.send(request(id++));
    const int refused = id++;
    shell.send(request(refused));

    // Every other call is held or waits behind a held one, so the refusal is the first answer.
    const auto refusal = shell.frameText();
    ASSERT_TRUE(refusal.has_value()) << "the call past the waiting ones was not answered";
    const JSValue refusedFrame = JSValue::parse(*refusal);
    EXPECT_EQ(refusedFrame["id"]->compact(), std::to_string(refused)) << *refusal;
    ASSERT_NE(refusedFrame["error"], nullptr) << *refusal;
    EXPECT_EQ(refusedFrame["error"]->compact(),
              R"({"code":)" + std::to_string(CoreBusy::code) + R"(,"message":")" + CoreBusy::text + "\"}");

    gate.release();
    std::map<int, int> answers;
    std::vector<std::string> failures;
    for (int n = 0; n < running + waiting; ++n) {
        const auto text = shell.frameText();
        ASSERT_TRUE(text.has_value()) << n << " of " << running + waiting << " calls answered";
        const JSValue frame = JSValue::parse(*text);
        const JSValue* answered = frame["id"];
        if (answered == nullptr || frame["result"] == nullptr) {
            failures.push_back(*text);
            if (answered == nullptr) continue;
        }
        ++answers[std::stoi(answered->compact())];
    }
    EXPECT_EQ(failures, std::vector<std::string>{}) << "held or waiting calls that failed";
    std::vector<int> notOnce;
    for (int call = first; call < refused; ++call)
        if (answers[call] != 1) notOnce.push_back(call);
    EXPECT_EQ(notOnce, std::vector<int>{}) << "calls not answered exactly once";
    // The next call's answer comes next: no call of the burst answers again.
    shell.send(request(id));
    const auto next = shell.frameText();
    ASSERT_TRUE(next.has_value()) << "a call after the burst was not answered";
    EXPECT_EQ(JSValue::parse(*next)["id"]->compact(), std::to_string(id)) << *next;
}

}  // namespace orvane::test
