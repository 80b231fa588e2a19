#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/CalendarEventActions.hpp"
#include "CoreDomain/Calendar/EventKitCalendar.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace calendar_event_actions_tests {

namespace fs = std::filesystem;

// Times here are milliseconds since the Unix epoch, the unit in which the slow-companion test also
// reads the system clock.
constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;

// Builds an event that qualifies for both actions, so a test can spoil one property and know what
// caused the refusal. The occurrence start and the actual start begin equal; a moved event changes
// only the actual times.
CalendarOccurrence meeting(const std::string& series, const std::string& calendarId = "work",
                           std::int64_t startMs = kStart) {
    CalendarOccurrence occurrence;
    occurrence.calendarId = calendarId;
    occurrence.seriesId = series;
    occurrence.occurrenceStartMs = startMs;
    occurrence.startMs = startMs;
    occurrence.endMs = startMs + kHour;
    occurrence.title = "Sync " + series;
    occurrence.status = "confirmed";
    occurrence.responseStatus = "accepted";
    // The key and the link must name the same meeting number, and fingerprint() hashes this same
    // key. Change all three together or the join tests turn stale.
    occurrence.meetingKey = "zoom:123456";
    occurrence.joinUrl = "https://zoom.us/j/123456";
    return occurrence;
}

// Carries only the calendar, the series and the three times. Title, status and link are left out,
// so an event can change those and still match an identity taken earlier.
CalendarOccurrenceIdentity identityOf(const CalendarOccurrence& occurrence) {
    return {occurrence.calendarId, occurrence.seriesId, occurrence.occurrenceStartMs, occurrence.startMs,
            occurrence.endMs};
}

MeetingAssistantPreferences remindersOn() {
    MeetingAssistantPreferences preferences;
    preferences.calendarEnabled = true;
    preferences.selectedCalendarIds = {"work", "home"};
    preferences.calendarRemindersEnabled = true;
    preferences.calendarReminderPolicy = "all-supported";
    return preferences;
}

// The literal is a canonical key, so the optional holds a value and can be dereferenced.
std::string fingerprint() { return *MeetingKey::fingerprint(std::string("zoom:123456")); }

// Member order matters: the folder comes first because both paths are built from it, and the
// subject comes last so that it is destroyed before the state its callbacks read.
class CalendarEventActionsTest : public ::testing::Test {
protected:
    test::TempFolder temp{"orvane-event-actions"};
    fs::path scenarioPath = temp / "scenario.json";
    fs::path logPath = temp / "calendar.log";
    // Four minutes before the default start, 1,699,999,760,000, so the default meeting is still
    // ahead.
    std::atomic<std::int64_t> clock{kStart - 4 * kMinute};
    std::atomic<bool> locked{false};
    MeetingAssistantPreferences preferences = remindersOn();
    // Called on every read of the settings, with its count, before it answers.
    std::function<void(int)> onSettings = [](int) {};
    // Incremented before the hook runs, so the first read reports 1. It keeps counting across
    // actions until a test resets it.
    int settingsReads = 0;
    // Reached through a lambda that looks it up on each call, so replacing it after make() still
    // takes effect.
    std::function<std::int64_t()> now = [this] { return clock.load(); };
    std::unique_ptr<CalendarEventActions> actions;

    void SetUp() override { scenario({meeting("a")}); }

    // Replaces the events the companion will report. The extra text is pasted in after the events
    // array, so it must be whole JSON members with a leading comma, such as ,"access":"denied".
    void scenario(const std::vector<CalendarOccurrence>& events, const std::string& extra = "") {
        std::string list;
        for (const auto& event : events) list += (list.empty() ? "" : ",") + event.json().compact();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a companion can read it.
        std::ofstream(scenarioPath, std::ios::trunc)
            << R"({"log":")" << logPath.string() << R"(","events":[)" << list << "]" << extra << "}";
        // Drops the old log so that runs() counts only what happens under the new scenario.
        // Removing a file that does not exist is no error, which the first call relies on.
        fs::remove(logPath);
    }

