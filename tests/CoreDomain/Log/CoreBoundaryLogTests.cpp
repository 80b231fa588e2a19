/*
 * Checks that failures caught at a boundary become rate-limited warnings that name the exception's
 * type and the activity but leave out its text. The limiter is first tested alone with made-up
 * time points, so nothing has to wait. The later tests go through CoreBoundaryLog::caught on the
 * real clock and read the lines back from CapturedLog. Counts outlast a single call, so each
 * logging test uses event names of its own.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreLogRateLimit.hpp"
#include "support/CapturedLog.hpp"

namespace orvane::boundary_log_test {

// An exception no boundary knows, carrying a text that must never be logged.
struct DriverFault : std::runtime_error {
    DriverFault() : std::runtime_error("token=hunter2 /home/someone/.keys/profile") {}
};

using Clock = CoreLogRateLimit::Clock;
using namespace std::chrono_literals;

TEST(CoreLogRateLimitTest, OneLineOfAKindPerIntervalCountingTheHeldBack) {
    CoreLogRateLimit limit(8, 1s);
    const Clock::time_point start{};
    struct Step {
        const char* kind;
        Clock::duration at;
        // No value means the line is held back. A number means it is logged, and tells how many of
        // its kind were held back since the last logged one.
        std::optional<std::uint64_t> admitted;
    };
    // The interval runs from the last logged line and includes its end: "a" is logged at 0, held
    // at 10 and 999, and logged at 1000 with 2. The count then starts over, so 5000 reports only
    // the one from 1500.
    const std::vector<Step> steps{
        {"a", 0ms, 0},              // first of its kind
        {"a", 10ms, std::nullopt},  // held back
        {"b", 20ms, 0},             // another kind is not held by the first
        {"a", 999ms, std::nullopt},
        {"a", 1000ms, 2},  // the interval is over: two were held back
        {"a", 1500ms, std::nullopt},
        {"b", 1500ms, 0},
        {"a", 5000ms, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.kind) + " at " + std::to_string(step.at / 1ms) + "ms");
        EXPECT_EQ(limit.admit(step.kind, start + step.at), step.admitted);
    }
}

// A full table forgets the kind heard from least recently, never growing.
TEST(CoreLogRateLimitTest, AFullTableMakesRoomByForgettingTheOldestKind) {
    CoreLogRateLimit limit(2, 1s);
    const Clock::time_point start{};
    EXPECT_EQ(limit.admit("a", start), 0u);
    EXPECT_EQ(limit.admit("b", start + 1ms), 0u);
    // Both places are taken; "a" was last heard at 0 ms and "b" at 1 ms, so "a" goes.
    EXPECT_EQ(limit.admit("c", start + 2ms), 0u);            // takes the place of "a"
    EXPECT_EQ(limit.admit("b", start + 3ms), std::nullopt);  // still held
    EXPECT_EQ(limit.admit("c", start + 4ms), std::nullopt);
    EXPECT_EQ(limit.admit("a", start + 5ms), 0u);  // forgotten, so new again
}

TEST(CoreBoundaryLogTest, ABurstLogsOnceWithTheTypeAndActivityButNeverTheText) {
    testing::CapturedLog log;
    for (int i = 0; i < 5; ++i) {
        try {
            throw DriverFault();
        } catch (...) {
            CoreBoundaryLog::caught("test_boundary_burst", "reading a test store");
        }
    }
    auto lines = log.events("test_boundary_burst");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(testing::CapturedLog::text(lines[0], "level"), "warning");
    EXPECT_EQ(testing::CapturedLog::text(lines[0], "error"), "orvane::boundary_log_test::DriverFault");
    EXPECT_EQ(testing::CapturedLog::text(lines[0], "activity"), "reading a test store");
    // The field is absent, not zero, when nothing was held back.
    EXPECT_EQ(lines[0].count("suppressed"), 0u);
    for (const std::string& line : log.lines()) {
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
        EXPECT_EQ(line.find("keys"), std::string::npos) << line;
    }

    // After a second the next failure is logged again, counting the held-back four.
    std::this_thread::sleep_for(1100ms);
    try {
        // A thrown int is no std::exception, yet its type is named too. The four held back before
        // it were of another type, so the type does not separate one kind from another.
        throw 7;
    } catch (...) {
        CoreBoundaryLog::caught("test_boundary_burst", "reading a test store");
    }
    lines = log.events("test_boundary_burst");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(testing::CapturedLog::text(lines[1], "error"), "int");
    ASSERT_EQ(lines[1].count("suppressed"), 1u);
    EXPECT_EQ(lines[1].at("suppressed"), JSONValue(4));
}

TEST(CoreBoundaryLogTest, ThreadsFailingAtOnceLogOneLinePerKind) {
    testing::CapturedLog log;
    // Holds the threads back until all eight exist, so that their first failures compete.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 50; ++i) {
                try {
                    throw std::bad_alloc();
                } catch (...) {
                    // Four threads with 50 failures each share a name, so 200 calls per name must
                    // come down to one line.
                    CoreBoundaryLog::caught(t % 2 == 0 ? "test_boundary_even" : "test_boundary_odd", "racing");
                }
            }
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(log.events("test_boundary_even").size(), 1u);
    EXPECT_EQ(log.events("test_boundary_odd").size(), 1u);
    EXPECT_EQ(testing::CapturedLog::text(log.events("test_boundary_odd").at(0), "error"), "std::bad_alloc");
}

// With no exception being handled there is no type to name, and the call still returns a usable
// word.
TEST(CoreBoundaryLogTest, OutsideACatchTheTypeIsUnknown) { EXPECT_EQ(CoreBoundaryLog::currentErrorType(), "unknown"); }

}  // namespace orvane::boundary_log_test
