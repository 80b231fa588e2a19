/*
 * Decides whether an occurrence gets a reminder, from the rule that matches it or, without one,
 * from the general policy. resolution does the work and borrows the recording rules' gate for the
 * blocking answers; the other functions put narrower questions to its result.
 */
#include "CoreDomain/Calendar/CalendarReminderRules.hpp"

#include "CoreDomain/Calendar/CalendarRecordingRules.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreDomain/Calendar/RuleScopes.hpp"

namespace orvane {

CalendarReminderRules::Resolution CalendarReminderRules::resolution(const CalendarOccurrence& occurrence,
                                                                    const MeetingAssistantPreferences& preferences) {
    auto selection = RuleScopes::select(preferences.calendarReminderRules, occurrence);
    Resolution result;
    if (selection.rule) {
        result.rule = *selection.rule;
        result.enabled = selection.rule->enabled;
    } else {
        // The policy counts only where no rule was selected, so a disabled rule silences its
        // meeting even under "all-supported".
        result.enabled = preferences.calendarReminderPolicy == "all-supported";
    }
    // Unlike the recording rules, the branches below do not ask for a known status or attendance:
    // an occurrence lacking either can still be ready for a reminder.
    if (auto settled = CalendarRecordingRules::gate(selection.ambiguous(), result.enabled, occurrence, preferences)) {
        result.readiness = *settled;
    } else if (!selection.rule) {
        // The policy alone asks for it: no fingerprint to hold the meeting to.
        result.readiness = Readiness::ready;
    } else if (MeetingKey::fingerprint(occurrence.meetingKey) != selection.rule->meetingKeyFingerprint) {
        result.readiness = Readiness::reviewRequired;
    } else {
        result.readiness = Readiness::ready;
    }
    return result;
}

CalendarReminderRules::Readiness CalendarReminderRules::readiness(const CalendarOccurrence& occurrence,
                                                                  const MeetingAssistantPreferences& preferences) {
    return resolution(occurrence, preferences).readiness;
}

bool CalendarReminderRules::eligible(const CalendarOccurrence& occurrence,
                                     const MeetingAssistantPreferences& preferences) {
    return preferences.calendarRemindersEnabled && readiness(occurrence, preferences) == Readiness::ready;
}

bool CalendarReminderRules::selected(const CalendarOccurrence& occurrence,
                                     const MeetingAssistantPreferences& preferences) {
    auto result = resolution(occurrence, preferences);
    // A canceled meeting with an enabled rule still counts as selected; the same meeting asked for
    // by the policy alone does not.
    return result.enabled && (result.rule || result.readiness == Readiness::ready);
}

}  // namespace orvane