    // Destroys the subject of an earlier call, so a reference returned before must not be used
    // afterwards.
    CalendarEventActions& make() {
        // The companion gets the path of the scenario, not its content, so a later scenario() call
        // applies without building a new subject.
        auto calendar = std::make_shared<EventKitCalendar>(
            test::builtPath(ORVANE_CALENDAR_DOUBLE), std::make_shared<PosixProcessRunner>(),
            std::map<std::string, std::string>{{"ORVANE_CALENDAR_SCENARIO", scenarioPath.string()}});
        actions = std::make_unique<CalendarEventActions>(
            [this] {
                // The hook runs before the preferences are copied, which lets a test throw in
                // place of an answer or take a lease while an action is under way.
                onSettings(++settingsReads);
                return preferences;
            },
            calendar, [this] { return locked.load(); }, [this] { return now(); });
        return *actions;
    }

    // Counts logged command lines that contain the given text. The empty default is found in every
    // line, so runs() counts all commands; a log that was never written gives 0.
    std::size_t runs(const std::string& command = "") {
        std::size_t count = 0;
        std::ifstream in(logPath);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("command ") && line.find(command) != std::string::npos) ++count;
        return count;
    }
};

// "ok", "stale" or "invalid" (with the code checked against the message).
template <typename Call>
std::string outcome(Call&& call) {
    // Only CalendarError is caught. An exception of another type escapes and fails the test, so a
    // "stale" result also shows that the subject translated the underlying failure.
    try {
        call();
    } catch (const CalendarError& error) {
        // Message and code must both match; a right message with a wrong code falls through to
        // "other" and shows up in the failed comparison.
        if (error.message() == CalendarEventActions::staleMessage && error.rpcCode() == -32000) return "stale";
        if (error.message() == CalendarEventActions::invalidMessage && error.rpcCode() == -32602) return "invalid";
        return "other: " + error.message();
    }
    return "ok";
}

JSValue reminderBody(const std::vector<JSValue>& identities) {
    return JSValue::obj({{"occurrences", JSValue(JSValue::Array(identities.begin(), identities.end()))}});
}

