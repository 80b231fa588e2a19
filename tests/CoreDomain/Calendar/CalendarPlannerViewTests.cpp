/*
 * Builds a planner view from a handful of occurrences and checks the order of its meetings, the
 * marks on each one and the JSON it prints. Small helpers supply occurrences that differ only in
 * the fields under test, plus one fixed set of preferences and calendar titles. The meetings are
 * told apart by title or series id, which the checks use as labels.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Calendar/CalendarPlannerView.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {
namespace calendar_planner_tests {

// The identity start is separate from the actual times, which stay at 1000 to 2000 unless a test
// moves them. This lets two occurrences tie on time and differ in identity.
CalendarOccurrence occurrence(std::string calendar, std::string series, std::int64_t identityStart = 100,
                              std::string title = "Sync") {
    return {std::move(calendar),
            std::move(series),
            identityStart,
            1000,
            2000,
            std::move(title),
            false,
            "confirmed",
            "stable",
            "accepted",
            "zoom:123456",
            "https://zoom.us/j/123456"};
}

// Only calendar a is selected, and its title is listed twice, so that the tests can see how
// selection and repeated titles are treated. Calendars missing from the title list are allowed.
CalendarPlannerView plan(const std::vector<CalendarOccurrence>& occurrences,
                         const std::unordered_set<MeetingOccurrenceIdentity>& recorded = {}) {
    MeetingAssistantPreferences preferences;
    preferences.calendarEnabled = true;
    preferences.selectedCalendarIds = {"a"};
    preferences.calendarReminderPolicy = "all-supported";
    return CalendarPlannerView::ready(occurrences, preferences, recorded,
                                      {{"a", "Work"}, {"a", "Second"}, {"b", "Home"}}, CalendarAccess::fullAccess, 5);
}

std::vector<std::string> order(const CalendarPlannerView& planner) {
    std::vector<std::string> titles;
    for (const auto& meeting : planner.meetings) titles.push_back(meeting.occurrence.title);
    return titles;
}

// In the second check, f comes before both spellings of é. Comparing raw bytes would place the
// decomposed one ahead of it, as that begins with a plain e, and would treat the two spellings as
// different calendars.
TEST(CalendarPlannerTest, SortsByTimesThenCanonicalTextsAndKeepsTheCompanionsOrderOfEquals) {
    auto late = occurrence("a", "s", 100, "late");
    late.startMs = 1500;
    auto longer = occurrence("a", "s", 100, "longer");
    longer.endMs = 3000;
    // Start decides first, putting late last with 1500. End comes next and puts longer, with 3000,
    // behind the rest. Ties are then settled by calendar, series and identity start. The meetings
    // called first and second are equal in all of these, so they keep their input order, which
    // requires a stable sort.
    EXPECT_EQ(order(plan({late, longer, occurrence("b", "s", 100, "b"), occurrence("a", "t", 100, "a-t"),
                          occurrence("a", "s", 200, "a-s-200"), occurrence("a", "s", 100, "first"),
                          occurrence("a", "s", 100, "second")})),
              (std::vector<std::string>{"first", "second", "a-s-200", "a-t", "b", "longer", "late"}));
    // "é" decomposed and precomposed is one calendar, so the series decides.
    EXPECT_EQ(order(plan({occurrence("\u00e9", "b", 100, "nfc-b"), occurrence("f", "a", 100, "f"),
                          occurrence("e\u0301", "a", 100, "nfd-a")})),
              (std::vector<std::string>{"f", "nfd-a", "nfc-b"}));
}

TEST(CalendarPlannerTest, MarksEachMeeting) {
    auto canceled = occurrence("a", "canceled");
    canceled.status = "canceled";
    auto declined = occurrence("a", "declined");
    declined.responseStatus = "declined";
    auto unsupported = occurrence("a", "unsupported");
    unsupported.meetingKey = "webex:1";
    auto unlinked = occurrence("a", "unlinked");
    // The meeting key stays, so this occurrence loses its join fingerprint but keeps its reminder.
    unlinked.joinUrl.reset();
    auto moved = occurrence("a", "moved");
    // Only the actual start moves. The recorded set below names identity start 100, so a
    // rescheduled meeting is still recognised as recorded.
    moved.startMs = 1200;
    auto other = occurrence("elsewhere", "other");
    auto planner = plan({canceled, declined, unsupported, unlinked, moved, other, occurrence("b", "joinable")},
                        {{"a", "moved", 100}});
    for (const auto& meeting : planner.meetings) {
        const auto& series = meeting.occurrence.seriesId;
        // Joining does not depend on the selected calendars: other and joinable lie outside the
        // selection and still get a fingerprint.
        EXPECT_EQ(meeting.joinFingerprint.has_value(), series == "joinable" || series == "other" || series == "moved")
            << series;
        EXPECT_EQ(meeting.recorded, series == "moved") << series;
        // Reminders under "all-supported": ready meetings of the selected calendar, link or not.
        EXPECT_EQ(meeting.reminder, series == "unlinked" || series == "moved") << series;
    }
    // The record is held in a variable because meetings below refers into it. Taking them from a
    // temporary would leave the reference dangling.
    auto json = planner.json();
    const auto& meetings = *json["meetings"]->array();
    ASSERT_EQ(meetings.size(), 7u);
    for (const auto& meeting : meetings) {
        const auto& calendar = *(*meeting["occurrence"])["calendarId"]->string();
        // The key is left out for a calendar without a title, not printed as null or as empty
        // text. Of the two titles listed for calendar a, the first is used.
        EXPECT_EQ(meeting.object()->has("calendarTitle"), calendar != "elsewhere");
        if (calendar == "a") {
            EXPECT_EQ(*meeting["calendarTitle"]->string(), "Work");
        }
    }
}

TEST(CalendarPlannerTest, PrintsTheWireRecord) {
    WireSchemaValidator schema;
    CalendarPlannerView choosing{CalendarPlannerView::State::chooseCalendars, CalendarAccess::notDetermined, 7, {}};
    EXPECT_EQ(choosing.json().compact(),
              R"({"state":"choose-calendars","calendarAccess":"not-determined","nowMs":7,"meetings":[]})");
    auto ready = plan({occurrence("a", "s"), occurrence("elsewhere", "t")});
    // The meeting is copied out before the temporary record ends, so it can be used in the next
    // statement.
    auto first = ready.json()["meetings"]->array()->front();
    EXPECT_EQ(first.compact(), R"({"occurrence":)" + occurrence("a", "s").json().compact() +
                                   R"(,"calendarTitle":"Work","reminder":true,"recorded":false,"joinFingerprint":")" +
                                   *MeetingKey::fingerprint("zoom:123456") + R"("})");
    // The view without meetings and the filled one must both fit the schema, including the meeting
    // that has no calendar title.
    for (const auto& planner : {choosing, ready})
        EXPECT_TRUE(schema.accepts(JSONValue::from(planner.json()), "CalendarPlanner")) << planner.json().compact();
    EXPECT_EQ(CalendarPlannerView::stateFromRawValue("ready"), CalendarPlannerView::State::ready);
    // Raw values are matched by exact case, and an unknown one gives an empty result.
    EXPECT_EQ(CalendarPlannerView::stateFromRawValue("Ready"), std::nullopt);
}

}  // namespace calendar_planner_tests
}  // namespace orvane
