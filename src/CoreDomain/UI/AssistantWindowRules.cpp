/*
 * Changes the recording, reminder or processing rule of one calendar event. Each apply method
 * first has checkedEvent compare the request with the calendar as it stands, then makes its own
 * tests, and at last hands edit a transform of the preferences. The transform takes out the rules
 * with the same calendar, series and scope and, unless the change clears the rule, adds one new
 * rule. It tests the calendar's selection again, because update runs it on preferences read anew.
 * A refusal, before or inside the transform, is thrown before anything is sent to be stored.
 */
#include <algorithm>
#include <functional>
#include <utility>

#include "CoreDomain/Calendar/CalendarMeetingLinks.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreDomain/UI/AssistantWindow.hpp"

// Rules for one calendar event: checked against the calendar as it is now,
// then the event's rule of that scope replaced, or removed for "inherit".
namespace orvane {

namespace {

using Kind = int;  // index into the message rows: recording, reminder, processing

// The numeric value of RuleKind indexes this table and the next, so a new kind needs a row in
// both, in the order of the enumerators.
const char* const selectFirst[] = {
    "Select this calendar and allow Calendar access before adding a rule.",
    "Select this calendar and allow Calendar access before saving a reminder.",
    "Select this calendar and allow Calendar access before changing processing.",
};
const char* const deselected[] = {
    "This calendar was deselected. Select it before saving a rule.",
    "This calendar was deselected. Select it before saving a reminder.",
    "This calendar was deselected. Select it before changing processing.",
};
constexpr const char* timeChanged = "The event time changed. Refresh Calendar and review it again.";
constexpr const char* linkChanged = "The meeting link changed. Refresh Calendar and review it again.";
constexpr const char* notRecurring = "This event is not part of a recurring series.";
constexpr const char* manualOnly = "This event is available for manual recording only.";
constexpr const char* consentFirst =
    "Review recording sources and confirm everyone's recording consent before saving this rule.";
constexpr const char* sourcesChanged =
    "Recording sources changed or could not be read. Refresh Calendar and review them again.";
constexpr const char* remindersNeedLink = "Reminders need a current event with a supported meeting link.";
constexpr const char* currentMeetingFirst = "Choose a current meeting before setting automatic processing.";

// An empty optional differs from a filled one, so an event with no status and no response counts
// as current; just the exact words "canceled" and "declined" rule it out.
bool isCurrent(const CalendarOccurrence& occurrence) {
    return occurrence.status != std::optional<std::string>("canceled") &&
           occurrence.responseStatus != std::optional<std::string>("declined");
}

// Both parts are needed: with calendarEnabled off, a calendar that is still listed counts as not
// selected.
bool selected(const MeetingAssistantPreferences& preferences, const std::string& calendarId) {
    const auto& ids = preferences.selectedCalendarIds;
    return preferences.calendarEnabled && std::find(ids.begin(), ids.end(), calendarId) != ids.end();
}

// The result is compared with == in removeMatching, so a stored rule is replaced only when its
// scope equals the one built here from the kind and the start time.
MeetingAssistantPreferences::Rule::Scope scopeOf(Mutation::Scope scope, std::int64_t startMs) {
    return scope == Mutation::Scope::series ? MeetingAssistantPreferences::Rule::Scope::series(startMs)
                                            : MeetingAssistantPreferences::Rule::Scope::occurrence(startMs);
}

// Removes every rule of the key; the first one removed, if any.
template <typename R>
std::optional<R> removeMatching(std::vector<R>& rules, const CalendarOccurrenceIdentity& occurrence,
                                const MeetingAssistantPreferences::Rule::Scope& scope) {
    std::optional<R> existing;
    std::erase_if(rules, [&](const R& rule) {
        const bool matches =
            rule.calendarId == occurrence.calendarId && rule.seriesId == occurrence.seriesId && rule.scope == scope;
        // The copy is taken while the rule is still in the list, since erase_if destroys it. With
        // two matches of ids "r1" and "r2", "r1" is handed back and both are erased, so the
        // caller's one push leaves a single rule for the key.
        if (matches && !existing) existing = rule;
        return matches;
    });
    return existing;
}

// The new rule of the key: the replaced rule's id and, without a fingerprint
// of the event, its fingerprint or the placeholder.
MeetingAssistantPreferences::Rule switchRule(const std::optional<MeetingAssistantPreferences::Rule>& existing,
                                             const std::function<std::string()>& makeID,
                                             const CalendarOccurrenceIdentity& occurrence,
                                             const MeetingAssistantPreferences::Rule::Scope& scope, bool enabled,
                                             const std::optional<std::string>& eventFingerprint) {
    MeetingAssistantPreferences::Rule rule;
    // Reusing the id lets a rule that is switched on or off keep its identity; makeID runs only
    // when nothing was replaced.
    rule.id = existing ? existing->id : makeID();
    rule.calendarId = occurrence.calendarId;
    rule.seriesId = occurrence.seriesId;
    rule.enabled = enabled;
    // An enabled recording rule arrives with a fingerprint, because applyRule refuses it
    // otherwise. The two fallbacks serve the other cases, such as switching recording off for an
    // event that has none.
    rule.meetingKeyFingerprint = eventFingerprint ? *eventFingerprint
                                 : existing       ? existing->meetingKeyFingerprint
                                                  : std::string(AssistantWindow::placeholderFingerprint);
    rule.scope = scope;
    return rule;
}

}  // namespace

// Returns the event as the calendar gives it now, so callers judge that copy and not the details
// in the request. The order of the tests decides which message is shown when several would fail.
// Recording gets its own messages for a changed time or link, the other kinds the general one.
CalendarOccurrence AssistantWindow::checkedEvent(RuleKind kind, Mutation::Scope scope,
                                                 const CalendarOccurrenceIdentity& occurrence,
                                                 const std::optional<std::string>& fingerprint) {
    const auto row = static_cast<Kind>(kind);
    const Preferences read = readPreferences();
    // The selection is tested first, so access() is not asked for a calendar that is not selected.
    // A failed access call yields "unavailable", which is refused here like every answer but
    // "full-access".
    if (!selected(read.preferences, occurrence.calendarId) || access() != "full-access")
        throw UIGatewayError(selectFirst[row]);
    const auto found = current(occurrence);
    if (!found) throw UIGatewayError(eventChanged);
    // Either end counts: a meeting of 10:00 to 10:30 that now runs until 11:00 is refused although
    // its start is the same.
    if (found->startMs != occurrence.startMs || found->endMs != occurrence.endMs)
        throw UIGatewayError(kind == RuleKind::recording ? timeChanged : eventChanged);
    // Two optionals are compared, so an event that had no fingerprint and still has none passes,
    // while one that gained or lost it is refused.
    if (MeetingKey::fingerprint(found->meetingKey) != fingerprint)
        throw UIGatewayError(kind == RuleKind::recording ? linkChanged : eventChanged);
    // Access is asked for again because it may have been withdrawn while the event was looked up.
    if (kind != RuleKind::recording && access() != "full-access") throw UIGatewayError(eventChanged);
    if (scope == Mutation::Scope::series && !found->isRecurring) throw UIGatewayError(notRecurring);
    return *found;
}

void AssistantWindow::applyRule(const Mutation::RecordingRule& change) {
    const auto row = static_cast<Kind>(RuleKind::recording);
    // The series test comes after the manual-only test for recordings.
    const CalendarOccurrence found =
        checkedEvent(RuleKind::recording, Mutation::Scope::occurrence, change.occurrence, change.fingerprint);
    const auto eventFingerprint = MeetingKey::fingerprint(found.meetingKey);
    // An action other than "record" and "inherit" is stored as a rule with enabled false.
    const bool record = change.action == "record";
    // Only switching on needs a fingerprint and a current event; a rule of a canceled or declined
    // meeting can still be switched off or cleared.
    if (record && (!eventFingerprint || !isCurrent(found))) throw UIGatewayError(manualOnly);
    // checkedEvent was given the occurrence scope, so its own series test did not apply.
    if (change.scope == Mutation::Scope::series && !found.isRecurring) throw UIGatewayError(notRecurring);
    if (record) {
        if (!change.consentConfirmed) throw UIGatewayError(consentFirst);
        const auto setup = recordingSetup();
        bool unchanged = false;
        // The sources in use now must equal those the request expects. A setup that can't be read,
        // is no object or comes without an expected one leaves unchanged false, and the rule is
        // refused.
        if (setup && setup->object() && change.expectedSetup) {
            const JSValue* mode = (*setup)["captureMode"];
            const JSValue* label = (*setup)["microphoneLabel"];
            const JSValue expectedLabel =
                change.expectedSetup->microphoneLabel ? JSValue(*change.expectedSetup->microphoneLabel) : JSValue();
            // A label missing on either side becomes a default JSValue, so two missing labels are
            // equal, while a label against none is a change.
            unchanged = mode && mode->string() && *mode->string() == change.expectedSetup->captureMode &&
                        (label ? *label : JSValue()) == expectedLabel;
        }
        if (!unchanged) {
            // The refresh is started and not waited for; it renews the reading that snapshot()
            // shows, so the user can review the present sources.
            setup_->refresh();
            throw UIGatewayError(sourcesChanged);
        }
    }
    edit([&](MeetingAssistantPreferences preferences) {
        // The calendar may have been deselected since checkedEvent read the preferences; throwing
        // here stops update before its save call.
        if (!selected(preferences, change.occurrence.calendarId)) throw UIGatewayError(deselected[row]);
        const auto scope = scopeOf(change.scope, change.occurrence.occurrenceStartMs);
        const auto existing = removeMatching(preferences.calendarRules, change.occurrence, scope);
        if (change.action == "inherit") return preferences;
        preferences.calendarRules.push_back(
            switchRule(existing, makeID_, change.occurrence, scope, record, eventFingerprint));
        // The general switches are only ever turned on here, since a recording rule is stored
        // together with them. Clearing or disabling a rule leaves them as they are.
        if (record) {
            preferences.assistanceEnabled = true;
            preferences.automaticRecordingEnabled = true;
        }
        return preferences;
    });
}

void AssistantWindow::applyReminder(const Mutation::ReminderRule& change) {
    const auto row = static_cast<Kind>(RuleKind::reminder);
    const CalendarOccurrence found =
        checkedEvent(RuleKind::reminder, change.scope, change.occurrence, change.fingerprint);
    const bool remind = change.action == "remind";
    // Switching a reminder off or clearing it needs neither a link nor a current event.
    if (remind && (!CalendarMeetingLinks::supported(found) || !isCurrent(found)))
        throw UIGatewayError(remindersNeedLink);
    const auto eventFingerprint = MeetingKey::fingerprint(found.meetingKey);
    edit([&](MeetingAssistantPreferences preferences) {
        if (!selected(preferences, change.occurrence.calendarId)) throw UIGatewayError(deselected[row]);
        const auto scope = scopeOf(change.scope, change.occurrence.occurrenceStartMs);
        const auto existing = removeMatching(preferences.calendarReminderRules, change.occurrence, scope);
        if (change.action == "inherit") return preferences;
        preferences.calendarReminderRules.push_back(
            switchRule(existing, makeID_, change.occurrence, scope, remind, eventFingerprint));
        if (remind) {
            // The policy is overwritten whatever it was before, and stays so when the reminder is
            // later cleared.
            preferences.calendarRemindersEnabled = true;
            preferences.calendarReminderPolicy = "selected-meetings";
        }
        return preferences;
    });
}

void AssistantWindow::applyProcessing(const Mutation::ProcessingRule& change) {
    const auto row = static_cast<Kind>(RuleKind::processing);
    // Targets other than "inherit" and "off" must pass validateBriefTarget and need a current
    // event.
    const bool provider = change.briefTarget != "inherit" && change.briefTarget != "off";
    auto check = [&] {
        const CalendarOccurrence found =
            checkedEvent(RuleKind::processing, change.scope, change.occurrence, change.fingerprint);
        if (provider && !isCurrent(found)) throw UIGatewayError(currentMeetingFirst);
    };
    check();
    // Validating the target calls out and may take long, and meanwhile the event could move or be
    // canceled, so the whole check is made again before the edit.
    if (provider) {
        validateBriefTarget(change.briefTarget);
        check();
    }
    edit([&](MeetingAssistantPreferences preferences) {
        if (!selected(preferences, change.occurrence.calendarId)) throw UIGatewayError(deselected[row]);
        const auto scope = scopeOf(change.scope, change.occurrence.occurrenceStartMs);
        const auto existing = removeMatching(preferences.calendarProcessingRules, change.occurrence, scope);
        // Only a change without set removes the rule; with it, "off" and "inherit" are stored as
        // targets like the others.
        if (!change.set) return preferences;
        MeetingAssistantPreferences::ProcessingRule rule;
        rule.id = existing ? existing->id : makeID_();
        rule.calendarId = change.occurrence.calendarId;
        rule.seriesId = change.occurrence.seriesId;
        // The request's fingerprint can be stored as it came, because checkedEvent found it equal
        // to the event's. No placeholder is put in.
        rule.meetingKeyFingerprint = change.fingerprint;
        rule.briefTarget = change.briefTarget;
        rule.scope = scope;
        preferences.calendarProcessingRules.push_back(std::move(rule));
        return preferences;
    });
}

}  // namespace orvane
