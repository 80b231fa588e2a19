#pragma once

#include <optional>
#include <vector>

namespace orvane {

// Turns a language preparation's progress reports into a percentage and a
// remaining-time estimate from the recent rate of progress. Times are epoch
// milliseconds; a value, copied freely.
struct ProgressEstimator {
    struct Point {
        double fraction;
        double atMs;
    };
    struct Estimate {
        int percent;                             // 0 to 99
        std::optional<double> remainingSeconds;  // whole, at least 1
        friend bool operator==(const Estimate&, const Estimate&) = default;
    };

    double total = 0;
    std::vector<Point> points;  // oldest first
    double changedAtMs = 0;     // the last observation that added a point
    double observedAtMs = 0;    // the last accepted observation

    // Nothing, and no change, for a report that is not a proper part of a
    // positive total.
    std::optional<Estimate> observe(double completed, double total, double atMs);
};

}  // namespace orvane