// Needs no fixture, because both request parsers are static and look only at the shape of the
// body.
TEST(CalendarEventActionsRequests, ReminderAndJoinShapes) {
    const auto one = identityOf(meeting("a")).json();
    std::vector<JSValue> many;
    // The series differ and the starts are equal, so the 33 identities break no rule but the limit
    // on their number; the first 32 must pass.
    for (int i = 0; i < 33; ++i) many.push_back(identityOf(meeting("s" + std::to_string(i))).json());
    const std::vector<JSValue> thirtyTwo(many.begin(), many.begin() + 32);
    // Uses another series so that its start, one minute later, is the only conflict with the first
    // identity.
    auto moved = meeting("b");
    moved.startMs += kMinute;
    moved.endMs += kMinute;
    auto otherCalendar = meeting("a", "home");
    // Repeats calendar, series and occurrence start but ends a minute later. The two identities
    // are not equal, yet the request must be refused, so duplicates are judged by those three
    // values alone.
    auto sameTripleOtherTimes = meeting("a");
    sameTripleOtherTimes.endMs += kMinute;

    struct Case {
        std::string label;
        std::optional<JSValue> body;
        std::string expected;
    };
    const std::vector<Case> reminders{
        {"absent", std::nullopt, "invalid"},
        {"one", reminderBody({one}), "ok"},
        {"32", reminderBody(thirtyTwo), "ok"},
        {"33", reminderBody(many), "invalid"},
        {"none", reminderBody({}), "invalid"},
        {"two starts", reminderBody({one, identityOf(moved).json()}), "invalid"},
        {"repeated triple", reminderBody({one, identityOf(sameTripleOtherTimes).json()}), "invalid"},
        {"same series in another calendar", reminderBody({one, identityOf(otherCalendar).json()}), "ok"},
        {"extra key", JSValue::obj({{"occurrences", JSValue(JSValue::Array{one})}, {"note", JSValue("x")}}), "invalid"},
        {"not an array", JSValue::obj({{"occurrences", one}}), "invalid"},
        {"bad identity", reminderBody({JSValue::obj({{"calendarId", JSValue("work")}})}), "invalid"},
    };
    for (const auto& c : reminders) {
        SCOPED_TRACE(c.label);
        std::vector<CalendarOccurrenceIdentity> parsed;
        // An absent body is handed over as a null pointer, which must be refused like any
        // malformed one.
        EXPECT_EQ(outcome([&] { parsed = CalendarEventActions::reminderRequest(c.body ? &*c.body : nullptr); }),
                  c.expected);
        if (c.expected == "ok") {
            // Comparing the size and the last entry shows that nothing was dropped and that the
            // last identity came through unchanged.
            const auto& asked = *(*c.body)["occurrences"]->array();
            ASSERT_EQ(parsed.size(), asked.size());
            EXPECT_EQ(parsed.back().json().compact(), asked.back().compact());
        }
    }

    const std::string print = fingerprint();
    std::string upper = print;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Makes sure the fingerprint contains a letter. With digits only, the upper-case row would
    // equal the valid one and test nothing.
    ASSERT_NE(upper, print);
    auto join = [&](const JSValue& occurrence, JSValue fingerprintValue) {
        return JSValue::obj(
            {{"occurrence", occurrence}, {"expectedMeetingKeyFingerprint", std::move(fingerprintValue)}});
    };
    const std::vector<Case> joins{
        {"valid", join(one, JSValue(print)), "ok"},
        {"upper case", join(one, JSValue(upper)), "invalid"},
        {"63 characters", join(one, JSValue(print.substr(1))), "invalid"},
        {"65 characters", join(one, JSValue(print + "0")), "invalid"},
        {"not text", join(one, JSValue(1)), "invalid"},
        {"bad occurrence", join(JSValue("x"), JSValue(print)), "invalid"},
        {"missing fingerprint", JSValue::obj({{"occurrence", one}}), "invalid"},
        {"absent", std::nullopt, "invalid"},
    };
    for (const auto& c : joins) {
        SCOPED_TRACE(c.label);
        CalendarEventActions::JoinRequest parsed;
        EXPECT_EQ(outcome([&] { parsed = CalendarEventActions::joinRequest(c.body ? &*c.body : nullptr); }),
                  c.expected);
        if (c.expected == "ok") {
            EXPECT_EQ(parsed.occurrence, identityOf(meeting("a")));
            EXPECT_EQ(parsed.fingerprint, print);
        }
    }
}

