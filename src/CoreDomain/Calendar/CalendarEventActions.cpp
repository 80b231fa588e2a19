/*
 * Parses reminder and join requests, then reads the named events again and returns those that
 * still match. An action notes a start time and a revision once, and `assertFresh` checks both
 * between the slow steps; the lease calls move the revision from outside. Both actions go through
 * `readOccurrences`, which checks preferences and access before and after the fetch to notice a
 * change in between. A malformed request gets the invalid message, and whatever is thrown inside
 * an action becomes the stale one.
 */
#include "CoreDomain/Calendar/CalendarEventActions.hpp"

#include <algorithm>
#include <set>
#include <tuple>
#include <utility>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/CalendarMeetingLinks.hpp"
#include "CoreDomain/Calendar/CalendarReminderRules.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace event_actions {

[[noreturn]] void invalid() { throw CalendarError(CalendarEventActions::invalidMessage, -32602); }
[[noreturn]] void stale() { throw CalendarError(CalendarEventActions::staleMessage, -32000); }

// Uppercase digits are refused because the fingerprint is later compared as an exact string.
bool isLowerHex(const std::string& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The reminders switch matters only to reminder actions: a join still passes with the calendar on
// and reminders off.
bool wantsOn(const MeetingAssistantPreferences& preferences, bool requireReminders) {
    return preferences.calendarEnabled && (!requireReminders || preferences.calendarRemindersEnabled);
}

bool contains(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Runs one action and turns every failure into the stale message, so the
// companion's own texts never reach the user.
template <typename Action>
auto staleOnFailure(Action&& action) -> decltype(action()) {
    try {
        return action();
    } catch (...) {
        stale();
    }
}

}  // namespace event_actions

CalendarEventActions::CalendarEventActions(Settings settings, std::shared_ptr<LocalCalendarReading> calendar,
                                           std::function<bool()> isSessionLocked, std::function<std::int64_t()> now)
    : settings_(std::move(settings)),
      calendar_(std::move(calendar)),
      isSessionLocked_(std::move(isSessionLocked)),
      now_(std::move(now)) {}

// One bad element refuses the whole request; the identities come back in request order.
std::vector<CalendarOccurrenceIdentity> CalendarEventActions::reminderRequest(const JSValue* value) {
    const JSObject* object = CalendarValues::fields(value, {"occurrences"}, {});
    if (!object) event_actions::invalid();
    // Dereferenced without a null check, which relies on `fields` returning an object only when
    // the key is there.
    const auto* list = object->get("occurrences")->array();
    if (!list || list->empty() || list->size() > maximumIdentities) event_actions::invalid();
    std::vector<CalendarOccurrenceIdentity> identities;
    std::set<std::tuple<std::string, std::string, std::int64_t>> seen;
    for (const auto& element : *list) {
        auto identity = CalendarOccurrenceIdentity::parsing(&element);
        if (!identity) event_actions::invalid();
        // All events must start together: `readOccurrences` takes the first one's start as the
        // start of the read for all of them.
        if (!identities.empty() && identity->startMs != identities.front().startMs) event_actions::invalid();
        // The key leaves out the end time, so two entries for one occurrence with different ends
        // are still duplicates.
        if (!seen.emplace(identity->calendarId, identity->seriesId, identity->occurrenceStartMs).second)
            event_actions::invalid();
        identities.push_back(std::move(*identity));
    }
    return identities;
}

CalendarEventActions::JoinRequest CalendarEventActions::joinRequest(const JSValue* value) {
    const JSObject* object = CalendarValues::fields(value, {"occurrence", "expectedMeetingKeyFingerprint"}, {});
    if (!object) event_actions::invalid();
    auto identity = CalendarOccurrenceIdentity::parsing(object->get("occurrence"));
    const std::string* fingerprint = object->get("expectedMeetingKeyFingerprint")->string();
    if (!identity || !fingerprint || !event_actions::isLowerHex(*fingerprint)) event_actions::invalid();
    return {std::move(*identity), *fingerprint};
}

void CalendarEventActions::leaseTaken() {
    MutexLock guard(lock_);
    // The count alone would miss a lease taken and released during an action. Begun at revision 5,
    // the action finds 7 and a count of 0, and is stale by the revision.
    ++revision_;
    ++pendingMutations_;
}

void CalendarEventActions::leaseReleased() {
    MutexLock guard(lock_);
    // Held at zero, since a release without a matching lease would otherwise leave -1 and make
    // later actions stale.
    pendingMutations_ = std::max<std::int64_t>(0, pendingMutations_ - 1);
    ++revision_;
}

void CalendarEventActions::dispose() {
    MutexLock guard(lock_);
    disposed_ = true;
}

CalendarEventActions::ReadContext CalendarEventActions::context() {
    const std::int64_t start = now_();
    MutexLock guard(lock_);
    return {start, revision_};
}

// Exactly 4,000 ms after the start is still fresh, 4,001 is not, and a clock that moved back
// before the start is stale too. The clock and session callbacks run outside `lock_`.
void CalendarEventActions::assertFresh(const ReadContext& context) {
    const std::int64_t now = now_();
    {
        MutexLock guard(lock_);
        if (disposed_ || revision_ != context.revision || pendingMutations_ != 0) event_actions::stale();
    }
    if (isSessionLocked_() || context.startMs < 0 || now < context.startMs || now - context.startMs > budgetMs)
        event_actions::stale();
}

// With a start of 10,000 and a clock at 11,500, 2,500 ms are left, giving 2.5. Past the deadline
// the result stays at 0.001, so the calendar is never handed a zero or negative timeout.
double CalendarEventActions::secondsLeft(const ReadContext& context) const {
    const std::int64_t left = std::max<std::int64_t>(1, context.startMs + budgetMs - now_());
    return static_cast<double>(left) / 1000.0;
}

void CalendarEventActions::fullAccess(const ReadContext& context) {
    if (calendar_->access(secondsLeft(context)) != CalendarAccess::fullAccess) event_actions::stale();
    // The access call may itself have used up the budget.
    assertFresh(context);
}

std::vector<CalendarOccurrence> CalendarEventActions::readOccurrences(
    const ReadContext& context, const std::vector<CalendarOccurrenceIdentity>& identities, bool requireReminders) {
    const MeetingAssistantPreferences first = settings_();
    assertFresh(context);
    if (!event_actions::wantsOn(first, requireReminders)) event_actions::stale();

    // Points into `identities`, which must outlive this call. Events in unselected calendars are
    // dropped quietly, and only an empty remainder is stale.
    std::vector<const CalendarOccurrenceIdentity*> wanted;
    for (const auto& identity : identities)
        if (event_actions::contains(first.selectedCalendarIds, identity.calendarId)) wanted.push_back(&identity);
    if (wanted.empty()) event_actions::stale();
    fullAccess(context);

    std::vector<std::string> calendarIds;
    std::int64_t largestEnd = 0;
    for (const auto* identity : wanted) {
        if (!event_actions::contains(calendarIds, identity->calendarId)) calendarIds.push_back(identity->calendarId);
        largestEnd = std::max(largestEnd, identity->endMs);
    }
    const std::int64_t startMs = wanted.front()->startMs;
    // Ends at the latest wanted end, but no more than 31 days after the start.
    const std::int64_t endMs = std::min(startMs + longestReadMs, largestEnd);
    const auto fetched = calendar_->occurrences(calendarIds, startMs, endMs, secondsLeft(context));
    assertFresh(context);
    fullAccess(context);

    const MeetingAssistantPreferences second = settings_();
    assertFresh(context);
    // Compared as sets, so reordering the selection during the read does not make the action
    // stale.
    const std::set<std::string> firstSelection(first.selectedCalendarIds.begin(), first.selectedCalendarIds.end());
    const std::set<std::string> secondSelection(second.selectedCalendarIds.begin(), second.selectedCalendarIds.end());
    if (!event_actions::wantsOn(second, requireReminders) || firstSelection != secondSelection) event_actions::stale();
    fullAccess(context);
    const std::int64_t nowMs = now_();

    std::vector<CalendarOccurrence> kept;
    for (const auto* identity : wanted) {
        const CalendarOccurrence* candidate = nullptr;
        // Exactly one match is needed: none means the event is gone, and two leave it unclear
        // which was meant.
        std::size_t matches = 0;
        for (const auto& occurrence : fetched) {
            if (occurrence.calendarId == identity->calendarId && occurrence.seriesId == identity->seriesId &&
                occurrence.occurrenceStartMs == identity->occurrenceStartMs) {
                candidate = &occurrence;
                ++matches;
            }
        }
        if (matches != 1) continue;
        // A moved event keeps its occurrence key but not its times, so it is dropped here.
        if (candidate->startMs != identity->startMs || candidate->endMs != identity->endMs) continue;
        if (nowMs >= identity->endMs) continue;
        if (candidate->status == "canceled" || candidate->responseStatus == "declined") continue;
        // Judged by the second preferences, so reminder rules edited during the fetch already
        // apply.
        if (requireReminders &&
            (!second.calendarRemindersEnabled ||
             CalendarReminderRules::resolution(*candidate, second).readiness != CalendarRuleReadiness::ready ||
             !CalendarMeetingLinks::supported(*candidate)))
            continue;
        kept.push_back(*candidate);
    }
    // Some events may fail as long as one is kept: a request for three can return one.
    if (kept.empty()) event_actions::stale();
    assertFresh(context);
    return kept;
}

std::vector<CalendarOccurrence> CalendarEventActions::resolveReminder(
    const std::vector<CalendarOccurrenceIdentity>& identities) {
    return event_actions::staleOnFailure([&] {
        const ReadContext started = context();
        assertFresh(started);
        auto occurrences = readOccurrences(started, identities, true);
        std::vector<CalendarOccurrence> current;
        // Time has passed since `readOccurrences` took its clock value, so events that ended
        // meanwhile are removed.
        for (auto& occurrence : occurrences)
            if (occurrence.endMs > now_()) current.push_back(std::move(occurrence));
        if (current.empty()) event_actions::stale();
        assertFresh(started);
        return current;
    });
}

CalendarOccurrence CalendarEventActions::joinTarget(const CalendarOccurrenceIdentity& identity,
                                                    const std::string& expectedFingerprint) {
    return event_actions::staleOnFailure([&] {
        const ReadContext started = context();
        assertFresh(started);
        // `front()` has an element to return because `readOccurrences` throws rather than giving
        // back an empty list.
        auto occurrence = readOccurrences(started, {identity}, false).front();
        // Computed from the event just read, so a meeting key changed since the caller got its
        // fingerprint refuses the join.
        const auto fingerprint = MeetingKey::fingerprint(occurrence.meetingKey);
        if (!CalendarMeetingLinks::supported(occurrence) || !fingerprint || *fingerprint != expectedFingerprint ||
            now_() >= occurrence.endMs)
            event_actions::stale();
        assertFresh(started);
        return occurrence;
    });
}

}  // namespace orvane
