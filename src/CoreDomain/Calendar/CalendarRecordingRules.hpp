#pragma once

#include <optional>

#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/CalendarRuleReadiness.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"

namespace orvane {

// Whether the user's rules ask to record an occurrence automatically and
// whether the occurrence qualifies now.
struct CalendarRecordingRules {
    using Readiness = CalendarRuleReadiness;

    struct Resolution {
        // A rule was selected and it is enabled.
        bool enabled = false;
        std::optional<MeetingAssistantPreferences::Rule> rule;
        Readiness readiness = Readiness::off;

        friend bool operator==(const Resolution&, const Resolution&) = default;
    };

    static Resolution resolve(const CalendarOccurrence& occurrence, const MeetingAssistantPreferences& preferences);

    // The readiness every rule kind settles first, in this order: conflicting
    // rules, nothing asked, the calendar not in use, a canceled or declined
    // event, no supported meeting key. None when the occurrence passes them
    // all; reminder rules share the order.
    static std::optional<Readiness> gate(bool ambiguous, bool enabled, const CalendarOccurrence& occurrence,
                                         const MeetingAssistantPreferences& preferences);
};

}  // namespace orvane
