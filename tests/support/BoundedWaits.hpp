#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/WaitUntil.hpp"

namespace orvane::testing {

// How long a test waits for a child that does a whole run of its own (a
// core, a tool, a check as another user) to end: its guard against a hang.
inline constexpr std::chrono::seconds childRunWait{60};

// What a wait that gave up says: how long it waited, and for what.
inline std::string waitedFor(std::string_view what, std::chrono::milliseconds limit = generousWait) {
    const std::string waited =
        limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s" : std::to_string(limit.count()) + " ms";
    return "waited " + waited + " for " + std::string(what);
}

// Whether the condition came to hold within the hang guard; the failure says
// what was waited for.
template <typename Condition>
[[nodiscard]] ::testing::AssertionResult cameWithin(Condition&& condition, std::string_view what,
                                                    std::chrono::milliseconds limit = generousWait) {
    if (waitUntil(std::forward<Condition>(condition), limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << waitedFor(what, limit);
}

// Whether a future (or shared future) became ready within the hang guard.
template <typename Future>
[[nodiscard]] ::testing::AssertionResult readyWithin(const Future& future, std::string_view what,
                                                     std::chrono::milliseconds limit = generousWait) {
    if (future.wait_for(limit) == std::future_status::ready) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << waitedFor(what, limit);
}

// The future's value when it came within the hang guard; otherwise the test
// fails with what it waited for, and `fallback` stands in for the value.
template <typename T>
[[nodiscard]] T valueWithin(std::future<T>& future, std::string_view what, T fallback,
                            std::chrono::milliseconds limit = generousWait) {
    if (future.wait_for(limit) == std::future_status::ready) return future.get();
    ADD_FAILURE() << waitedFor(what, limit);
    return fallback;
}

// A double's hold that its test releases: it waits for the release, but only
// up to the hang guard, so a test that failed before releasing it still ends.
// Whether the release came.
template <typename Future>
[[nodiscard]] bool heldUntil(const Future& release, std::chrono::milliseconds limit = generousWait) {
    return release.wait_for(limit) == std::future_status::ready;
}

// Reaps `child` within the hang guard. A child still running then is killed
// and reaped, so the test goes on; the failure says what was waited for.
[[nodiscard]] inline ::testing::AssertionResult reapedWithin(pid_t child, int* status, std::string_view what,
                                                             std::chrono::milliseconds limit = generousWait) {
    int ignored = 0;
    int* out = status != nullptr ? status : &ignored;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t reaped = ::waitpid(child, out, WNOHANG);
        if (reaped == child) return ::testing::AssertionSuccess();
        if (reaped < 0 && errno != EINTR) {
            return ::testing::AssertionFailure() << "could not wait for " << what << ": " << std::strerror(errno);
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(child, SIGKILL);
    while (::waitpid(child, out, 0) < 0 && errno == EINTR) {
    }
    return ::testing::AssertionFailure() << waitedFor(what, limit) << ", then killed it";
}

}  // namespace orvane::testing
