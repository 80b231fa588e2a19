/*
 * Checks which meeting the next-meeting card shows at a given moment, when the card has to be
 * worked out again, and how it is printed for the wire. The moment is passed in as epoch
 * milliseconds and days come from a fixed New York zone, so the outcome does not hang on the
 * host's clock; one check alone uses the host's zone. The card tests go through the choose()
 * helper, which turns occurrences and a moment into a card. Midnights, on which the card's day
 * limits rest, are also checked directly through dayStart().
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Calendar/IcuLocalDays.hpp"
#include "CoreDomain/Calendar/NextMeeting.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {
namespace next_meeting_tests {

using State = NextMeeting::State;
constexpr std::int64_t minute = 60'000;
constexpr std::int64_t hour = 60 * minute;
constexpr std::int64_t midnight = 1'714'536'000'000;  // 2024-05-01 00:00 in New York
// 1714572000000, the moment at which the cards below are chosen.
constexpr std::int64_t ten = midnight + 10 * hour;

const IcuLocalDays newYork("America/New_York");

CalendarOccurrence meeting(std::string series, std::int64_t startMs, std::int64_t endMs, std::string calendar = "cal") {
    // Built first, because the list below moves series away.
    std::string title = "Meeting " + series;
    // startMs is given twice: as the occurrence start, which belongs to the identity, and as the
    // actual start, which may move.
    return {
        std::move(calendar), std::move(series), startMs, startMs, endMs, std::move(title), false, {}, {}, {}, {}, {}};
}

NextMeeting choose(const std::vector<CalendarOccurrence>& occurrences, std::int64_t now,
                   const std::unordered_set<MeetingOccurrenceIdentity>& recorded = {}) {
    // Only "cal" has a title here, so a meeting of another calendar has none to print.
    return NextMeeting::choose(occurrences, recorded, {{"cal", "Work"}}, CalendarAccess::fullAccess, now, newYork);
}

TEST(NextMeetingTest, ChoosesTheCardOfTheClock) {
    struct Case {
        const char* name;
        std::vector<CalendarOccurrence> occurrences;
        State state;
        std::optional<std::string> shown;
        // The next moment at which the card may differ, given the same occurrences.
        std::int64_t changesAtMs;
    };
    // A meeting is soon from 5 minutes before its start, inclusive: at 10:00 one at 10:05 is soon,
    // while one a millisecond later becomes soon at 10:00:00.001. A running meeting's card changes
    // at its end, or earlier if another becomes soon: a 10:30 start gives 10:25. A card for
    // another day changes at midnight, but at 23:58 for a 00:03 start. The horizon ends eight days
    // after today's midnight, exclusive: a start 1 ms before that is shown, one exactly there is
    // not.
    const std::vector<Case> cases{
        {"exactly 5 minutes ahead", {meeting("a", ten + 5 * minute, ten + hour)}, State::soon, "a", ten + 5 * minute},
        {"5 minutes and 1 ms ahead", {meeting("a", ten + 5 * minute + 1, ten + hour)}, State::laterToday, "a", ten + 1},
        {"about to start beats running",
         {meeting("run", ten - hour, ten + hour), meeting("next", ten + 2 * minute, ten + hour)},
         State::soon,
         "next",
         ten + 2 * minute},
        {"latest start of two running",
         {meeting("late", ten - minute, ten + hour), meeting("early", ten - hour, ten + 2 * hour)},
         State::started,
         "late",
         ten + hour},
        {"latest end of two equal starts",
         {meeting("long", ten - hour, ten + 2 * hour), meeting("short", ten - hour, ten + hour)},
         State::started,
         "long",
         ten + 2 * hour},
        {"running with a later one",
         {meeting("run", ten - hour, ten + hour), meeting("later", ten + 30 * minute, ten + hour)},
         State::started,
         "run",
         ten + 25 * minute},
        {"ending exactly now is over",
         {meeting("gone", ten - hour, ten), meeting("b", ten + hour, ten + 2 * hour)},
         State::laterToday,
         "b",
         ten + hour - 5 * minute},
        {"tomorrow at 09:00",
         {meeting("t", midnight + 33 * hour, midnight + 34 * hour)},
         State::anotherDay,
         "t",
         midnight + 24 * hour},
        {"tomorrow at 00:03",
         {meeting("t", midnight + 24 * hour + 3 * minute, midnight + 25 * hour)},
         State::anotherDay,
         "t",
         midnight + 24 * hour - 2 * minute},
        {"nine days away",
         {meeting("far", midnight + 9 * 24 * hour, midnight + 9 * 24 * hour + hour)},
         State::none,
         std::nullopt,
         midnight + 24 * hour},
        {"seven days after tomorrow is beyond",
         {meeting("edge", midnight + 8 * 24 * hour, midnight + 8 * 24 * hour + hour)},
         State::none,
         std::nullopt,
         midnight + 24 * hour},
        {"the last day of the horizon",
         {meeting("edge", midnight + 8 * 24 * hour - 1, midnight + 8 * 24 * hour + hour)},
         State::anotherDay,
         "edge",
         midnight + 24 * hour},
        {"nothing", {}, State::none, std::nullopt, midnight + 24 * hour},
    };
    for (const auto& each : cases) {
        auto card = choose(each.occurrences, ten);
        EXPECT_EQ(card.state, each.state) << each.name;
        // A card without a meeting has nothing to dereference, so optionals are compared.
        EXPECT_EQ(card.meeting ? std::optional<std::string>(card.meeting->seriesId) : std::nullopt, each.shown)
            << each.name;
        EXPECT_EQ(card.changesAtMs, each.changesAtMs) << each.name;
        EXPECT_EQ(card.recordable(), each.state == State::soon || each.state == State::started) << each.name;
    }
}

TEST(NextMeetingTest, SkipsCanceledDeclinedAndRecordedMeetings) {
    // The three meetings to be skipped start an hour before the shown one, so any that slipped
    // through would be chosen instead.
    auto canceled = meeting("canceled", ten + hour, ten + 2 * hour);
    canceled.status = "canceled";
    auto declined = meeting("declined", ten + hour, ten + 2 * hour);
    declined.responseStatus = "declined";
    auto recorded = meeting("recorded", ten + hour, ten + 2 * hour);
    auto shown = meeting("shown", ten + 2 * hour, ten + 3 * hour);
    // Recorded under its identity, which a moved start does not change.
    recorded.startMs += 1;
    auto card = choose({canceled, declined, recorded, shown}, ten, {{"cal", "recorded", ten + hour}});
    ASSERT_TRUE(card.meeting);
    EXPECT_EQ(card.meeting->seriesId, "shown");
}

TEST(NextMeetingTest, PrintsTheWireRecord) {
    WireSchemaValidator schema;
    // The meeting starts at 10:01, and that start, 1714572060000, is also when the card changes
    // from soon to started.
    auto soon = choose({meeting("a", ten + minute, ten + hour)}, ten);
    EXPECT_EQ(soon.json().compact(),
              R"({"state":"soon","calendarAccess":"full-access","nowMs":1714572000000,"meeting":{"calendarId":"cal",)"
              R"("seriesId":"a","occurrenceStartMs":1714572060000,"startMs":1714572060000,"endMs":1714575600000,)"
              R"("title":"Meeting a","calendarTitle":"Work"},"changesAtMs":1714572060000})");
    // A calendar without a known title leaves the key out instead of printing an empty or null
    // one.
    auto untitled = choose({meeting("a", ten + minute, ten + hour, "other")}, ten);
    EXPECT_FALSE(untitled.json()["meeting"]->object()->has("calendarTitle"));
    // With no meeting the key is absent, and the card changes at the next midnight: 1714536000000
    // + 86400000 = 1714622400000.
    auto none = choose({}, ten);
    EXPECT_EQ(none.json().compact(),
              R"({"state":"none","calendarAccess":"full-access","nowMs":1714572000000,"changesAtMs":1714622400000})");
    // Built by hand, because the choose() helper passes full access. Its empty fields leave out
    // both the meeting and changesAtMs.
    NextMeeting choosing{State::chooseCalendars, CalendarAccess::denied, ten, {}, {}, {}};
    EXPECT_EQ(choosing.json().compact(),
              R"({"state":"choose-calendars","calendarAccess":"denied","nowMs":1714572000000})");
    for (const auto& card : {soon, untitled, none, choosing})
        EXPECT_TRUE(schema.accepts(JSONValue::from(card.json()), "CalendarNextMeeting")) << card.json().compact();
    EXPECT_EQ(NextMeeting::stateFromRawValue("another-day"), State::anotherDay);
    // Raw values are spelled with hyphens; another spelling gives nullopt, not a default state.
    EXPECT_EQ(NextMeeting::stateFromRawValue("anotherDay"), std::nullopt);
}

// A calendar that cannot add days.
class NoDayArithmetic final : public LocalDays {
public:
    std::optional<double> startOfDay(double epochMs) const override { return newYork.startOfDay(epochMs); }
    // Returning nothing forces dayStart() to fall back on a step of its own.
    std::optional<double> adding(double, std::int64_t) const override { return std::nullopt; }
};

TEST(NextMeetingTest, LocalDaysFollowTheZone) {
    struct Case {
        std::int64_t at;
        std::int64_t start;
        std::int64_t tomorrow;
    };
    // The first two moments are noon on the days when New York changes to daylight time and back;
    // the third lies on an ordinary day.
    for (auto [at, start, tomorrow] :
         {Case{1'710'086'400'000, 1'710'046'800'000, 1'710'129'600'000},
          Case{1'730'653'200'000, 1'730'606'400'000, 1'730'696'400'000}, Case{ten, midnight, midnight + 24 * hour}}) {
        EXPECT_EQ(NextMeeting::dayStart(at, newYork, 0), start);
        EXPECT_EQ(NextMeeting::dayStart(at, newYork, 1), tomorrow);
    }
    // These days last 23 and 25 hours, so adding a fixed 24 hours would miss the next midnight by
    // an hour on both.
    EXPECT_EQ(NextMeeting::dayStart(1'710'086'400'000, newYork, 1) - 1'710'046'800'000, 23 * hour);
    EXPECT_EQ(NextMeeting::dayStart(1'730'653'200'000, newYork, 1) - 1'730'606'400'000, 25 * hour);
    // The fallback adds 24 hours to the day's start. On this 23-hour day that gives 1710133200000,
    // which is 01:00 local time and not midnight.
    EXPECT_EQ(NextMeeting::dayStart(1'710'086'400'000, NoDayArithmetic(), 1), 1'710'046'800'000 + 24 * hour);
    // The host's zone, whatever it is, gives a day start at most a day back.
    IcuLocalDays host;
    auto start = NextMeeting::dayStart(ten, host, 0);
    EXPECT_LE(start, ten);
    // 26 hours leaves room for a host zone whose day has 25.
    EXPECT_GT(start, ten - 26 * hour);
}

}  // namespace next_meeting_tests
}  // namespace orvane
