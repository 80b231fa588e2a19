/*
 * Drives the window's calendar requests through a WindowRig and checks what each answers, what it
 * refuses and which handler calls it makes. The rig supplies a settable clock, stored preferences,
 * scripted calendar answers and a recorded shell, so a test sets these first, sends the request,
 * then reads the recorded calls. Refusals are compared as a message and a code, where "ok" stands
 * for no refusal. Several tests reuse one rig step by step, so a scripted answer, hook or clock
 * change stays in force for later steps until it is cleared or replaced.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreDomain/UI/AssistantWindowRig.hpp"
#include "support/CapturedLog.hpp"

namespace orvane::ui_test {
namespace {

constexpr std::int64_t kDay = 86'400'000;
// 31 days of 86,400,000 ms each. The value does not fit a signed 32-bit integer, so sums with it
// must stay in 64 bits.
constexpr std::int64_t kLongest = 2'678'400'000;
// Held as std::string so that make_pair with a code gives the same pair type that refusal returns.
const std::string rangeMessage = AssistantWindow::rangeMessage;
const std::string untrusted = AssistantWindow::untrusted;
const std::string readFailure = AssistantWindow::readFailure;

// Takes JSON values rather than numbers so that the cases can also send text or a fraction as a
// bound.
JSValue range(const JSValue& start, const JSValue& end) {
    return request(JSValue::obj({{"startMs", start}, {"endMs", end}}));
}

// Carries only the ids and times of an occurrence. The title is left out, which is why a request
// built from it still finds a meeting that was renamed afterwards.
JSValue identityOf(const CalendarOccurrence& occurrence) {
    return CalendarOccurrenceIdentity{occurrence.calendarId, occurrence.seriesId, occurrence.occurrenceStartMs,
                                      occurrence.startMs, occurrence.endMs}
        .json();
}

TEST(AssistantWindowCalendarTest, ListingChecksItsRangeAndSelection) {
    WindowRig rig;
    // Only "work" is selected by calendarOn(), so the meeting in "home" has to be missing from the
    // answer and two of the three remain.
    rig.events({meeting("a"), meeting("b", kNow + 2 * kHour, "home"), meeting("c", kNow + 3 * kHour)});
    rig.save(WindowRig::calendarOn());

    // The default window around now.
    const JSValue listed = rig.window->listOccurrences(&rig.emptyParams);
    ASSERT_EQ(listed.array()->size(), 2u);
    EXPECT_EQ(listed.array()->at(0), meeting("a").json());
    EXPECT_EQ(listed.array()->at(1), meeting("c", kNow + 3 * kHour).json());
    // Stops the test here if nothing was recorded, since back() on an empty vector is undefined.
    ASSERT_FALSE(rig.calls->params("calendar.occurrences").empty()) << "calendar.occurrences was not called";
    // The default range starts one day before now and ends 2,592,000,000 ms, or 30 days, after it.
    // Together that is 31 days, exactly the longest range a request may ask for.
    EXPECT_EQ(rig.calls->params("calendar.occurrences").back().compact(),
              JSValue::obj({{"selectedCalendarIds", JSValue::parse(R"(["work"])")},
                            {"startMs", JSValue(kNow - kDay)},
                            {"endMs", JSValue(kNow + 2'592'000'000)}})
                  .compact());
    // One day before this clock would be -1 ms, so the start is expected to stop at 0 instead of
    // going negative.
    rig.clock = kDay - 1;
    rig.window->listOccurrences(&rig.emptyParams);
    ASSERT_FALSE(rig.calls->params("calendar.occurrences").empty()) << "calendar.occurrences was not called";
    EXPECT_EQ(*rig.calls->params("calendar.occurrences").back()["startMs"]->number(), 0.0);

    // The same params go to both the listing and the planner, because the two agree on the length
    // and order of a range but answer differently to a request of the wrong shape.
    struct Case {
        const char* label;
        JSValue params;
        std::string listing;  // "ok" or the message
        std::string planner;
    };
    // The upper limit is inclusive: exactly 31 days passes and one more millisecond does not. A
    // range whose start equals its end counts as invalid. For a malformed range the listing gives
    // its range message while the planner gives the untrusted one. Without any request the listing
    // falls back to its default range, but the planner refuses.
    const std::vector<Case> cases{
        {"31 days", range(JSValue(kNow), JSValue(kNow + kLongest)), "ok", "ok"},
        {"31 days and 1 ms", range(JSValue(kNow), JSValue(kNow + kLongest + 1)), rangeMessage, rangeMessage},
        {"empty", range(JSValue(kNow), JSValue(kNow)), rangeMessage, rangeMessage},
        {"backwards", range(JSValue(kNow), JSValue(kNow - 1)), rangeMessage, rangeMessage},
        {"start as text", range(JSValue("1700000000000"), JSValue(kNow)), rangeMessage, untrusted},
        {"fraction", range(JSValue(0.5), JSValue(kNow)), rangeMessage, untrusted},
        {"extra key",
         request(JSValue::obj({{"startMs", JSValue(kNow)}, {"endMs", JSValue(kNow + 1)}, {"x", JSValue(1)}})),
         rangeMessage, untrusted},
        {"no request", JSValue(JSObject()), "ok", untrusted},
        {"other params", JSValue::obj({{"range", JSValue(1)}}), untrusted, untrusted},
    };
    // The clock still stands at kDay - 1, so ranges given explicitly around kNow are accepted
    // without regard to the current time.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(refusal([&] { rig.window->listOccurrences(&c.params); }).first, c.listing);
        EXPECT_EQ(refusal([&] { rig.window->calendarPlanner(&c.params); }).first, c.planner);
    }
}

TEST(AssistantWindowCalendarTest, ListingAnswersNothingWithoutCalendarUse) {
    struct Case {
        const char* label;
        MeetingAssistantPreferences preferences;
        std::string access;
    };
    // Keeps the selected calendar and turns off only the switch, so this case differs from the one
    // with nothing selected.
    auto off = WindowRig::calendarOn();
    off.calendarEnabled = false;
    const std::vector<Case> cases{
        {"calendar off", off, "full-access"},
        {"nothing selected", WindowRig::calendarOn({}), "full-access"},
        {"access denied", WindowRig::calendarOn(), "denied"},
        {"access not asked", WindowRig::calendarOn(), "not-determined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new rig for each case keeps the call count below from including calls of an earlier
        // case.
        WindowRig rig;
        rig.events({meeting("a")}, c.access);
        rig.save(c.preferences);
        EXPECT_EQ(rig.window->listOccurrences(&rig.emptyParams).compact(), "[]");
        // An empty answer alone could also come from a handler that found nothing. The zero count
        // shows that the handler was not asked at all.
        EXPECT_EQ(rig.calls->count("calendar.occurrences"), 0u);
    }
}

TEST(AssistantWindowCalendarTest, ListingFailsWhenTheSelectionMovesOrAnEventIsUnreadable) {
    WindowRig rig;
    rig.events({meeting("a")});
    rig.save(WindowRig::calendarOn());
    // The hook saves another selection while the listing is waiting for its events. The events
    // were asked for "work" only, so they no longer match what is stored and the listing has to
    // refuse them.
    rig.calls->onCall("calendar.occurrences", [&] { rig.save(WindowRig::calendarOn({"home", "work"})); });
    EXPECT_EQ(refusal([&] { rig.window->listOccurrences(&rig.emptyParams); }).first,
              "Selected calendars changed. Refresh Calendar.");
    rig.calls->clear("calendar.occurrences");
    // The stored selection is already "home" and "work" from the step before, so this hook changes
    // only the switch. Turning Calendar off during the read counts as a change just as a new
    // selection does.
    rig.calls->onCall("calendar.occurrences", [&] {
        auto off = WindowRig::calendarOn({"home", "work"});
        off.calendarEnabled = false;
        rig.save(off);
    });
    EXPECT_EQ(refusal([&] { rig.window->listOccurrences(&rig.emptyParams); }).first,
              "Selected calendars changed. Refresh Calendar.");
    rig.calls->clear("calendar.occurrences");

    rig.save(WindowRig::calendarOn());
    // One readable event beside an unreadable one: the listing fails as a whole rather than
    // answering with the part it could read.
    rig.calls->answer(
        "calendar.occurrences",
        JSValue::obj({{"occurrences", JSValue(JSValue::Array{meeting("a").json(), JSValue::parse(R"({"x":1})")})}}));
    EXPECT_EQ(refusal([&] { rig.window->listOccurrences(&rig.emptyParams); }), std::make_pair(readFailure, -32000));
    // A -32603 failure has its text replaced by the window's own read message and its code turned
    // into -32000. The next step shows that a -32000 failure keeps its text.
    rig.calls->fail("calendar.occurrences", -32603, "Internal.");
    EXPECT_EQ(refusal([&] { rig.window->listOccurrences(&rig.emptyParams); }), std::make_pair(readFailure, -32000));
    rig.calls->fail("calendar.occurrences", -32000, "The calendar is busy.");
    EXPECT_EQ(refusal([&] { rig.window->listOccurrences(&rig.emptyParams); }).first, "The calendar is busy.");
}

TEST(AssistantWindowCalendarTest, PlansAreMadeInRequestOrder) {
    WindowRig rig;
    rig.save(WindowRig::calendarOn());
    // Wraps the occurrences in a request that lives until the call returns, since the window is
    // handed a pointer to it.
    auto plan = [&](const JSValue::Array& occurrences) {
        const JSValue params = request(JSValue::obj({{"occurrences", JSValue(occurrences)}}));
        return rig.window->calendarPlan(&params);
    };
    // Canceled meetings take no rule: the answers alternate as the request does.
    JSValue::Array hundred;
    for (int i = 0; i < 100; ++i) {
        auto occurrence = meeting("s" + std::to_string(i), kNow + i * kHour);
        if (i % 2 == 1) occurrence.status = "canceled";
        hundred.push_back(occurrence.json());
    }
    const JSValue planned = plan(hundred);
    EXPECT_EQ(*planned["nowMs"]->number(), static_cast<double>(kNow));
    ASSERT_EQ(planned["plans"]->array()->size(), 100u);
    // Each answer is matched to its request by position: entry 0 is a normal meeting and can take
    // a rule, entry 1 is canceled and cannot.
    for (int i = 0; i < 100; ++i) EXPECT_EQ((*planned["plans"]->array())[i]["canTakeRule"]->boolean(), i % 2 == 0) << i;

    // Takes the list to 101 entries, one more than the 100 just accepted.
    JSValue::Array tooMany = hundred;
    tooMany.push_back(meeting("x").json());
    JSValue::Array broken{meeting("a").json(), JSValue::parse(R"({"calendarId":"work"})")};
    // An empty list, one that is too long and one with a single unreadable entry are refused
    // alike, with no partial plan.
    for (const auto& occurrences : {JSValue::Array{}, tooMany, broken})
        EXPECT_EQ(refusal([&] { plan(occurrences); }), std::make_pair(untrusted, -32000));
    const JSValue extra =
        request(JSValue::obj({{"occurrences", JSValue(JSValue::Array{meeting("a").json()})}, {"x", JSValue(1)}}));
    EXPECT_EQ(refusal([&] { rig.window->calendarPlan(&extra); }).first, untrusted);

    // Without the runtime the plans still come.
    rig.calls->fail("assistant.current", -32000, "Not running.");
    EXPECT_EQ(plan({meeting("a").json()})["plans"]->array()->size(), 1u);
}

TEST(AssistantWindowCalendarTest, ChoicesShowCalendarsOnlyWithFullAccess) {
    WindowRig rig;
    rig.events({}, "denied");
    rig.save(WindowRig::calendarOn({"work", "home"}));
    // Denied access empties the list of calendars but leaves the stored selection in the answer,
    // in its saved order.
    EXPECT_EQ(rig.window->calendarChoices(&rig.emptyParams).compact(),
              R"({"calendarAccess":"denied","calendars":[],"selectedCalendarIds":["work","home"]})");
    rig.events({});
    EXPECT_EQ(
        rig.window->calendarChoices(&rig.emptyParams).compact(),
        R"({"calendarAccess":"full-access","calendars":[{"id":"work","title":"Work"},{"id":"home","title":"Home"}],)"
        R"("selectedCalendarIds":["work","home"]})");
    // These methods take no request, so even an empty one is refused.
    const JSValue given = request(JSValue(JSObject()));
    EXPECT_EQ(refusal([&] { rig.window->calendarChoices(&given); }).first, untrusted);
    EXPECT_EQ(refusal([&] { rig.window->nextMeeting(&given); }).first, untrusted);
    // The window passes on the calendar handler's own answer unchanged.
    EXPECT_EQ(rig.window->nextMeeting(&rig.emptyParams), rig.local->call("calendar.next", JSValue(JSObject()), 60));
}

TEST(AssistantWindowCalendarTest, ReminderAndJoinRequests) {
    WindowRig rig;
    // Four minutes ahead: inside the reminder lead time.
    const auto event = meeting("a", kNow + 4 * 60'000);
    rig.events({event});
    auto remindersOn = WindowRig::calendarOn();
    remindersOn.calendarRemindersEnabled = true;
    remindersOn.calendarReminderPolicy = "all-supported";
    rig.save(remindersOn);
    // Tells the calendar handler that the session is unlocked and no recording runs. Until such a
    // report arrives it treats the session as locked.
    rig.local->call("calendar.reminders.context", JSValue::parse(R"({"sessionLocked":false,"recordingIdle":true})"),
                    30);
    const std::string invalid = AssistantWindow::invalidAction;
    const std::string changed = AssistantWindow::eventChanged;
    const JSValue reminder = request(JSValue::obj({{"occurrences", JSValue(JSValue::Array{identityOf(event)})}}));
    // A join carries the fingerprint of the meeting key beside the identity, so the request states
    // which meeting link the user was shown.
    const JSValue join =
        request(JSValue::obj({{"occurrence", identityOf(event)},
                              {"expectedMeetingKeyFingerprint", *MeetingKey::fingerprint(*event.meetingKey)}}));

    for (const auto& bad :
         {JSValue(JSObject()), request(JSValue(1)), request(JSValue::parse(R"({"occurrences":[]})"))}) {
        EXPECT_EQ(refusal([&] { rig.window->resolveReminder(&bad); }).first, invalid);
        EXPECT_EQ(refusal([&] { rig.window->joinOccurrence(&bad); }).first, invalid);
    }
    // Malformed requests are turned away before either calendar call is made.
    EXPECT_EQ(rig.calls->count("calendar.resolveReminder") + rig.calls->count("calendar.joinTarget"), 0u);

    // Through the calendar handler: the occurrence as it is now, renamed
    // since the reminder was made.
    auto renamed = event;
    renamed.title = "Sync a (renamed)";
    rig.events({renamed});
    // The request was built before the rename, yet the answer has the new title: the window
    // returns the current occurrence and not a copy from the reminder.
    EXPECT_EQ(rig.window->resolveReminder(&reminder).compact(), JSValue(JSValue::Array{renamed.json()}).compact());
    // An answer without an occurrence gives an empty list, whereas a failing call, two steps on,
    // is reported as a changed event.
    rig.calls->answer("calendar.resolveReminder", JSValue(JSObject()));
    EXPECT_EQ(rig.window->resolveReminder(&reminder).compact(), "[]");
    rig.calls->fail("calendar.resolveReminder", -32603, "Internal.");
    EXPECT_EQ(refusal([&] { rig.window->resolveReminder(&reminder); }).first, changed);

    // Join opens the link the calendar handler answers.
    rig.shell.reply("openMeeting", {JSValue(), std::nullopt, false});
    EXPECT_TRUE(rig.window->joinOccurrence(&join).isNull());
    ASSERT_EQ(rig.shell.params("openMeeting").size(), 1u);
    // The join request held no link, so this address can only have come from the calendar handler.
    EXPECT_EQ(rig.shell.params("openMeeting")[0].compact(), R"({"url":"https://zoom.us/j/123456"})");

    // The shell's own error text is not shown; the window answers with its fixed message for a
    // link that did not open.
    rig.shell.reply("openMeeting", {std::nullopt, std::string("No browser."), false});
    EXPECT_EQ(refusal([&] { rig.window->joinOccurrence(&join); }),
              std::make_pair(std::string(AssistantWindow::openFailed), -32000));

    rig.calls->answer("calendar.joinTarget", JSValue(JSObject()));
    EXPECT_EQ(refusal([&] { rig.window->joinOccurrence(&join); }).first, changed);
    // Brings back the handler's normal answer, so that only the closing below can explain why no
    // link is opened.
    rig.calls->clear("calendar.joinTarget");

    rig.window->close();
    const auto opened = rig.shell.params("openMeeting").size();
    // After closing, a valid join answers null without an error and without asking the shell.
    EXPECT_TRUE(rig.window->joinOccurrence(&join).isNull());
    EXPECT_EQ(rig.shell.params("openMeeting").size(), opened);
}

// The status the calendar handler itself answers arrives, for the states it
// refuses a test in without showing anything.
TEST(AssistantWindowCalendarTest, TestRemindersAnswerTheCalendarsOwnStatus) {
    WindowRig rig;
    auto test = [&] {
        // Moves well past the two seconds required between tests, so the window's own spacing
        // cannot be the source of a status here.
        rig.clock += 5'000;
        return *rig.window->testReminder(&rig.emptyParams)["status"]->string();
    };
    // The session counts as locked until the shell reports its context.
    EXPECT_EQ(test(), "locked");
    rig.local->call("calendar.reminders.context", JSValue::parse(R"({"sessionLocked":false,"recordingIdle":false})"),
                    30);
    EXPECT_EQ(test(), "busy");
    // Both statuses came from the handler. The window also answers "busy" on its own, and the
    // count is what tells the two apart.
    EXPECT_EQ(rig.calls->count("calendar.reminders.test"), 2u);
}

TEST(AssistantWindowCalendarTest, TestRemindersAreSpacedAndOneAtATime) {
    testing::CapturedLog log;
    WindowRig rig;
    rig.calls->answer("calendar.reminders.test", JSValue::parse(R"({"status":"shown"})"));
    auto test = [&] { return *rig.window->testReminder(&rig.emptyParams)["status"]->string(); };

    EXPECT_EQ(test(), "shown");
    // At 1,999 ms after the first test the window answers "busy" by itself, and the count stays at
    // 1. One more millisecond makes 2,000 and the next test goes through, so the refused attempt
    // did not restart the wait.
    rig.clock += 1'999;
    EXPECT_EQ(test(), "busy");
    EXPECT_EQ(rig.calls->count("calendar.reminders.test"), 1u);
    rig.clock += 1;
    EXPECT_EQ(test(), "shown");

    // While one is showing, every other is busy.
    rig.clock += 5'000;
    auto gate = rig.calls->hold("calendar.reminders.test");
    Async pending([&] { return rig.window->testReminder(&rig.emptyParams); });
    // Waits until the other thread is inside the held call. Without this the second test could run
    // first and find nothing showing.
    ASSERT_TRUE(gate->awaitWaiting());
    // Long enough to rule out the spacing, so "busy" here is due to the pending test alone.
    rig.clock += 5'000;
    EXPECT_EQ(test(), "busy");
    // Changed while the first call is still held. That call nevertheless returns "shown", so the
    // new answer applies only to later calls.
    rig.calls->answer("calendar.reminders.test", JSValue::parse(R"({"status":"dismissed"})"));
    gate->release();
    EXPECT_EQ(pending.value().compact(), R"({"status":"shown"})");
    rig.calls->clear("calendar.reminders.test");
    rig.calls->answer("calendar.reminders.test", JSValue::parse(R"({"status":"dismissed"})"));
    rig.clock += 5'000;
    // "dismissed" is not a status the window passes on, so it becomes "failed".
    EXPECT_EQ(test(), "failed");
    const auto lines = log.lines();
    int tests = 0;
    for (const auto& line : lines)
        if (line.find(R"("event":"calendar_reminder_test")") != std::string::npos) ++tests;
    // The four tests that reached the handler are logged: three shown and one failed. The two
    // answered "busy" by the window leave no line.
    EXPECT_EQ(tests, 4);
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), R"({"event":"calendar_reminder_test","level":"info","status":"failed"})"),
        lines.end());

    rig.window->close();
    rig.clock += 5'000;
    EXPECT_EQ(test(), "failed");
    // A closed window answers "failed" without calling the handler, so the count stays at 4.
    EXPECT_EQ(rig.calls->count("calendar.reminders.test"), 4u);
    const JSValue given = request(JSValue(JSObject()));
    EXPECT_EQ(refusal([&] { rig.window->testReminder(&given); }).first, untrusted);
}

TEST(AssistantWindowCalendarTest, AccessRequestPublishesOneSnapshot) {
    WindowRig rig;
    rig.save(WindowRig::calendarOn());
    // Lets the publication caused by the save finish first, so that the baselines below count only
    // what the access request adds.
    rig.settle();
    const auto revision = rig.window->revision();
    const auto sent = rig.sent().size();
    rig.calls->answer("calendar.requestAccess", JSValue(JSObject()));
    const JSValue answered = rig.window->requestCalendarAccess(&rig.emptyParams);
    EXPECT_EQ(*answered["revision"]->number(), static_cast<double>(revision + 1));
    rig.settle();
    ASSERT_EQ(rig.sent().size(), sent + 1);
    // The published snapshot is the same one the caller received, so both see one revision.
    EXPECT_EQ(rig.sent()[sent], answered);

    struct Case {
        int code;
        std::string message;
        std::string expected;
    };
    for (const auto& c : std::vector<Case>{{-32603, "Internal.", readFailure},
                                           {-32000, "Calendar access was denied.", "Calendar access was denied."}}) {
        rig.calls->fail("calendar.requestAccess", c.code, c.message);
        EXPECT_EQ(refusal([&] { rig.window->requestCalendarAccess(&rig.emptyParams); }),
                  std::make_pair(c.expected, -32000));
    }
    rig.settle();
    // Neither failed request raised the revision or published anything; the one step counted is
    // from the success above.
    EXPECT_EQ(rig.window->revision(), revision + 1);
    EXPECT_EQ(rig.sent().size(), sent + 1);
    const JSValue given = request(JSValue(JSObject()));
    EXPECT_EQ(refusal([&] { rig.window->requestCalendarAccess(&given); }).first, untrusted);
}

}  // namespace
}  // namespace orvane::ui_test
