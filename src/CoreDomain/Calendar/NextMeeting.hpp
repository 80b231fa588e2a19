#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingAutomationAttempt.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingOccurrenceIdentity.hpp"
#include "CoreDomain/Calendar/CalendarAccess.hpp"
#include "CoreDomain/Calendar/CalendarOccurrence.hpp"
#include "CoreDomain/Calendar/LocalCalendar.hpp"
#include "CoreDomain/Calendar/LocalDays.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The next-meeting card: the user's next meeting, how close it is, and when
// the card stops being true.
struct NextMeeting {
    enum class State { chooseCalendars, none, laterToday, soon, started, anotherDay };
    static constexpr std::array<std::string_view, 6> stateTexts{"choose-calendars", "none",       "later-today", "soon",
                                                                "started",          "another-day"};
    // Within this of its start a meeting is "soon".
    static constexpr std::int64_t leadMs = 300'000;
    // Whole days after today that the card looks at.
    static constexpr std::int64_t horizonDays = 7;
    // Attempts in these states count as recorded.
    static constexpr std::array<MeetingAutomationAttempt::State, 3> recordedStates{
        MeetingAutomationAttempt::State::recording, MeetingAutomationAttempt::State::saved,
        MeetingAutomationAttempt::State::manualStop};

    State state = State::chooseCalendars;
    CalendarAccess access = CalendarAccess::notDetermined;
    std::int64_t nowMs = 0;
    std::optional<CalendarOccurrence> meeting;
    std::optional<std::string> calendarTitle;
    std::optional<std::int64_t> changesAtMs;

    static std::string_view rawValue(State state) noexcept { return stateTexts[static_cast<std::size_t>(state)]; }
    static std::optional<State> stateFromRawValue(std::string_view text) noexcept;

    // Never "choose-calendars"; reads no clock of its own.
    static NextMeeting choose(const std::vector<CalendarOccurrence>& occurrences,
                              const std::unordered_set<MeetingOccurrenceIdentity>& recorded,
                              const std::vector<LocalCalendar>& calendars, CalendarAccess access, std::int64_t nowMs,
                              const LocalDays& days);
    // The start of the local day of `ms`, moved by `adding` whole local days.
    static std::int64_t dayStart(std::int64_t ms, const LocalDays& days, std::int64_t adding);

    // "soon" or "started".
    bool recordable() const noexcept { return state == State::soon || state == State::started; }
    // {"state", "calendarAccess", "nowMs", "meeting"?, "changesAtMs"?}.
    JSValue json() const;

    friend bool operator==(const NextMeeting&, const NextMeeting&) = default;
};

}  // namespace orvane