// Each row alters the events or the settings after the identity was taken, then gives the outcome
// expected of each action. The actions differ in two rows: switching reminders off stops only
// reminders, and a new meeting key stops only the join, which is tied to the fingerprint.
TEST_F(CalendarEventActionsTest, EventsThatChangedAreStale) {
    const auto asked = identityOf(meeting("a"));
    struct Case {
        std::string label;
        std::function<void(std::vector<CalendarOccurrence>&, MeetingAssistantPreferences&)> change;
        std::string reminder;
        std::string join;
    };
    const std::vector<Case> cases{
        {"unchanged", [](auto&, auto&) {}, "ok", "ok"},
        {"calendar deselected", [](auto&, auto& p) { p.selectedCalendarIds = {"home"}; }, "stale", "stale"},
        {"calendar use off", [](auto&, auto& p) { p.calendarEnabled = false; }, "stale", "stale"},
        {"reminders off", [](auto&, auto& p) { p.calendarRemindersEnabled = false; }, "stale", "ok"},
        {"moved by a minute",
         [](auto& e, auto&) {
             // The occurrence start stays as it was, so the event is still the same one in its
             // series, but the asked start of 1,700,000,000,000 no longer equals the listed
             // 1,700,000,060,000.
             e[0].startMs += kMinute;
             e[0].endMs += kMinute;
         },
         "stale", "stale"},
        {"canceled", [](auto& e, auto&) { e[0].status = "canceled"; }, "stale", "stale"},
        {"declined", [](auto& e, auto&) { e[0].responseStatus = "declined"; }, "stale", "stale"},
        {"no supported link",
         [](auto& e, auto&) {
             // Both go together, because having neither is a consistent event while having just
             // one is not.
             e[0].meetingKey.reset();
             e[0].joinUrl.reset();
         },
         "stale", "stale"},
        {"other meeting key",
         [](auto& e, auto&) {
             e[0].meetingKey = "zoom:654321";
             e[0].joinUrl = "https://zoom.us/j/654321";
         },
         "ok", "stale"},
        {"listed twice", [](auto& e, auto&) { e.push_back(e[0]); }, "stale", "stale"},
        {"removed", [](auto& e, auto&) { e.clear(); }, "stale", "stale"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<CalendarOccurrence> events{meeting("a")};
        // The preferences live in the fixture, so the change made by the previous row has to be
        // undone first.
        preferences = remindersOn();
        c.change(events, preferences);
        scenario(events);
        auto& subject = make();
        std::vector<CalendarOccurrence> resolved;
        EXPECT_EQ(outcome([&] { resolved = subject.resolveReminder({asked}); }), c.reminder);
        if (c.reminder == "ok") {
            // Compares whole events, so the row with another meeting key also proves that the
            // current link is returned.
            EXPECT_EQ(resolved, events);
        }
        EXPECT_EQ(outcome([&] { subject.joinTarget(asked, fingerprint()); }), c.join);
    }
}

TEST_F(CalendarEventActionsTest, EndedEventsAreStale) {
    auto& subject = make();
    clock = kStart + kHour;
    EXPECT_EQ(outcome([&] { subject.resolveReminder({identityOf(meeting("a"))}); }), "stale");
    EXPECT_EQ(outcome([&] { subject.joinTarget(identityOf(meeting("a")), fingerprint()); }), "stale");
    // The end itself counts as ended: 3,600,000 ms after the start is stale, 3,599,999 ms is still
    // accepted.
    clock = kStart + kHour - 1;
    EXPECT_EQ(outcome([&] { subject.joinTarget(identityOf(meeting("a")), fingerprint()); }), "ok");
}

TEST_F(CalendarEventActionsTest, OnlyTheQualifyingIdentityIsAnswered) {
    auto declined = meeting("b");
    declined.responseStatus = "declined";
    auto home = meeting("c", "home");
    scenario({meeting("a"), declined, home});
    auto& subject = make();
    // One identity that does not qualify is left out without failing the others. The result has
    // the order of this request, home before "a", although the scenario lists "a" first.
    const auto resolved = subject.resolveReminder({identityOf(declined), identityOf(home), identityOf(meeting("a"))});
    EXPECT_EQ(resolved, (std::vector<CalendarOccurrence>{home, meeting("a")}));
    // One read over both calendars, in first-seen order.
    std::ifstream in(logPath);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find(R"("calendarIds":["work","home"])"), std::string::npos) << all;
    EXPECT_EQ(runs("list-occurrences"), 1u);
}

TEST_F(CalendarEventActionsTest, ALockedSessionFailsWithoutRunningTheCompanion) {
    auto& subject = make();
    locked = true;
    EXPECT_EQ(outcome([&] { subject.resolveReminder({identityOf(meeting("a"))}); }), "stale");
    EXPECT_EQ(outcome([&] { subject.joinTarget(identityOf(meeting("a")), fingerprint()); }), "stale");
    // Counts every command, so the refusal must come before the companion is started at all.
    EXPECT_EQ(runs(), 0u);
}

