#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Calendar/CalendarAccess.hpp"
#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/LocalCalendar.hpp"

namespace orvane {

// How the rest of the core reads the user's local calendars. Every call may
// block its thread for as long as the implementation's time-out.
class LocalCalendarReading {
public:
    struct AccessAndCalendars {
        CalendarAccess access = CalendarAccess::unavailable;
        std::vector<LocalCalendar> calendars;
        friend bool operator==(const AccessAndCalendars&, const AccessAndCalendars&) = default;
    };

    virtual ~LocalCalendarReading() = default;

    // Never fails: `unavailable` when the state cannot be learned.
    virtual CalendarAccess access(std::optional<double> timeoutSeconds) = 0;
    virtual CalendarAccess requestFullAccess() = 0;
    virtual std::vector<LocalCalendar> calendars() = 0;
    // Never fails: (`unavailable`, none) when the state cannot be learned.
    virtual AccessAndCalendars accessAndCalendars() = 0;
    virtual std::vector<CalendarOccurrence> occurrences(const std::vector<std::string>& calendarIds,
                                                        std::int64_t startMs, std::int64_t endMs,
                                                        std::optional<double> timeoutSeconds) = 0;

    // With the implementation's default time-out.
    CalendarAccess access() { return access(std::nullopt); }
    std::vector<CalendarOccurrence> occurrences(const std::vector<std::string>& calendarIds, std::int64_t startMs,
                                                std::int64_t endMs) {
        return occurrences(calendarIds, startMs, endMs, std::nullopt);
    }
};

}  // namespace orvane
