/*
 * Checks how ChildLoop turns seconds into delays, runs timers on its own labelled thread, removes
 * them, and drops waiting ones when it is destroyed. The timer test drives a manual clock, so 250
 * ms pass only when the test says so. The destruction test passes no clock and bounds the real
 * time taken instead.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>

#include "CoreDomain/Generation/ChildLoop.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "../Work/WorkTestSupport.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(ChildLoop, DelaysRoundToWholeMillisecondsHalvesAwayFromZero) {
    struct Case {
        double seconds;
        std::int64_t milliseconds;
    };
    // Milliseconds are seconds times 1000, rounded: 0.0014 gives 1.4 and so 1, while 0.0015 gives
    // 1.5 and so 2. Negative and NaN inputs become 0, which means at once.
    const Case cases[] = {{0.0004, 0},    {0.0005, 1}, {0.0014, 1},
                          {0.0015, 2},    {0.25, 250}, {1.0, 1000},
                          {600, 600'000}, {-1, 0},     {std::numeric_limits<double>::quiet_NaN(), 0}};
    for (const auto& c : cases) EXPECT_EQ(ChildLoop::delay(c.seconds).count(), c.milliseconds) << c.seconds;
}

TEST(ChildLoop, TimersRunOnTheLoopAndRemovedOnesNever) {
    const auto clock = std::make_shared<testing::ManualClock>();
    ChildLoop loop("orvane.cli.run", clock);
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> ran;
    // The name is captured by copy because the returned callback outlives this call. The other
    // captures are references to locals shared with the loop's thread, so the list is touched only
    // under the lock.
    const auto add = [&](std::string name) {
        return [&, name] {
            std::lock_guard guard(lock);
            ran.push_back(name + "@" + WorkThread::currentLabel());
            changed.notify_all();
        };
    };
    const auto removed = loop.after(0.25, add("removed"));
    loop.after(0.0004, add("at once"));  // scheduled at 0 ms
    const auto kept = loop.after(0.25, add("kept"));
    EXPECT_TRUE(loop.remove(removed));
    // A second removal reports false, as does removing a timer that has already run further down.
    EXPECT_FALSE(loop.remove(removed));
    EXPECT_TRUE(testing::eventually(lock, changed, [&] { return ran.size() == 1; }));
    clock->advanceTo(250ms);
    EXPECT_TRUE(testing::eventually(lock, changed, [&] { return ran.size() == 2; }));
    EXPECT_FALSE(loop.remove(kept));
    // One more pass through the loop gives the removed timer, due at the same moment as the kept
    // one, a chance to show up before the list is compared.
    loop.sync([] {});
    std::lock_guard guard(lock);
    EXPECT_EQ(ran, (std::vector<std::string>{"at once@orvane.cli.run", "kept@orvane.cli.run"}));
}

TEST(ChildLoop, DroppedLoopRunsNothingMore) {
    std::atomic<int> runs{0};
    const auto started = std::chrono::steady_clock::now();
    {
        ChildLoop loop("orvane.cli.run");
        loop.after(600, [&] { ++runs; });
        // This call returns only after the loop has handled it, so the loop is known to be working
        // when the scope drops it with the timer still waiting.
        loop.sync([] {});
    }
    EXPECT_EQ(runs.load(), 0);
    // Far below the ten minutes the item waits for; a guard against a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

}  // namespace
}  // namespace orvane
