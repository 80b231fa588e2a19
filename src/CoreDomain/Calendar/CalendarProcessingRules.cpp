/*
 * Decides from the saved processing rules which brief target a recording gets. resolve() selects a
 * rule and checks that the event still has the meeting it was made for; processing() reduces the
 * result to a target and an optional warning.
 */
#include "CoreDomain/Calendar/CalendarProcessingRules.hpp"

#include "CoreDomain/Calendar/CaseTexts.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreDomain/Calendar/RuleScopes.hpp"

namespace orvane {

std::optional<CalendarProcessingRules::Readiness> CalendarProcessingRules::readinessFromRawValue(
    std::string_view text) noexcept {
    return caseNamed<Readiness>(readinessTexts, text);
}

CalendarProcessingRules::Resolution CalendarProcessingRules::resolve(const CalendarOccurrence& occurrence,
                                                                     const MeetingAssistantPreferences& preferences) {
    auto selection = RuleScopes::select(preferences.calendarProcessingRules, occurrence);
    // A conflict carries no rule and turns the brief off, where having no rule at all inherits.
    if (selection.ambiguous()) return {"off", std::nullopt, Readiness::ambiguousRules};
    if (!selection.rule) return {"inherit", std::nullopt, Readiness::ready};
    const auto& rule = *selection.rule;
    // A rule saved with fingerprint A holds while the event gives A; with B, or none, the target
    // becomes "off" and the rule is returned for review.
    auto fingerprint = MeetingKey::fingerprint(occurrence.meetingKey);
    // A rule made without a meeting holds only while the event still has no
    // key at all; an unsupported key is a change too.
    bool sameMeeting =
        fingerprint ? rule.meetingKeyFingerprint == fingerprint : !rule.meetingKeyFingerprint && !occurrence.meetingKey;
    if (!sameMeeting) return {"off", rule, Readiness::reviewRequired};
    return {rule.briefTarget, rule, rule.briefTarget == "off" ? Readiness::off : Readiness::ready};
}

JSValue CalendarProcessingRules::processing(const CalendarOccurrence& occurrence,
                                            const MeetingAssistantPreferences& preferences) {
    auto resolution = resolve(occurrence, preferences);
    // A rule that deliberately says "off" gives the same target but no warning.
    bool needsReview =
        resolution.readiness == Readiness::reviewRequired || resolution.readiness == Readiness::ambiguousRules;
    return JSValue::obj({{"briefTarget", JSValue(resolution.briefTarget)},
                         {"warning", needsReview ? JSValue(reviewWarning) : JSValue(nullptr)}});
}

}  // namespace orvane
