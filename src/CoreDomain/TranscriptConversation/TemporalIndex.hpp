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
// touch do not overlap. Each item's times are read once, when building: the
// caller's objects must not change them while the index is used.
template <typename Item>
class TemporalIndex {
public:
    using Time = std::function<double(const Item&)>;

    TemporalIndex(const std::vector<Item>& items, const Time& start, const Time& end) {
        std::vector<Timed> kept;
        kept.reserve(items.size());
        for (const Item& item : items) {
            const double startMs = start(item);
            const double endMs = end(item);
            if (std::isfinite(startMs) && std::isfinite(endMs)) kept.push_back({startMs, endMs, item});
        }
        // Stable: equal starts keep their given order.
        items_ = jsSorted(kept, [](const Timed& a, const Timed& b) { return a.startMs - b.startMs; });
        maxEnds_.reserve(items_.size());
        double maximum = -std::numeric_limits<double>::infinity();
        for (const Timed& item : items_) {
            maximum = std::max(maximum, item.endMs);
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
            const Timed& timed = items_[k];
            if (timed.startMs >= toMs) return;
            if (timed.endMs > fromMs && !visit(timed.item)) return;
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
    struct Timed {
        double startMs;
        double endMs;
        Item item;
    };

    std::vector<Timed> items_;     // sorted by start
    std::vector<double> maxEnds_;  // running maximum of the ends of items_
};

}  // namespace orvane
