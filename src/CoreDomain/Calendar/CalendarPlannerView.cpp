/*
 * Assembles the list of meetings for the calendar planner and turns it into JSON. ready() indexes
 * the calendar titles by normalized id, orders the occurrences through CalendarOccurrenceOrder,
 * and attaches the title, reminder choice, recorded mark and join fingerprint to each; json() then
 * writes that result without looking anything up again.
 */
#include "CoreDomain/Calendar/CalendarPlannerView.hpp"

#include <unordered_map>

#include "CoreDomain/Calendar/CalendarOccurrenceOrder.hpp"
#include "CoreDomain/Calendar/CaseTexts.hpp"
#include "CoreDomain/Calendar/CalendarReminderRules.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

std::optional<CalendarPlannerView::State> CalendarPlannerView::stateFromRawValue(std::string_view text) noexcept {
    return caseNamed<State>(stateTexts, text);
}

// Stricter than a key alone: without a join link there is no fingerprint, even if the meeting key
// would give one.
std::optional<std::string> CalendarPlannerView::joinFingerprint(const CalendarOccurrence& occurrence) {
    if (!occurrence.joinUrl || occurrence.status == "canceled" || occurrence.responseStatus == "declined")
        return std::nullopt;
    return MeetingKey::fingerprint(occurrence.meetingKey);
}

CalendarPlannerView CalendarPlannerView::ready(const std::vector<CalendarOccurrence>& occurrences,
                                               const MeetingAssistantPreferences& preferences,
                                               const std::unordered_set<MeetingOccurrenceIdentity>& recorded,
                                               const std::vector<LocalCalendar>& calendars, CalendarAccess access,
                                               std::int64_t nowMs) {
    // The first calendar of each id names it.
    std::unordered_map<std::string, const std::string*> titles;
    // Scratch space for nfcForm; each result is copied into its own string before the next call
    // reuses it.
    std::string buffer;
    // try_emplace keeps the first entry when ids repeat. The map stores pointers into `calendars`,
    // which outlives it.
    for (const auto& calendar : calendars)
        titles.try_emplace(std::string(nfcForm(calendar.id, buffer)), &calendar.title);

    // Pointers spare a copy for sorting. They stand in the order of `occurrences`, so the sorted
    // positions index that vector directly.
    std::vector<const CalendarOccurrence*> listed;
    listed.reserve(occurrences.size());
    for (const auto& occurrence : occurrences) listed.push_back(&occurrence);
    CalendarPlannerView planner{State::ready, access, nowMs, {}};
    planner.meetings.reserve(occurrences.size());
    for (auto position : CalendarOccurrenceOrder::sorted(listed)) {
        const auto& occurrence = occurrences[position];
        auto title = titles.find(std::string(nfcForm(occurrence.calendarId, buffer)));
        // An occurrence whose calendar is not listed stays in the plan, only without a title.
        planner.meetings.push_back(
            {occurrence, title == titles.end() ? std::nullopt : std::optional<std::string>(*title->second),
             CalendarReminderRules::selected(occurrence, preferences),
             recorded.count({occurrence.calendarId, occurrence.seriesId, occurrence.occurrenceStartMs}) != 0,
             joinFingerprint(occurrence)});
    }
    return planner;
}

JSValue CalendarPlannerView::json() const {
    JSValue::Array listed;
    listed.reserve(meetings.size());
    for (const auto& meeting : meetings) {
        // Hands an absent text on as an empty optional, not as an empty string.
        auto present = [](const std::optional<std::string>& text) {
            return text ? std::optional<JSValue>(JSValue(*text)) : std::nullopt;
        };
        listed.push_back(JSValue::obj({{"occurrence", meeting.occurrence.json()},
                                       {"calendarTitle", present(meeting.calendarTitle)},
                                       {"reminder", JSValue(meeting.reminder)},
                                       {"recorded", JSValue(meeting.recorded)},
                                       {"joinFingerprint", present(meeting.joinFingerprint)}}));
    }
    // The qualified name is needed because the member rawValue(State) hides the namespace function
    // for CalendarAccess.
    return JSValue::obj({{"state", JSValue(rawValue(state))},
                         {"calendarAccess", JSValue(orvane::rawValue(access))},
                         {"nowMs", JSValue(nowMs)},
                         {"meetings", JSValue(std::move(listed))}});
}

}  // namespace orvane
