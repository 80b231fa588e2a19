#pragma once

#include <cstdint>
#include <optional>

namespace orvane {

// Local day boundaries of a calendar and time zone: days of 23 or 25 hours
// count as whole days. Times are epoch milliseconds as doubles.
class LocalDays {
public:
    virtual ~LocalDays() = default;
    // The start of the local day that contains the time; none when the
    // calendar cannot say.
    virtual std::optional<double> startOfDay(double epochMs) const = 0;
    // The time `days` whole local days after (or before) the time.
    virtual std::optional<double> adding(double epochMs, std::int64_t days) const = 0;
};

}  // namespace orvane
