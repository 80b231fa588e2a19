#include "CoreDomain/UI/ProgressEstimator.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace orvane {

namespace {
// No report for this long after the last gain counts as a stall.
constexpr double stallMs = 10'000;
// The rate is read over this much recent history.
constexpr double windowMs = 30'000;
// Too short or too small a history gives no time.
constexpr double minimumSpanMs = 5'000;
constexpr double minimumGain = 0.02;
}  // namespace

std::optional<ProgressEstimator::Estimate> ProgressEstimator::observe(double completed, double newTotal, double atMs) {
    if (!std::isfinite(completed) || !std::isfinite(newTotal) || !std::isfinite(atMs)) return std::nullopt;
    if (completed < 0 || newTotal <= 0 || completed > newTotal) return std::nullopt;
    const double fraction = completed / newTotal;

    if (!points.empty()) {
        const double last = points.back().fraction;
        if (newTotal != total || fraction < last) {
            total = newTotal;
            points.clear();
        }
        if (points.empty() || fraction > last) {
            // After a stall the rate restarts from where progress stood when
            // the stall was last seen, not from before it.
            if (observedAtMs - changedAtMs >= stallMs) points.assign(1, Point{last, observedAtMs});
            points.push_back(Point{fraction, atMs});
            changedAtMs = atMs;
        }
    } else {
        total = newTotal;
        points.push_back(Point{fraction, atMs});
        changedAtMs = atMs;
    }
    observedAtMs = atMs;

    // The newest point always stays, however old.
    std::vector<Point> kept;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (i + 1 == points.size() || atMs - points[i].atMs <= windowMs) kept.push_back(points[i]);
    points = std::move(kept);

    Estimate estimate{static_cast<int>(std::min(99.0, std::floor(fraction * 100))), std::nullopt};
    if (fraction >= 1 || atMs - changedAtMs >= stallMs) return estimate;
    const double span = points.back().atMs - points.front().atMs;
    const double gain = points.back().fraction - points.front().fraction;
    if (span >= minimumSpanMs && gain >= minimumGain)
        estimate.remainingSeconds = std::max(1.0, std::ceil((1 - fraction) * span / gain / 1000));
    return estimate;
}

}  // namespace orvane
