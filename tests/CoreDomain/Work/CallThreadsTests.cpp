#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "CoreDomain/Errors/CoreBusy.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "support/BoundedWaits.hpp"
#include "support/CapturedLog.hpp"
#include "support/Gate.hpp"
#include "support/RefusedThreads.hpp"
#include "support/WaitUntil.hpp"

namespace orvane {
namespace {

using test::Gate;

TEST(CallThreadsTest, EachCallRunsOnItsOwnLabelledThread) {
    std::mutex lock;
    std::vector<std::string> labels;
    CallThreads calls("orvane.test.call", 262'144);
    Gate gate;
    for (int i = 0; i < 3; ++i) {
        calls.start([&] {
            {
                std::lock_guard guard(lock);
                labels.push_back(WorkThread::currentLabel());
            }
            gate.pass();
        });
    }
    // All three wait at once: none waits for another to finish.
    ASSERT_TRUE(gate.awaitWaiting(3));
    EXPECT_EQ(calls.count(), 3u);
    gate.release();
    calls.joinAll();
    EXPECT_EQ(calls.count(), 0u);
    EXPECT_EQ(labels, std::vector<std::string>(3, "orvane.test.call"));
}

// Finished threads, including ones whose body threw, are joined when the next
// call starts, so a long-lived handler holds only the calls in flight.
TEST(CallThreadsTest, FinishedCallsAreJoinedAsNewOnesStart) {
    testing::CapturedLog log;
    CallThreads calls("orvane.test.call", 262'144);
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) {
        calls.start([&, i] {
            ++ran;
            if (i % 2 == 0) throw std::runtime_error("call failed");
        });
        while (ran.load() <= i) std::this_thread::yield();
    }
    // The last thread may still be unwinding; every earlier one was joined.
    const auto deadline = std::chrono::steady_clock::now() + testing::generousWait;
    while (std::chrono::steady_clock::now() < deadline) {
        calls.start([] {});
        if (calls.count() <= 2) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LE(calls.count(), 2u);
    calls.joinAll();
    EXPECT_EQ(log.events("core_thread_failed").size(), 25u);
}

// Calls past the running bound wait for a thread instead of failing, and are
// served once threads are free; the threads stay
// within the bound, and only past the bound of waiting calls is a call
// refused, as busy. A waiting call that throws leaves the rest served.
TEST(CallThreadsTest, CallsPastTheThreadsWaitAndOnlyPastTheWaitingBoundAreRefusedAsBusy) {
    testing::CapturedLog log;
    // What the calls use outlives them, and the gate goes before them, letting
    // them go, so a failure here ends the test.
    std::mutex lock;
    std::vector<int> served;
    std::atomic<bool> ranRefused{false};
    CallThreads calls("orvane.test.call", 262'144, 2, 3);
    Gate gate;
    for (int i = 0; i < 2; ++i) calls.start([&] { gate.pass(); });
    ASSERT_TRUE(gate.awaitWaiting(2));
    for (int i = 0; i < 3; ++i) {
        calls.start([&, i] {
            {
                std::lock_guard guard(lock);
                served.push_back(i);
            }
            if (i == 0) throw std::runtime_error("call failed");
        });
    }
    EXPECT_EQ(calls.waiting(), 3u);
    EXPECT_EQ(calls.count(), 2u) << "no thread beyond the bound";
    try {
        calls.start([&] { ranRefused = true; });
        FAIL() << "a call past the waiting bound was taken";
    } catch (const CoreBusy& busy) {
        EXPECT_EQ(busy.message(), "Orvane core is busy. Try again in a moment.");
        EXPECT_EQ(busy.rpcCode(), -32000);
    }
    EXPECT_EQ(calls.waiting(), 3u);
    gate.release();
    calls.joinAll();
    EXPECT_EQ(calls.waiting(), 0u);
    EXPECT_EQ(calls.count(), 0u);
    EXPECT_FALSE(ranRefused.load());
    // Two threads serve at once here, so only that all were served is told;
    // their order is the next test's.
    std::sort(served.begin(), served.end());
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(log.events("core_thread_failed").size(), 1u);
}

// Only calls a thread runs are taken: calls waiting for a thread are not,
// through a thread moving on to a waiting call, one that throws among them.
TEST(CallThreadsTest, TakenCountsOnlyTheCallsAThreadRuns) {
    testing::CapturedLog log;
    CallThreads calls("orvane.test.call", 262'144, 2, 4);
    Gate first;
    Gate second;
    EXPECT_EQ(calls.taken(), 0u);
    for (int i = 0; i < 2; ++i) calls.start([&] { first.pass(); });
    ASSERT_TRUE(first.awaitWaiting(2));
    calls.start([] { throw std::runtime_error("call failed"); });
    for (int i = 0; i < 2; ++i) calls.start([&] { second.pass(); });
    EXPECT_EQ(calls.waiting(), 3u);
    EXPECT_EQ(calls.taken(), 2u) << "waiting calls counted as taken";
    first.release();
    ASSERT_TRUE(second.awaitWaiting(2));
    EXPECT_EQ(calls.waiting(), 0u);
    EXPECT_EQ(calls.taken(), 2u) << "the call that threw is still counted";
    second.release();
    calls.joinAll();
    EXPECT_EQ(calls.taken(), 0u);
    EXPECT_EQ(log.events("core_thread_failed").size(), 1u);
}

// Threads held until the test hands out a pass, one at a time, so exactly
// one thread of the set goes on at each step. Going, it lets its holders go.
class Passes {
public:
    ~Passes() {
        std::unique_lock guard(lock_);
        open_ = true;
        changed_.notify_all();
        changed_.wait(guard, [this] { return inside_ == 0; });
    }
    void take() {
        std::unique_lock guard(lock_);
        ++inside_;
        changed_.notify_all();
        changed_.wait(guard, [this] { return open_ || passes_ > 0; });
        if (!open_) --passes_;
        if (--inside_ == 0) changed_.notify_all();
    }
    bool awaitHeld(int count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return inside_ >= count; });
    }
    void give() {
        std::lock_guard guard(lock_);
        ++passes_;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    int passes_ = 0;
    int inside_ = 0;
};

// With every thread of the set held, waiting calls are served first come,
// first served: each freed thread takes the call that has waited longest.
// One thread is let go at a time, and the call it takes holds it again, so
// the order served is the order of events, whatever the machine's speed.
TEST(CallThreadsTest, WaitingCallsAreServedInTheOrderTheyCame) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> served;
    CallThreads calls("orvane.test.call", 262'144);
    Passes passes;
    constexpr int running = static_cast<int>(CallThreads::defaultMaximumRunning);
    for (int i = 0; i < running; ++i) calls.start([&] { passes.take(); });
    ASSERT_TRUE(passes.awaitHeld(running));
    constexpr int queued = 12;
    for (int i = 0; i < queued; ++i) {
        calls.start([&, i] {
            {
                std::lock_guard guard(lock);
                served.push_back(i);
                changed.notify_all();
            }
            passes.take();
        });
    }
    ASSERT_EQ(calls.waiting(), static_cast<std::size_t>(queued));
    for (int i = 0; i < queued; ++i) {
        passes.give();
        std::unique_lock guard(lock);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20),
                                     [&] { return served.size() == static_cast<std::size_t>(i + 1); }))
            << "no call served after pass " << i;
    }
    std::vector<int> expected(queued);
    for (int i = 0; i < queued; ++i) expected[i] = i;
    std::lock_guard guard(lock);
    EXPECT_EQ(served, expected);
}

// In a child whose thread creation the kernel refuses once the first call
// runs: 0 when a call that finds no new thread waits for the running one,
// the next past the bound of waiting calls is refused as busy, and the
// waiting call is served once the running one ends.
int waitsOnlyWithinTheBoundWithoutNewThreads() {
    CallThreads calls("orvane.test.call", 262'144, 2, 1);
    Gate gate;
    std::atomic<int> queuedRan{0};
    calls.start([&] { gate.pass(); });
    if (!gate.awaitWaiting(1)) return 3;
    // From now on every clone of this thread fails as a process limit would.
    if (!test::refuseNewThreads()) return 4;
    calls.start([&] { ++queuedRan; });
    const bool queued = calls.waiting() == 1 && calls.count() == 1;
    bool refused = false;
    try {
        calls.start([&] { ++queuedRan; });
    } catch (const CoreBusy&) {
        refused = true;
    }
    const std::size_t waiting = calls.waiting();
    // Whatever was taken ends before what it uses goes.
    gate.release();
    calls.joinAll();
    if (!queued) return 5;
    if (!refused || waiting != 1) return 6;
    return queuedRan.load() == 1 ? 0 : 7;
}

// A call that finds no new thread to be had waits for a running one only
// within the bound of waiting calls; past it, it is refused as busy.
TEST(CallThreadsTest, ACallThatGetsNoThreadWaitsOnlyWithinTheWaitingBound) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(waitsOnlyWithinTheBoundWithoutNewThreads()), ::testing::ExitedWithCode(0), "");
}

// A burst far past the running bound is served in full, with the threads
// within it, and the set takes calls again afterwards.
TEST(CallThreadsTest, ABurstPastTheThreadsIsServedInFull) {
    constexpr int burst = 200;
    std::atomic<int> ran{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> most{0};
    CallThreads calls("orvane.test.call", 262'144, 8);
    for (int i = 0; i < burst; ++i) {
        calls.start([&] {
            const int now = ++inFlight;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            --inFlight;
            ++ran;
        });
    }
    calls.joinAll();
    EXPECT_EQ(ran.load(), burst);
    EXPECT_LE(most.load(), 8);
    calls.start([&] { ++ran; });
    calls.joinAll();
    EXPECT_EQ(ran.load(), burst + 1);
}

TEST(CallThreadsTest, TheDestructorWaitsForCallsInFlight) {
    std::atomic<bool> finished{false};
    {
        CallThreads calls("orvane.test.call", 262'144);
        calls.start([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            finished = true;
        });
    }
    EXPECT_TRUE(finished.load());
}

// A call that holds only what it shares outlasts a bounded wait: the wait
// gives up at its limit, the set can go, and the call still ends on its own.
TEST(CallThreadsTest, ABoundedJoinLeavesABlockedCallToEndOnItsOwn) {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    auto calls = std::make_unique<CallThreads>("orvane.test.call", 262'144);
    calls->start([] {});
    EXPECT_TRUE(calls->joinAll(testing::generousWait)) << "calls that end in time are joined";
    EXPECT_EQ(calls->count(), 0u);

    auto gate = std::make_shared<Gate>();
    auto ended = std::make_shared<std::atomic<bool>>(false);
    calls->start([] {});
    calls->start([gate, ended] {
        gate->pass();
        *ended = true;
    });
    ASSERT_TRUE(gate->awaitWaiting(1));
    const auto began = Clock::now();
    EXPECT_FALSE(calls->joinAll(200ms));
    const auto waited = Clock::now() - began;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, testing::generousWait) << "the join waited for the held call";
    EXPECT_EQ(calls->count(), 0u);
    calls.reset();

    const std::weak_ptr<Gate> held = gate;
    EXPECT_FALSE(*ended);
    gate->release();
    gate.reset();
    EXPECT_TRUE(testing::waitUntil([&] { return held.expired(); })) << "the call never let go of its body";
    EXPECT_TRUE(*ended);
}

// A bounded wait for an owner whose calls use the owner: ended calls are
// joined, a blocked one stays in the set (never detached), the wait gives up
// at its limit with a warning, and joinAll later joins the blocked call.
TEST(CallThreadsTest, AwaitingEndedCallsKeepsABlockedOneForJoinAll) {
    using Clock = std::chrono::steady_clock;
    using namespace std::chrono_literals;
    testing::CapturedLog log;
    std::atomic<int> quick{0};
    std::atomic<bool> ended{false};
    CallThreads calls("orvane.test.call", 262'144);
    Gate gate;
    for (int i = 0; i < 3; ++i) calls.start([&] { ++quick; });
    EXPECT_TRUE(calls.awaitEnded(testing::generousWait)) << "calls that end in time are all waited for";
    EXPECT_EQ(calls.count(), 0u);
    EXPECT_EQ(quick.load(), 3);
    EXPECT_TRUE(log.events("call_threads_still_running").empty());

    calls.start([&] { ++quick; });
    calls.start([&] {
        gate.pass();
        ended = true;
    });
    ASSERT_TRUE(gate.awaitWaiting(1));
    const auto began = Clock::now();
    EXPECT_FALSE(calls.awaitEnded(200ms));
    const auto waited = Clock::now() - began;
    EXPECT_GE(waited, 200ms);
    EXPECT_LT(waited, testing::generousWait) << "the join waited for the held call";
    EXPECT_EQ(calls.count(), 1u) << "only the blocked call is left, still joinable";
    const auto warnings = log.events("call_threads_still_running");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(testing::CapturedLog::text(warnings[0], "label"), "orvane.test.call");
    EXPECT_EQ(testing::CapturedLog::text(warnings[0], "level"), "warning");
    ASSERT_EQ(warnings[0].count("running"), 1u);
    EXPECT_EQ(warnings[0].at("running").number(), std::optional<double>(1));

    gate.release();
    calls.joinAll();
    EXPECT_TRUE(ended.load()) << "joinAll returned before the blocked call ended";
    EXPECT_EQ(calls.count(), 0u);
    EXPECT_EQ(quick.load(), 4);
}

// Holds the thread it lands on until a byte arrives on the pipe.
int heldUntil = -1;
std::atomic<bool> held{false};
void holdThread(int) {
    held = true;
    char byte = 0;
    while (::read(heldUntil, &byte, 1) < 0 && errno == EINTR) {
    }
}

// A call that ends while the waiter is held up, past the deadline but before
// the waiter looks again, has ended: the wait looks once more when it times
// out instead of answering from its last look.
TEST(CallThreadsTest, ACallThatEndedBeforeTheWaitGaveUpCountsAsEnded) {
    using namespace std::chrono_literals;
    int holding[2];
    ASSERT_EQ(::pipe(holding), 0);
    heldUntil = holding[0];
    held = false;
    struct sigaction hold {
    }, previous{};
    hold.sa_handler = holdThread;
    sigemptyset(&hold.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &hold, &previous), 0);

    testing::CapturedLog log;
    // A waiter that reached its deadline before it was seen waiting (a slow
    // machine) shows nothing: it is tried again with a longer one.
    bool tried = false;
    for (auto limit = 300ms; !tried && limit <= 20s; limit *= 4) {
        CallThreads calls("orvane.test.call", 262'144);
        Gate gate;
        calls.start([&] { gate.pass(); });
        ASSERT_TRUE(gate.awaitWaiting(1));
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::atomic<pid_t> waiterID{0};
        std::atomic<int> answer{-1};
        std::thread waiter([&] {
            waiterID = static_cast<pid_t>(::syscall(SYS_gettid));
            answer = calls.awaitEnded(deadline) ? 1 : 0;
        });
        // Held while it waits for the call, which then ends.
        const auto sleeping = [&] {
            std::ifstream stat("/proc/self/task/" + std::to_string(waiterID.load()) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const std::size_t name = text.rfind(')');
            return name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'S';
        };
        // The waiter answers by its deadline at the latest.
        ASSERT_TRUE(testing::cameWithin([&] { return answer.load() != -1 || (waiterID.load() != 0 && sleeping()); },
                                        "the waiter to sleep in its wait or to answer", limit + testing::generousWait));
        if (answer.load() != -1) {
            gate.release();
            waiter.join();
            continue;
        }
        ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), waiterID.load(), SIGUSR2), 0);
        ASSERT_TRUE(testing::cameWithin([&] { return held.load(); }, "the waiter to take the signal that holds it"));
        gate.release();
        std::this_thread::sleep_until(deadline + 200ms);
        ASSERT_EQ(::write(holding[1], "x", 1), 1);
        waiter.join();
        tried = true;
        EXPECT_EQ(answer.load(), 1);
        EXPECT_EQ(calls.count(), 0u);
    }
    ::sigaction(SIGUSR2, &previous, nullptr);
    ::close(holding[0]);
    ::close(holding[1]);
    EXPECT_TRUE(tried) << "the waiter was never seen waiting before its deadline";
    EXPECT_TRUE(log.events("call_threads_still_running").empty());
}

}  // namespace
}  // namespace orvane
