/*
 * Formats a time point as fixed-width UTC text by splitting it into a calendar day and the time
 * within that day.
 */
#include "RecordingCore/RecordingClock.hpp"

#include <cstdio>

namespace orvane {

std::string OrvaneRecordingClock::now() { return string(std::chrono::system_clock::now()); }

std::string OrvaneRecordingClock::string(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    // Floor rounds towards the past, also before 1970: half a millisecond before the epoch gives
    // 23:59:59.999 of the previous day, never a negative time.
    const auto ms = floor<milliseconds>(time);
    const auto day = floor<days>(ms);
    const year_month_day date(day);
    const hh_mm_ss clock(ms - day);
    char buffer[48];
    const int length =
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace orvane