TEST_F(CalendarEventActionsTest, LeasesMakeActionsStale) {
    auto& subject = make();
    const auto asked = identityOf(meeting("a"));
    // While a lease is held both actions refuse before running the companion; the release below
    // makes them work again.
    subject.leaseTaken();
    EXPECT_EQ(outcome([&] { subject.resolveReminder({asked}); }), "stale");
    EXPECT_EQ(outcome([&] { subject.joinTarget(asked, fingerprint()); }), "stale");
    EXPECT_EQ(runs(), 0u);
    subject.leaseReleased();
    EXPECT_EQ(outcome([&] { subject.resolveReminder({asked}); }), "ok");

    // A lease taken, or taken and released, while the action reads.
    for (bool release : {false, true}) {
        SCOPED_TRACE(release ? "taken and released" : "taken");
        // Without this reset the count would go on from the earlier actions and the hook would
        // never see read 2.
        settingsReads = 0;
        onSettings = [&](int read) {
            // The second read falls inside the action, after it has passed its first checks.
            if (read != 2) return;
            subject.leaseTaken();
            // By the end no lease is held, so looking at the present state alone would miss it;
            // the action has to notice that one came and went.
            if (release) subject.leaseReleased();
        };
        EXPECT_EQ(outcome([&] { subject.resolveReminder({asked}); }), "stale");
        // Gives the lease back so that the next round starts without one.
        if (!release) subject.leaseReleased();
    }
    // The old hook refers to a loop variable that no longer exists, so it must be replaced before
    // settings are read again.
    onSettings = [](int) {};
    EXPECT_EQ(outcome([&] { subject.joinTarget(asked, fingerprint()); }), "ok");

    subject.dispose();
    EXPECT_EQ(outcome([&] { subject.joinTarget(asked, fingerprint()); }), "stale");
}

TEST_F(CalendarEventActionsTest, FailuresOfTheSettingsOrTheCompanionAreStale) {
    auto& subject = make();
    // Not a CalendarError, so the subject has to turn it into the stale error itself.
    onSettings = [](int) { throw std::runtime_error("disk"); };
    EXPECT_EQ(outcome([&] { subject.resolveReminder({identityOf(meeting("a"))}); }), "stale");
    onSettings = [](int) {};
    scenario({meeting("a")}, R"(,"faults":{"list-occurrences":{"error":"permission-required"}})");
    EXPECT_EQ(outcome([&] { subject.resolveReminder({identityOf(meeting("a"))}); }), "stale");
    scenario({meeting("a")}, R"(,"access":"denied")");
    EXPECT_EQ(outcome([&] { subject.resolveReminder({identityOf(meeting("a"))}); }), "stale");
    // The log was cleared along with the last scenario, so this covers the denied run only: events
    // must not be listed without access.
    EXPECT_EQ(runs("list-occurrences"), 0u);
    // A clock that went back since the action began.
    scenario({meeting("a")});
    int reads = 0;
    // The first three reads give four minutes before the start, and from the fourth on the time is
    // a minute earlier, so the step back happens within the action.
    now = [&] { return ++reads > 3 ? kStart - 5 * kMinute : kStart - 4 * kMinute; };
    EXPECT_EQ(outcome([&] { subject.resolveReminder({identityOf(meeting("a"))}); }), "stale");
}

TEST_F(CalendarEventActionsTest, ASlowCompanionRunsOutTheBudget) {
    auto event = meeting("a");
    // Uses real time, because the fixture's clock stands still and no budget could run out on it.
    const auto wall = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // Starts ten minutes from now, so the event cannot be stale for having ended.
    event.startMs = event.occurrenceStartMs = wall() + 10 * kMinute;
    event.endMs = event.startMs + kHour;
    // The companion would answer a minute after the 4-s budget: the outcome must
    // come when the budget ends, not when the companion answers. The upper
    // bound guards against a hang only.
    scenario({event}, R"(,"faults":{"list-occurrences":{"delayMs":60000}})");
    now = wall;
    auto& subject = make();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome([&] { subject.resolveReminder({identityOf(event)}); }), "stale");
    // Thirty seconds is half the companion's delay, so an action that waited for the answer would
    // fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
}

}  // namespace calendar_event_actions_tests
}  // namespace orvane
