#pragma once

#include <optional>

#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/CalendarRuleReadiness.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"

namespace orvane {

// Whether the user wants a meeting reminder for an occurrence, which rule
// says so, and whether a reminder can be shown for it.
struct CalendarReminderRules {
    using Readiness = CalendarRuleReadiness;

    struct Resolution {
        std::optional<MeetingAssistantPreferences::Rule> rule;
        bool enabled = false;
        Readiness readiness = Readiness::off;

        friend bool operator==(const Resolution&, const Resolution&) = default;
    };

    static Resolution resolution(const CalendarOccurrence& occurrence, const MeetingAssistantPreferences& preferences);
    static Readiness readiness(const CalendarOccurrence& occurrence, const MeetingAssistantPreferences& preferences);
    // Reminders are on and the occurrence is ready.
    static bool eligible(const CalendarOccurrence& occurrence, const MeetingAssistantPreferences& preferences);
    // A rule asks for a reminder (whatever the readiness), or the policy does
    // and the occurrence is ready.
    static bool selected(const CalendarOccurrence& occurrence, const MeetingAssistantPreferences& preferences);
};

}  // namespace orvane
