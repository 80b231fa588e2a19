/*
 * Picks the one meeting to show from a list of occurrences and works out when that answer expires.
 * choose() drops what is over, refused or already recorded, splits the rest into near and later by
 * the lead time, and takes a near meeting before any later one. dayStart() supplies the day limits
 * for the later ones, and json() writes the finished card out. The time is passed in, so equal
 * inputs give an equal card.
 */
#include "CoreDomain/Calendar/NextMeeting.hpp"

#include <algorithm>
#include <cmath>

#include "CoreDomain/Calendar/CalendarOccurrenceOrder.hpp"
#include "CoreDomain/Calendar/CaseTexts.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

std::optional<NextMeeting::State> NextMeeting::stateFromRawValue(std::string_view text) noexcept {
    return caseNamed<State>(stateTexts, text);
}

std::int64_t NextMeeting::dayStart(std::int64_t ms, const LocalDays& days, std::int64_t adding) {
    constexpr double dayMs = 86'400'000.0;
    // The floor in the UTC fallback keeps times before 1970 in their own day: -1 gives
    // -86,400,000, not 0. The second fallback moves by fixed 24-hour days.
    double at = static_cast<double>(ms);
    // A calendar that cannot place the time: its UTC day.
    double start = days.startOfDay(at).value_or(std::floor(at / dayMs) * dayMs);
    double moved = days.adding(start, adding).value_or(start + static_cast<double>(adding) * dayMs);
    // Rounded half away from zero.
    return std::llround(moved);
}

NextMeeting NextMeeting::choose(const std::vector<CalendarOccurrence>& occurrences,
                                const std::unordered_set<MeetingOccurrenceIdentity>& recorded,
                                const std::vector<LocalCalendar>& calendars, CalendarAccess access, std::int64_t nowMs,
                                const LocalDays& days) {
    // These point into `occurrences`, so they hold only during this call; the card gets a copy.
    std::vector<const CalendarOccurrence*> pending;
    for (const auto& occurrence : occurrences) {
        if (occurrence.status == "canceled" || occurrence.responseStatus == "declined" || nowMs >= occurrence.endMs)
            continue;
        // Matched by the identity start, so a recorded meeting that was moved to another time
        // still counts as recorded.
        if (recorded.count({occurrence.calendarId, occurrence.seriesId, occurrence.occurrenceStartMs})) continue;
        pending.push_back(&occurrence);
    }
    std::vector<const CalendarOccurrence*> near;
    std::vector<const CalendarOccurrence*> later;
    // Both lists keep the sorted order, which the front() and back() picks below rely on. A start
    // of 1,000,000 is near from 700,000 on; the 128-bit subtraction cannot overflow.
    for (auto position : CalendarOccurrenceOrder::sorted(pending)) {
        const auto* occurrence = pending[position];
        // Starting within the lead time, or already started.
        if (static_cast<__int128>(nowMs) >= static_cast<__int128>(occurrence->startMs) - leadMs)
            near.push_back(occurrence);
        else
            later.push_back(occurrence);
    }
    // `access` is only passed through; it does not affect the choice.
    NextMeeting card{State::none, access, nowMs, std::nullopt, std::nullopt, std::nullopt};
    const CalendarOccurrence* shown = nullptr;
    auto upcoming = std::find_if(near.begin(), near.end(), [&](const auto* o) { return nowMs < o->startMs; });
    if (upcoming != near.end()) {
        // About to start wins over in progress.
        shown = *upcoming;
        card.state = State::soon;
        card.changesAtMs = shown->startMs;
    } else if (!near.empty()) {
        // The greatest in the listing order: the latest start, then the latest end.
        shown = near.back();
        card.state = State::started;
        // The next meeting may become "soon" before this one ends: with an end at 3,600,000 and a
        // next start at 3,000,000, the card changes at 2,700,000.
        card.changesAtMs = later.empty() ? shown->endMs : std::min(shown->endMs, later.front()->startMs - leadMs);
    } else {
        // Even an empty card expires at midnight, since the days it looks at move on.
        std::int64_t tomorrow = dayStart(nowMs, days, 1);
        card.changesAtMs = tomorrow;
        // The limit is exclusive, hence the + 1: today and seven whole days after it are covered.
        if (!later.empty() && later.front()->startMs < dayStart(nowMs, days, horizonDays + 1)) {
            shown = later.front();
            if (shown->startMs < tomorrow) {
                card.state = State::laterToday;
                card.changesAtMs = shown->startMs - leadMs;
            } else {
                card.state = State::anotherDay;
                // A meeting at 00:02 tomorrow turns "soon" at 23:57 today, ahead of midnight.
                card.changesAtMs = std::min(shown->startMs - leadMs, tomorrow);
            }
        }
    }
    if (shown) {
        card.meeting = *shown;
        // With no matching calendar the meeting is still shown, and its title stays unset.
        auto calendar = std::find_if(calendars.begin(), calendars.end(), [&](const LocalCalendar& each) {
            return canonicallyEqual(each.id, shown->calendarId);
        });
        if (calendar != calendars.end()) card.calendarTitle = calendar->title;
    }
    return card;
}

JSValue NextMeeting::json() const {
    std::optional<JSValue> shown;
    if (meeting) {
        shown = JSValue::obj(
            {{"calendarId", JSValue(meeting->calendarId)},
             {"seriesId", JSValue(meeting->seriesId)},
             {"occurrenceStartMs", JSValue(meeting->occurrenceStartMs)},
             {"startMs", JSValue(meeting->startMs)},
             {"endMs", JSValue(meeting->endMs)},
             {"title", JSValue(meeting->title)},
             {"calendarTitle", calendarTitle ? std::optional<JSValue>(JSValue(*calendarTitle)) : std::nullopt}});
    }
    return JSValue::obj({{"state", JSValue(rawValue(state))},
                         {"calendarAccess", JSValue(orvane::rawValue(access))},
                         {"nowMs", JSValue(nowMs)},
                         {"meeting", std::move(shown)},
                         {"changesAtMs", changesAtMs ? std::optional<JSValue>(JSValue(*changesAtMs)) : std::nullopt}});
}

}  // namespace orvane
