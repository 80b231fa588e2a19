#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace orvane {

// The calendar permission state. `unavailable` stands for a state that could
// not be learned at all (no companion, a failed run).
enum class CalendarAccess { notDetermined, fullAccess, denied, restricted, writeOnly, unavailable };

inline constexpr std::array<CalendarAccess, 6> calendarAccessAllCases{
    CalendarAccess::notDetermined, CalendarAccess::fullAccess, CalendarAccess::denied,
    CalendarAccess::restricted,    CalendarAccess::writeOnly,  CalendarAccess::unavailable};

constexpr std::string_view rawValue(CalendarAccess access) noexcept {
    switch (access) {
        case CalendarAccess::notDetermined:
            return "not-determined";
        case CalendarAccess::fullAccess:
            return "full-access";
        case CalendarAccess::denied:
            return "denied";
        case CalendarAccess::restricted:
            return "restricted";
        case CalendarAccess::writeOnly:
            return "write-only";
        case CalendarAccess::unavailable:
            return "unavailable";
    }
    return "unavailable";
}

// Exact, case-sensitive match of one of the six texts.
constexpr std::optional<CalendarAccess> calendarAccessFromRawValue(std::string_view text) noexcept {
    for (auto access : calendarAccessAllCases)
        if (rawValue(access) == text) return access;
    return std::nullopt;
}

}  // namespace orvane
