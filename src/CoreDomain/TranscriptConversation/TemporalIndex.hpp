#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "CoreJS/JSSort.hpp"

namespace orvane {

// Which items overlap a time range, without a scan of all of them. Items are
// held as given (a pointer or shared pointer refers to the caller's object);
// those whose start or end is not finite are dropped when building. An item
// overlaps fromMs..toMs when start < toMs and end > fromMs: ranges that only
// touch do not overlap.
template <typename Item>
class TemporalIndex {
public:
    using Time = std::function<double(const Item&)>;

    TemporalIndex(const std::vector<Item>& items, Time start, Time end)
        : start_(std::move(start)), end_(std::move(end)) {
        std::vector<Item> kept;
        kept.reserve(items.size());
        for (const Item& item : items) {
            if (std::isfinite(start_(item)) && std::isfinite(end_(item))) kept.push_back(item);
        }
        // Stable: equal starts keep their given order.
        items_ = jsSorted(kept, [this](const Item& a, const Item& b) { return start_(a) - start_(b); });
        maxEnds_.reserve(items_.size());
        double maximum = -std::numeric_limits<double>::infinity();
        for (const Item& item : items_) {
            maximum = std::max(maximum, end_(item));
            maxEnds_.push_back(maximum);
        }
    }

    // Calls visit(item) for each overlapping item in start order; a visit
    // that returns false ends the walk.
    template <typename Visit>
    void forEach(double fromMs, double toMs, Visit&& visit) const {
        if (!(fromMs < toMs)) return;
        // Every item before the first running maximum above fromMs ends at or
        // before fromMs.
        const auto first = std::upper_bound(maxEnds_.begin(), maxEnds_.end(), fromMs);
        for (auto k = static_cast<std::size_t>(first - maxEnds_.begin()); k < items_.size(); ++k) {
            const Item& item = items_[k];
            if (start_(item) >= toMs) return;
            if (end_(item) > fromMs && !visit(item)) return;
        }
    }

    std::vector<Item> operator()(double fromMs, double toMs) const {
        std::vector<Item> found;
        forEach(fromMs, toMs, [&found](const Item& item) {
            found.push_back(item);
            return true;
        });
        return found;
    }

private:
    Time start_;
    Time end_;
    std::vector<Item> items_;      // sorted by start
    std::vector<double> maxEnds_;  // running maximum of the ends of items_
};

}  // namespace orvane
