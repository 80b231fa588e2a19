#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "CoreDomain/Calendar/CaseTexts.hpp"

namespace orvane {

// Whether a reminder or an automatic recording rule can act on an occurrence,
// and if not, why. Reminder and recording rules share the eight cases.
enum class CalendarRuleReadiness {
    off,
    ready,
    calendarDeselected,
    noSupportedLink,
    canceled,
    declined,
    reviewRequired,
    ambiguousRules
};

inline constexpr std::array<std::string_view, 8> calendarRuleReadinessTexts{
    "off",      "ready",    "calendar-deselected", "no-supported-link",
    "canceled", "declined", "review-required",     "ambiguous-rules"};

constexpr std::string_view rawValue(CalendarRuleReadiness readiness) noexcept {
    return calendarRuleReadinessTexts[static_cast<std::size_t>(readiness)];
}

// Exact, case-sensitive match of one of the eight texts.
constexpr std::optional<CalendarRuleReadiness> calendarRuleReadinessFromRawValue(std::string_view text) noexcept {
    return caseNamed<CalendarRuleReadiness>(calendarRuleReadinessTexts, text);
}

}  // namespace orvane
