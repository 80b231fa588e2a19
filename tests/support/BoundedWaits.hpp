#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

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

// Ends the program for a call made aside that did not return within `waited`:
// what the call uses goes with its test, so neither can go on. The test fails
// first, and the message reaches both streams before the end.
[[noreturn]] inline void endForACallAside(std::chrono::milliseconds waited, std::string_view when) {
    const std::string message = waitedFor("a call made aside to return", waited) + " " + std::string(when) +
                                "; the program ends here rather than wait for it forever";
    ADD_FAILURE() << message;
    if (const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info())
        std::printf("[  FAILED  ] %s.%s\n", test->test_suite_name(), test->name());
    std::fflush(stdout);
    // Past stdio, in one write: a stream another thread holds, or whose
    // buffer a disk refused, must not keep the reason from the log.
    const std::string line = message + "\n";
    for (std::size_t written = 0; written < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    std::_Exit(1);
}

// A call a test makes on a thread of its own, in place of std::async, whose
// future waits for the call in its end however long it takes: once a wait for
// the call gave up, the test would hang there instead of ending with its
// message. Here every wait for the call is bounded. `get` waits the hang
// guard; letting go of a call still running waits the hang guard in a test
// that has not failed, a moment in one that has or that threw. A call not
// returned then ends the program with the failure. What the call uses must
// outlive it even once a wait gave up: the call owns it (a captured
// shared_ptr), or it is declared before the Aside; a fixture's member Asides
// therefore come after everything their calls reach.
template <typename T>
class Aside {
public:
    Aside() = default;
    template <typename Call>
    explicit Aside(Call&& call) {
        std::packaged_task<T()> task(std::forward<Call>(call));
        future_ = task.get_future();
        thread_ = std::thread(std::move(task));
    }
    Aside(Aside&&) noexcept = default;
    Aside& operator=(Aside&& other) noexcept {
        letGo();
        future_ = std::move(other.future_);
        thread_ = std::move(other.thread_);
        return *this;
    }
    ~Aside() { letGo(); }

    template <typename Rep, typename Period>
    std::future_status wait_for(const std::chrono::duration<Rep, Period>& limit) const {
        return future_.wait_for(limit);
    }
    bool valid() const { return future_.valid(); }
    // The call's value, or what it threw.
    T get(std::chrono::milliseconds limit = generousWait) {
        if (future_.wait_for(limit) != std::future_status::ready) endForACallAside(limit, "for its value");
        return future_.get();
    }

private:
    void letGo() {
        if (!thread_.joinable()) return;
        // Let go of while what the test threw passes: GoogleTest would show it
        // only once this returns, so the end names it, without the wait.
        const bool threw = std::uncaught_exceptions() > 0;
        const std::chrono::milliseconds grace =
            threw || ::testing::Test::HasFailure() ? std::chrono::milliseconds(1000) : generousWait;
        if (future_.valid() && future_.wait_for(grace) != std::future_status::ready)
            endForACallAside(grace, threw ? "once its test threw an exception past it" : "once its test let go of it");
        thread_.join();
    }

    std::future<T> future_;
    std::thread thread_;
};

// Starts `call` aside: `auto answered = testing::aside([&] { return ...; });`.
template <typename Call>
[[nodiscard]] Aside<std::invoke_result_t<std::decay_t<Call>&>> aside(Call&& call) {
    return Aside<std::invoke_result_t<std::decay_t<Call>&>>(std::forward<Call>(call));
}

}  // namespace orvane::testing
