#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "CoreDomain/Work/DelayedTaskQueue.hpp"
#include "support/BoundedWaits.hpp"
#include "support/Gate.hpp"
#include "support/ManualClock.hpp"
#include "support/WaitUntil.hpp"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* twin = "orvane.test.twin";

// Two threads under one label: one has gone back to waiting since the clock
// moved, the other still runs what fell due. The label is idle only once both
// wait again; the earlier of their next times is what comes due first.
TEST(ManualClockTest, ALabelIsIdleOnlyOnceEveryThreadOfItIs) {
    const auto clock = std::make_shared<ManualClock>();
    auto gate = std::make_shared<test::Gate>();
    DelayedTaskQueue waiting(twin, clock);
    DelayedTaskQueue running(twin, clock);
    waiting.after(1000ms, [] {});
    running.after(100ms, [gate] { gate->pass(); });
    ASSERT_EQ(clock->waitForWaiter(1000ms), twin);
    ASSERT_EQ(clock->waitForWaiter(100ms), twin);
    clock->advanceTo(100ms);
    ASSERT_TRUE(gate->awaitWaiting());

    std::atomic<bool> released = false;
    auto idle = testing::aside([&] {
        const auto next = clock->waitForIdle(twin);
        return std::make_pair(next, released.load());
    });
    // Never ready while a thread of the label is held; the pause only gives a
    // wrong answer the chance to show.
    EXPECT_EQ(idle.wait_for(200ms), std::future_status::timeout) << "idle while a thread of the label runs";
    running.after(2000ms, [] {});
    released = true;
    gate->release();
    const auto [next, afterRelease] = idle.get();
    EXPECT_TRUE(afterRelease);
    EXPECT_EQ(next, std::optional(1000ms));
}

// A thread that ended waits for nothing and keeps no label from being idle.
TEST(ManualClockTest, AThreadThatEndedDoesNotKeepItsLabelBusy) {
    const auto clock = std::make_shared<ManualClock>();
    {
        DelayedTaskQueue gone(twin, clock);
        gone.after(100ms, [] {});
        ASSERT_EQ(clock->waitForWaiter(100ms), twin);
    }
    DelayedTaskQueue staying(twin, clock);
    staying.after(1000ms, [] {});
    ASSERT_EQ(clock->waitForWaiter(1000ms), twin);
    clock->advanceTo(50ms);
    EXPECT_EQ(clock->waitForIdle(twin), std::optional(1000ms));
}

// A wait sleeps as one on the system clock does: it returns once its
// condition is notified or the test moves the time, and not before.
TEST(ManualClockTest, AWaitSleepsUntilItsConditionIsNotifiedOrTheTimeMoves) {
    for (const bool moved : {false, true}) {
        SCOPED_TRACE(moved ? "the time moved" : "the condition notified");
        const auto clock = std::make_shared<ManualClock>();
        Mutex lock;
        std::condition_variable changed;
        std::atomic<int> returned{0};
        std::thread waiter([&] {
            MutexLock hold(lock);
            clock->waitUntil(changed, hold, WorkClock::TimePoint(1000ms));
            ++returned;
        });
        ASSERT_NE(clock->waitForWaiter(1000ms), "(none)");
        // The pause only gives a wait that does not sleep the chance to show.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(returned.load(), 0) << "the wait returned by itself";
        if (moved) {
            // Short of the deadline: the caller looks again.
            clock->advanceTo(500ms);
        } else {
            MutexLock hold(lock);
            changed.notify_all();
        }
        EXPECT_TRUE(waitUntil([&] { return returned.load() == 1; })) << "the wait was not woken";
        if (returned.load() == 0) {
            clock->advanceTo(1000ms);
            MutexLock hold(lock);
            changed.notify_all();
        }
        waiter.join();
    }
}

}  // namespace
}  // namespace orvane::testing
