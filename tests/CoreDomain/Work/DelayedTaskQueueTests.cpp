/*
 * Checks a queue that runs closures on one labelled thread, at once or at a deadline. Closures
 * made by a Record note their name and thread label under its mutex, and the test body waits on
 * the same condition variable until enough have run. Where a ManualClock is passed, timed items
 * come due only when the test advances it. A Record is declared before the queue that uses it, so
 * the queue is destroyed first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "CoreDomain/Work/DelayedTaskQueue.hpp"
#include "WorkTestSupport.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

struct Record {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> ran;
    std::vector<std::string> labels;

    // The closure keeps a copy of the name but a bare pointer to this Record, so the Record must
    // outlive each queued item.
    DelayedTaskQueue::Work add(std::string name) {
        return [this, name] {
            std::lock_guard guard(lock);
            ran.push_back(name);
            labels.push_back(WorkThread::currentLabel());
            changed.notify_all();
        };
    }
    bool reaches(std::size_t count) {
        return testing::eventually(lock, changed, [&] { return ran.size() >= count; });
    }
    std::vector<std::string> snapshot() {
        std::lock_guard guard(lock);
        return ran;
    }
};

TEST(DelayedTaskQueue, RunsByDeadlineThenQueueOrderOnItsThread) {
    const auto clock = std::make_shared<ManualClock>();
    Record record;
    DelayedTaskQueue queue("orvane.test.timer", clock);
    // The 20 ms item goes in first yet must run last; the two 10 ms items tie and fall back to the
    // order they were queued in.
    queue.after(20ms, record.add("late"));
    queue.after(10ms, record.add("first at 10"));
    queue.after(10ms, record.add("second at 10"));
    queue.async(record.add("now"));
    ASSERT_TRUE(record.reaches(1));
    EXPECT_EQ(record.snapshot(), std::vector<std::string>{"now"});
    EXPECT_EQ(clock->waitForWaiter(10ms), "orvane.test.timer");
    clock->advanceTo(10ms);
    ASSERT_TRUE(record.reaches(3));
    EXPECT_EQ(record.snapshot(), (std::vector<std::string>{"now", "first at 10", "second at 10"}));
    clock->advanceTo(25ms);
    ASSERT_TRUE(record.reaches(4));
    // Declared after the queue, this guard is released before the queue's destructor runs.
    std::lock_guard guard(record.lock);
    EXPECT_EQ(record.labels, std::vector<std::string>(4, "orvane.test.timer"));
}

TEST(DelayedTaskQueue, CancelledItemNeverRunsAndFailuresDoNotStopTheQueue) {
    const auto clock = std::make_shared<ManualClock>();
    Record record;
    DelayedTaskQueue queue("orvane.test.timer", clock);
    const auto cancelled = queue.after(10ms, record.add("cancelled"));
    queue.async([] { throw std::runtime_error("item failed"); });
    const auto kept = queue.after(10ms, record.add("kept"));
    EXPECT_TRUE(queue.cancel(cancelled));
    EXPECT_FALSE(queue.cancel(cancelled));
    clock->advanceTo(10ms);
    // A cancelled item that still ran would come first, having the same deadline and an earlier
    // place, so the snapshot would show it.
    ASSERT_TRUE(record.reaches(1));
    EXPECT_FALSE(queue.cancel(kept));
    EXPECT_EQ(record.snapshot(), std::vector<std::string>{"kept"});
}

TEST(DelayedTaskQueue, SyncRunsOnTheQueueRethrowsAndNestsInline) {
    DelayedTaskQueue queue("orvane.test.sync");
    std::string label;
    bool nested = false;
    queue.sync([&] {
        label = WorkThread::currentLabel();
        // Already on the queue's thread, so the inner call must run in place; queued, it would
        // wait for the thread it is blocking.
        queue.sync([&] { nested = queue.isCurrent(); });
    });
    EXPECT_EQ(label, "orvane.test.sync");
    EXPECT_TRUE(nested);
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_THROW(queue.sync([] { throw std::logic_error("inside"); }), std::logic_error);
}

// A stack too small for any thread: the queue's thread cannot start.
TEST(DelayedTaskQueue, AQueueWhoseThreadCannotStartRefusesEveryItemInsteadOfKeepingIt) {
    Record record;
    DelayedTaskQueue queue("orvane.test.nostart", nullptr, 1);
    EXPECT_THROW(queue.after(0ms, record.add("first")), std::system_error);
    EXPECT_THROW(queue.after(0ms, record.add("second")), std::system_error) << "the second item was queued for ever";
    EXPECT_TRUE(record.snapshot().empty());
}

TEST(DelayedTaskQueue, DroppingDiscardsWaitingItemsWithoutWaitingForThem) {
    Record record;
    const auto started = std::chrono::steady_clock::now();
    {
        DelayedTaskQueue queue("orvane.test.drop");
        queue.after(1h, record.add("never"));
        // Returns only once the queue's thread has run it, so that thread is up, with the one-hour
        // item pending, when the destructor starts.
        queue.sync([] {});
    }
    // Far below the hour the item waits for; a guard against a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_TRUE(record.snapshot().empty());

    // Dropped from one of its own items: the thread lets go of itself.
    auto queue = std::make_unique<DelayedTaskQueue>("orvane.test.self");
    std::mutex lock;
    std::condition_variable changed;
    bool dropped = false;
    // Destroys the queue on its own thread, where a join would wait for itself. What the closure
    // touches afterwards belongs to the test, not the queue.
    queue->async([&] {
        queue.reset();
        std::lock_guard guard(lock);
        dropped = true;
        changed.notify_all();
    });
    EXPECT_TRUE(testing::eventually(lock, changed, [&] { return dropped; }));
}

}  // namespace
}  // namespace orvane
