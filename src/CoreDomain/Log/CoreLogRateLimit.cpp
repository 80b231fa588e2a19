/*
 * Keeps one entry per kind, with the time of its last admitted line and the count refused since,
 * and decides under one lock whether the next line may pass.
 */
#include "CoreDomain/Log/CoreLogRateLimit.hpp"
#include "CoreJS/MutexLock.hpp"

#include <algorithm>

namespace orvane {

CoreLogRateLimit::CoreLogRateLimit(std::size_t kinds, Clock::duration interval)
    : capacity_(std::max<std::size_t>(kinds, 1)), interval_(interval) {
    kinds_.reserve(capacity_);
}

std::optional<std::uint64_t> CoreLogRateLimit::admit(std::string_view kind, Clock::time_point now) {
    MutexLock guard(lock_);
    // Few kinds exist (one per place that logs), so a scan beats a map here.
    auto found = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& each) { return each.name == kind; });
    if (found != kinds_.end()) {
        if (now - found->last < interval_) {
            // The time stays put here, so a steady stream still passes once per interval: with 1
            // s, calls at 0, 0.4, 0.9 and 1.1 s give 0, nothing, nothing and 2.
            ++found->held;
            return std::nullopt;
        }
        const std::uint64_t held = found->held;
        found->last = now;
        found->held = 0;
        return held;
    }
    if (kinds_.size() < capacity_) {
        kinds_.push_back(Kind{std::string(kind), now, 0});
    } else {
        // capacity_ is at least 1, so there is an entry to replace; its held count is lost.
        auto oldest = std::min_element(kinds_.begin(), kinds_.end(),
                                       [](const Kind& a, const Kind& b) { return a.last < b.last; });
        *oldest = Kind{std::string(kind), now, 0};
    }
    return 0;
}

}  // namespace orvane
