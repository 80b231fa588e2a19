#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreJS/Mutex.hpp"

namespace orvane {

// Lets through at most one log line of a kind per interval, so a failure that
// repeats on every call cannot flood standard error. Holds at most `kinds`
// kinds: a new kind beyond that takes the place of the one heard from least
// recently. Any thread may call.
class CoreLogRateLimit {
public:
    using Clock = std::chrono::steady_clock;

    CoreLogRateLimit(std::size_t kinds, Clock::duration interval);

    // Nothing when a line of `kind` went through less than the interval
    // before `now`; otherwise how many lines of it were held back since.
    std::optional<std::uint64_t> admit(std::string_view kind, Clock::time_point now);

private:
    struct Kind {
        std::string name;
        Clock::time_point last;
        std::uint64_t held = 0;
    };

    const std::size_t capacity_;
    const Clock::duration interval_;
    Mutex lock_;
    std::vector<Kind> kinds_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
