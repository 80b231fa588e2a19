/*
 * Runs CalendarTimer against the real clock with two callbacks, one called on each tick and one on
 * each sixtieth tick, and checks the counts after stop().
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreDomain/Calendar/CalendarTimer.hpp"

namespace orvane {
namespace calendar_timer_tests {

using namespace std::chrono_literals;

TEST(CalendarTimer, StoppedDuringTheFirstPeriodNeverTicks) {
    std::atomic<int> ticks{0};
    {
        CalendarTimer timer(10s);
        timer.start([&] { ++ticks; }, [] {});
        std::this_thread::sleep_for(20ms);
        timer.stop();
    }
    EXPECT_EQ(ticks.load(), 0);
}

TEST(CalendarTimer, PollsOnEverySixtiethTick) {
    std::mutex lock;
    std::vector<int> pollsAt;
    std::atomic<int> ticks{0};
    CalendarTimer timer(10ms);
    timer.start([&] { ++ticks; },
                [&] {
                    std::lock_guard guard(lock);
                    pollsAt.push_back(ticks.load());
                });
    // The third poll is due at tick 180, so waiting for 185 leaves it time to be recorded. The
    // 20-second deadline, against about 1.85 seconds of ticking, keeps a stalled timer from
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (ticks.load() < 185 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    timer.stop();
    std::lock_guard guard(lock);
    ASSERT_GE(pollsAt.size(), 3u);
    EXPECT_EQ(std::vector<int>(pollsAt.begin(), pollsAt.begin() + 3), (std::vector<int>{60, 120, 180}));
}

}  // namespace calendar_timer_tests
}  // namespace orvane
