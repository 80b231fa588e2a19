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

    // What keeps any rule from acting on the occurrence, in this order: the
    // calendar not in use, a canceled or declined event, no supported
    // meeting key. Reminder rules share the order.
    static std::optional<Readiness> blocked(const CalendarOccurrence& occurrence,
                                            const MeetingAssistantPreferences& preferences);
};

}  // namespace orvane
