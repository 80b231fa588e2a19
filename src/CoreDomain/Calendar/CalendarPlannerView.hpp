#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingOccurrenceIdentity.hpp"
#include "CoreDomain/Calendar/CalendarAccess.hpp"
#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/LocalCalendar.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The calendar meetings of a range with what the user decides them by: their
// calendar, whether a reminder is chosen, whether they were recorded, and the
// fingerprint of the meeting to join. Named apart from the wire record
// CalendarPlanner: two classes of one name share their inline members at the
// link, and a copy made for the other layout then runs on this one.
struct CalendarPlannerView {
    enum class State { chooseCalendars, ready };
    static constexpr std::array<std::string_view, 2> stateTexts{"choose-calendars", "ready"};

    struct Meeting {
        CalendarOccurrence occurrence;
        std::optional<std::string> calendarTitle;
        bool reminder = false;
        bool recorded = false;
        std::optional<std::string> joinFingerprint;
        friend bool operator==(const Meeting&, const Meeting&) = default;
    };

    State state = State::chooseCalendars;
    CalendarAccess access = CalendarAccess::notDetermined;
    std::int64_t nowMs = 0;
    std::vector<Meeting> meetings;

    static std::string_view rawValue(State state) noexcept { return stateTexts[static_cast<std::size_t>(state)]; }
    static std::optional<State> stateFromRawValue(std::string_view text) noexcept;

    static CalendarPlannerView ready(const std::vector<CalendarOccurrence>& occurrences,
                                     const MeetingAssistantPreferences& preferences,
                                     const std::unordered_set<MeetingOccurrenceIdentity>& recorded,
                                     const std::vector<LocalCalendar>& calendars, CalendarAccess access,
                                     std::int64_t nowMs);
    // The meeting key's fingerprint of a joinable meeting: one with a link,
    // neither canceled nor declined.
    static std::optional<std::string> joinFingerprint(const CalendarOccurrence& occurrence);

    // {"state", "calendarAccess", "nowMs", "meetings"}.
    JSValue json() const;

    friend bool operator==(const CalendarPlannerView&, const CalendarPlannerView&) = default;
};

}  // namespace orvane
