/*
 * Feeds ProgressEstimator timed reports of work done and checks the percentage and the remaining
 * seconds it gives back. An estimator keeps state between reports, so each case and each story
 * starts with a new one. The first test shows that a refused report leaves that state as it was,
 * and the second follows whole histories through stalls, restarts and old points.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/UI/ProgressEstimator.hpp"

namespace orvane {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(ProgressEstimatorTest, RefusesReportsThatAreNotPartOfAPositiveTotal) {
    struct Case {
        const char* label;
        double completed, total, atMs;
    };
    const std::vector<Case> cases{
        {"nothing of nothing", 0, 0, 1000}, {"more than the total", 5, 4, 1000}, {"negative done", -1, 4, 1000},
        {"negative total", 1, -2, 1000},    {"done not finite", nan, 4, 1000},   {"total not finite", 1, inf, 1000},
        {"time not finite", 1, 4, nan},
    };
    for (const auto& c : cases) {
        ProgressEstimator estimator;
        // A valid report first, so that there is a total, a point and two times that a refused
        // report could wrongly change.
        ASSERT_TRUE(estimator.observe(1, 64, 500));
        EXPECT_FALSE(estimator.observe(c.completed, c.total, c.atMs)) << c.label;
        // Nothing of the refused report is kept.
        EXPECT_EQ(estimator.total, 64) << c.label;
        ASSERT_EQ(estimator.points.size(), 1u) << c.label;
        EXPECT_EQ(estimator.observedAtMs, 500) << c.label;
        EXPECT_EQ(estimator.changedAtMs, 500) << c.label;
    }
}

// Each story feeds its reports in order; totals of 64 keep every fraction exact.
TEST(ProgressEstimatorTest, EstimatesFromTheRecentRate) {
    // The percentage is rounded down and stops at 99: 3 of 64 is 4.69 % and shows 4.
    struct Report {
        double completed, total, atMs;
        int percent;
        std::optional<double> remaining;
    };
    struct Story {
        const char* label;
        std::vector<Report> reports;
    };
    const std::optional<double> none;
    // The time is the elapsed time multiplied by the fraction left over the fraction gained,
    // rounded up. For 2 of 64 after 5 s that is 5 * 62 / 2 = 155. After the stall the history
    // starts again at 2 of 64 and 18000 ms, so 6 of 64 at 23000 gives 5 * 58 / 4 = 72.5, shown as
    // 73. The change of total from 64 to 32 keeps the fraction equal (2/64 = 1/32), so the new
    // total alone restarts the history.
    const std::vector<Story> stories{
        {"a short history gives no time", {{0, 64, 0, 0, none}, {2, 64, 4999, 3, none}}},
        {"5 s and 2 % give a time, rounded up", {{0, 64, 0, 0, none}, {2, 64, 5000, 3, 155}, {3, 64, 6000, 4, 122}}},
        {"a small gain gives no time however long", {{0, 64, 0, 0, none}, {1, 64, 20000, 1, none}}},
        {"an equal fraction keeps the history", {{0, 64, 0, 0, none}, {2, 64, 8000, 3, 248}, {2, 64, 17999, 3, 248}}},
        {"a stall clears the time, and the history restarts at the stalled fraction",
         {{0, 64, 0, 0, none},
          {2, 64, 8000, 3, 248},
          {2, 64, 18000, 3, none},
          {4, 64, 20000, 6, none},
          {6, 64, 23000, 9, 73}}},
        {"points older than 30 s are dropped",
         {{0, 64, 0, 0, none}, {2, 64, 8000, 3, 248}, {4, 64, 40000, 6, none}, {8, 64, 46000, 12, 84}}},
        {"a new total restarts the history", {{0, 64, 0, 0, none}, {2, 64, 8000, 3, 248}, {1, 32, 9000, 3, none}}},
        {"a falling fraction restarts the history",
         {{0, 64, 0, 0, none}, {2, 64, 8000, 3, 248}, {1, 64, 9000, 1, none}, {5, 64, 14000, 7, 74}}},
        {"a finished preparation shows 99 without a time", {{0, 100, 0, 0, none}, {100, 100, 10000, 99, none}}},
        {"a time is at least one second", {{0, 64, 0, 0, none}, {63.9, 64, 5000, 99, 1}}},
    };
    for (const auto& story : stories) {
        ProgressEstimator estimator;
        for (std::size_t i = 0; i < story.reports.size(); ++i) {
            const auto& r = story.reports[i];
            auto estimate = estimator.observe(r.completed, r.total, r.atMs);
            // ASSERT, because the lines below dereference the estimate.
            ASSERT_TRUE(estimate) << story.label << " #" << i;
            EXPECT_EQ(estimate->percent, r.percent) << story.label << " #" << i;
            EXPECT_EQ(estimate->remainingSeconds, r.remaining) << story.label << " #" << i;
        }
    }
}

}  // namespace
}  // namespace orvane
