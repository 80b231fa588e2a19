/*
 * Finds the recording rule for an occurrence and reduces the outcome to one readiness value. The
 * shared gate settles the blocking answers first; what passes is then held to its identity, status
 * and attendance, and last to the meeting fingerprint kept in the rule.
 */
#include "CoreDomain/Calendar/CalendarRecordingRules.hpp"

#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreDomain/Calendar/RuleScopes.hpp"

namespace orvane {

std::optional<CalendarRecordingRules::Readiness> CalendarRecordingRules::gate(
    bool ambiguous, bool enabled, const CalendarOccurrence& occurrence,
    const MeetingAssistantPreferences& preferences) {
    if (ambiguous) return Readiness::ambiguousRules;
    if (!enabled) return Readiness::off;
    if (!RuleScopes::calendarSelected(preferences, occurrence.calendarId)) return Readiness::calendarDeselected;
    // An absent status or response compares unequal to these words, so an unknown one passes the
    // gate; resolve catches it later as reviewRequired.
    if (occurrence.status == "canceled") return Readiness::canceled;
    if (occurrence.responseStatus == "declined") return Readiness::declined;
    if (!MeetingKey::normalize(occurrence.meetingKey)) return Readiness::noSupportedLink;
    return std::nullopt;
}

CalendarRecordingRules::Resolution CalendarRecordingRules::resolve(const CalendarOccurrence& occurrence,
                                                                   const MeetingAssistantPreferences& preferences) {
    auto selection = RuleScopes::select(preferences.calendarRules, occurrence);
    Resolution resolution;
    if (selection.rule) {
        resolution.rule = *selection.rule;
        resolution.enabled = selection.rule->enabled;
    }
    // enabled can be true only when a rule was selected, and the gate stops whatever is not
    // enabled. The last comparison below may therefore dereference selection.rule without a check.
    if (auto settled = gate(selection.ambiguous(), resolution.enabled, occurrence, preferences)) {
        resolution.readiness = *settled;
    } else if (occurrence.identityStatus == "review-required" || !occurrence.status || !occurrence.responseStatus) {
        // Without a known status and attendance the event may not be the one the rule was made for.
        resolution.readiness = Readiness::reviewRequired;
    } else if (MeetingKey::fingerprint(occurrence.meetingKey) != selection.rule->meetingKeyFingerprint) {
        resolution.readiness = Readiness::reviewRequired;
    } else {
        resolution.readiness = Readiness::ready;
    }
    return resolution;
}

}  // namespace orvane
