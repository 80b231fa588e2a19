/*
 * Drives the reminder engine through its whole cycle: polling for meetings, queueing notices,
 * showing the head of the queue and carrying out join, record and dismiss. Meetings come from a
 * scripted calendar process that reads a scenario file and logs its commands, while a scripted
 * presenter stands in for the shell. The clock, preferences and session belong to the fixture and
 * are read through callbacks, so a test can change them under a running engine. Jobs run inline,
 * which means that the effects of a call can be checked as soon as it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/CalendarEventActions.hpp"
#include "CoreDomain/Calendar/CalendarReminders.hpp"
#include "CoreDomain/Calendar/EventKitCalendar.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreDomain/Shared/RememberedKeys.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "support/HeapBytes.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace calendar_reminders_tests {

namespace fs = std::filesystem;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kSecond = 1'000;
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 3'600'000;

// The default start is four minutes ahead, inside the five-minute lead, so a plain meeting is
// delivered by the first poll. Meetings made with the same start end up sharing a notice.
CalendarOccurrence meeting(const std::string& series, std::int64_t startMs = kNow + 4 * kMinute,
                           const std::string& calendarId = "work") {
    CalendarOccurrence occurrence;
    occurrence.calendarId = calendarId;
    occurrence.seriesId = series;
    occurrence.occurrenceStartMs = startMs;
    occurrence.startMs = startMs;
    occurrence.endMs = startMs + kHour;
    occurrence.title = "Meeting " + series;
    occurrence.meetingKey = "zoom:123456";
    occurrence.joinUrl = "https://zoom.us/j/123456";
    return occurrence;
}

MeetingAssistantPreferences remindersOn() {
    MeetingAssistantPreferences preferences;
    preferences.calendarEnabled = true;
    preferences.selectedCalendarIds = {"work"};
    preferences.calendarRemindersEnabled = true;
    preferences.calendarReminderPolicy = "all-supported";
    return preferences;
}

// The shell side, answering as scripted and recording every call in order.
class ScriptedPresenter final : public CalendarReminderPresenter {
public:
    std::vector<std::string> calls;
    std::vector<CalendarReminderNoticeView> presented;
    std::vector<CalendarReminderNoticeView> updated;
    // Answers are used up in order, and once they run out every presentation succeeds. A test
    // queues only the refusals it needs.
    std::deque<bool> presentAnswers;
    bool openFails = false;
    bool recordFails = false;
    // Runs inside record, while the engine is still waiting for the shell, so a test can call back
    // into the engine at that moment.
    std::function<void()> duringRecord = [] {};

    bool present(const CalendarReminderNoticeView& notice) override {
        calls.push_back("present");
        presented.push_back(notice);
        if (presentAnswers.empty()) return true;
        const bool answer = presentAnswers.front();
        presentAnswers.pop_front();
        return answer;
    }
    void update(const CalendarReminderNoticeView& notice) override {
        calls.push_back("update");
        updated.push_back(notice);
    }
    void hide() override { calls.push_back("hide"); }
    void open(const std::string& url) override {
        // The call is noted before it can fail, so counts include attempts that were refused.
        calls.push_back("open " + url);
        if (openFails) throw std::runtime_error("refused");
    }
    void record(const CalendarOccurrenceIdentity& occurrence) override {
        calls.push_back("record " + occurrence.seriesId);
        duringRecord();
        if (recordFails) throw std::runtime_error("refused");
    }
    // Compares the whole text, so an open or record call has to be counted together with its URL
    // or series.
    std::size_t count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }
};

class SynchronousWorker final : public CalendarReminderWorker {
public:
    // The job finishes before this returns. Without that, the checks right after start, poll or
    // act would race with the work.
    void async(std::function<void()> job) override { job(); }
};

class CalendarRemindersTest : public ::testing::Test {
protected:
    // Members are built in this order, and the paths below are derived from the folder, so it has
    // to come first.
    test::TempFolder temp{"orvane-reminders"};
    fs::path scenarioPath = temp / "scenario.json";
    fs::path logPath = temp / "calendar.log";
    std::string executable = test::builtPath(ORVANE_CALENDAR_DOUBLE);
    std::atomic<std::int64_t> clock{kNow};
    MeetingAssistantPreferences preferences = remindersOn();
    // Called with the count of the engine's preference reads.
    std::function<void(int)> onPreferences = [](int) {};
    int preferenceReads = 0;
    // The event actions' settings fail from this read on.
    int actionSettingsReads = 0;
    // Far more reads than a test makes, so the settings do not fail until a test lowers it.
    int actionSettingsFailAt = 1 << 30;
    std::shared_ptr<CalendarSession> session = std::make_shared<CalendarSession>();
    std::shared_ptr<ScriptedPresenter> presenter = std::make_shared<ScriptedPresenter>();
    std::vector<std::string> logged;
    int ids = 0;
    // Declared last so that it is destroyed first. Its callbacks capture the fixture and use the
    // clock, preferences and log above.
    std::unique_ptr<CalendarReminders> engine;

    // Any extra text is placed after the events array, so it has to begin with a comma. The
    // calendar reads this file by path, which lets a test change the events without building a new
    // engine.
    void scenario(const std::vector<CalendarOccurrence>& events, const std::string& extra = "") {
        std::string list;
        for (const auto& event : events) list += (list.empty() ? "" : ",") + event.json().compact();
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before a command can read it.
        std::ofstream(scenarioPath, std::ios::trunc)
            << R"({"log":")" << logPath.string() << R"(","events":[)" << list << "]" << extra << "}";
        // Removing the log makes runs count only the commands issued since the latest scenario.
        fs::remove(logPath);
    }

    // Every notice the shell got has the shape of the wire record.
    void TearDown() override {
        WireSchemaValidator schema;
        for (const auto* list : {&presenter->presented, &presenter->updated})
            for (const auto& notice : *list)
                EXPECT_TRUE(schema.accepts(JSONValue::from(notice.json()), "CalendarReminderNotice"))
                    << notice.json().compact();
    }

    // Replaces the engine but keeps the presenter, session, log and id counter. The executable
    // path is taken at this point, so a test that changes it has to build a new engine for it to
    // count.
    CalendarReminders& make() {
        auto calendar = std::make_shared<EventKitCalendar>(
            executable, std::make_shared<PosixProcessRunner>(),
            std::map<std::string, std::string>{{"ORVANE_CALENDAR_SCENARIO", scenarioPath.string()}});
        auto now = [this] { return clock.load(); };
        // The actions get their own settings reader, separate from the engine's. A test can then
        // make the confirmation or the join target fail while polling still works.
        auto actions = std::make_shared<CalendarEventActions>(
            [this] {
                // The counter goes up before the comparison, so a limit of N lets N - 1 reads
                // succeed and fails the Nth and those after it.
                if (++actionSettingsReads >= actionSettingsFailAt) throw std::runtime_error("unreadable");
                return preferences;
            },
            calendar, [this] { return session->sessionLocked(); }, now);
        engine = std::make_unique<CalendarReminders>(
            [this] {
                // The hook runs before the preferences are returned, so a change it makes is
                // already visible in that same read.
                onPreferences(++preferenceReads);
                return preferences;
            },
            session, calendar, actions, presenter, std::make_shared<SynchronousWorker>(), now,
            [this] { return "id" + std::to_string(++ids); },
            [this](const JSValue& details) { logged.push_back(details.compact()); });
        return *engine;
    }

    // An engine started in an unlocked, idle session: its first poll has run.
    CalendarReminders& started() {
        auto& subject = make();
        // A fresh session counts as locked, so the context has to be opened before start or the
        // first poll would deliver nothing.
        subject.setContext(false, true);
        subject.start();
        return subject;
    }

    // Counts the command lines in the log that contain the given text, or all of them when called
    // without it. A log that was never written counts as zero.
    std::size_t runs(const std::string& command = "") {
        std::size_t count = 0;
        std::ifstream in(logPath);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("command ") && line.find(command) != std::string::npos) ++count;
        return count;
    }

    std::vector<std::string> titles(const CalendarReminderNoticeView& notice) {
        std::vector<std::string> list;
        for (const auto& item : notice.occurrences) list.push_back(item.title);
        return list;
    }
};

TEST_F(CalendarRemindersTest, WhichMeetingsAPollDelivers) {
    struct Case {
        std::string label;
        std::function<void(CalendarOccurrence&, MeetingAssistantPreferences&)> change;
        bool delivered;
    };
    const std::vector<Case> cases{
        {"in 4:59", [](auto& o, auto&) { o.startMs = o.occurrenceStartMs = kNow + 4 * kMinute + 59 * kSecond; }, true},
        // The companion answers meetings that start before the end it is
        // given, so the poll reads up to one millisecond past the lead time.
        {"in exactly 5:00", [](auto& o, auto&) { o.startMs = o.occurrenceStartMs = kNow + 5 * kMinute; }, true},
        {"in 5:00.001", [](auto& o, auto&) { o.startMs = o.occurrenceStartMs = kNow + 5 * kMinute + 1; }, false},
        {"starting now", [](auto& o, auto&) { o.startMs = o.occurrenceStartMs = kNow; }, false},
        {"started", [](auto& o, auto&) { o.startMs = o.occurrenceStartMs = kNow - kSecond; }, false},
        {"canceled", [](auto& o, auto&) { o.status = "canceled"; }, false},
        {"declined", [](auto& o, auto&) { o.responseStatus = "declined"; }, false},
        {"not ready", [](auto&, auto& p) { p.calendarReminderPolicy = "selected-meetings"; }, false},
        {"without a link",
         [](auto& o, auto&) {
             o.meetingKey.reset();
             o.joinUrl.reset();
         },
         false},
        {"calendar not selected", [](auto& o, auto&) { o.calendarId = "home"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Event, preferences and engine are all new for each case. The engine matters most: a key
        // remembered from an earlier case could suppress a delivery.
        auto event = meeting("a");
        preferences = remindersOn();
        c.change(event, preferences);
        // The cases move the start, so the end is set again to keep it one hour later.
        event.endMs = event.startMs + kHour;
        scenario({event});
        presenter->presented.clear();
        started();
        ASSERT_EQ(presenter->presented.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            const auto& notice = presenter->presented.front();
            EXPECT_EQ(notice.startMs, event.startMs);
            // The notice carries the configured lead of five minutes and not the time that is
            // left, so a meeting 4:59 away has the same value as one at exactly 5:00.
            EXPECT_EQ(notice.leadMs, 300'000);
            EXPECT_EQ(titles(notice), std::vector<std::string>{"Meeting a"});
            EXPECT_TRUE(engine->remembers(CalendarReminders::key(event)));
        }
    }
}

// The meeting starts at kNow plus four minutes, so its notice ends at kNow plus five. The limit
// itself is already over: one millisecond before it the notice is still there.
TEST_F(CalendarRemindersTest, ANoticeStaysLiveUntilAMinuteAfterTheStart) {
    scenario({meeting("a")});
    auto& subject = started();
    ASSERT_EQ(presenter->count("present"), 1u);
    clock = kNow + 5 * kMinute - 1;  // a minute after the start, less 1 ms
    subject.tick();
    EXPECT_EQ(subject.notices().size(), 1u);
    clock = kNow + 5 * kMinute;
    // Cleared so that the hides counted below come from this tick alone.
    presenter->calls.clear();
    subject.tick();
    EXPECT_TRUE(subject.notices().empty());
    EXPECT_EQ(presenter->count("hide"), 2u);  // the withdrawal and the empty queue
}

TEST_F(CalendarRemindersTest, MeetingsAtOneMomentShareNoticesOfAtMost32) {
    std::vector<CalendarOccurrence> three{meeting("c"), meeting("a"), meeting("b")};
    scenario(three);
    started();
    ASSERT_EQ(presenter->presented.size(), 1u);
    // Within a notice the meetings keep the order in which the calendar listed them and are not
    // sorted by title.
    EXPECT_EQ(titles(presenter->presented.front()), (std::vector<std::string>{"Meeting c", "Meeting a", "Meeting b"}));

    std::vector<CalendarOccurrence> forty;
    // All forty start at the same moment, so only the size limit splits them: s0 to s31 fill the
    // first notice and s32 to s39 go to the second.
    for (int i = 0; i < 40; ++i) forty.push_back(meeting("s" + std::to_string(i)));
    scenario(forty);
    presenter->presented.clear();
    auto& subject = started();
    const auto notices = subject.notices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].occurrences.size(), 32u);
    EXPECT_EQ(notices[1].occurrences.size(), 8u);
    EXPECT_EQ(notices[1].occurrences.front().title, "Meeting s32");
    EXPECT_EQ(presenter->presented.size(), 1u);  // only the head is shown
}

TEST_F(CalendarRemindersTest, ADeliveredMeetingComesAgainOnlyAtANewStart) {
    auto event = meeting("a", kNow + 3 * kMinute);
    scenario({event});
    auto& subject = started();
    ASSERT_EQ(presenter->count("present"), 1u);
    // Dismissing takes the notice away but not the memory of the delivery, so the next poll stays
    // silent.
    subject.dismiss(subject.notices().front().id);
    subject.poll();
    EXPECT_EQ(presenter->count("present"), 1u);
    // Only the actual start moves and the identity start stays the same, so the remembered key
    // must depend on the actual start. The new one is four minutes ahead and still within the
    // lead.
    event.startMs += kMinute;
    event.endMs += kMinute;
    scenario({event});
    subject.poll();
    EXPECT_EQ(presenter->count("present"), 2u);
}

TEST_F(CalendarRemindersTest, ASelectionChangedDuringAPollStopsIt) {
    scenario({meeting("a")});
    onPreferences = [this](int read) {
        // The work calendar stays selected, so the meeting would still qualify. The poll stops
        // because the selection differs from the one it began with, and the list it has already
        // fetched is dropped.
        if (read == 2) preferences.selectedCalendarIds = {"work", "home"};
    };
    started();
    EXPECT_TRUE(presenter->presented.empty());
    EXPECT_EQ(runs("list-occurrences"), 1u);
}

TEST_F(CalendarRemindersTest, TheSeventeenthNoticeWaitsForTheNextPoll) {
    std::vector<CalendarOccurrence> events;
    // The starts are one second apart, so none of the meetings share a notice and seventeen
    // notices compete for sixteen places.
    for (int i = 0; i < 17; ++i) events.push_back(meeting("s" + std::to_string(i), kNow + kMinute + i * kSecond));
    scenario(events);
    auto& subject = started();
    EXPECT_EQ(subject.notices().size(), 16u);
    EXPECT_NE(std::find(logged.begin(), logged.end(), R"({"state":"delivery-failed"})"), logged.end());
    // The meeting that found no place must not be remembered as delivered, or the next poll would
    // pass it over. Once a dismissal frees a place, it arrives at the end of the queue.
    EXPECT_FALSE(subject.remembers(CalendarReminders::key(events.back())));
    subject.dismiss(subject.notices().front().id);
    subject.poll();
    ASSERT_EQ(subject.notices().size(), 16u);
    EXPECT_EQ(subject.notices().back().occurrences.front().title, "Meeting s16");
}

TEST_F(CalendarRemindersTest, LockingAndHoldsWithdrawAndShowTheSameNoticeAgain) {
    scenario({meeting("a")});
    auto& subject = started();
    ASSERT_EQ(presenter->presented.size(), 1u);
    const std::string id = presenter->presented.front().id;

    presenter->calls.clear();
    // Locking takes the notice off the screen but leaves it in the queue. Unlocking shows it again
    // under the same id, so the shell sees one notice and not two.
    subject.setContext(true, true);
    EXPECT_EQ(presenter->calls, std::vector<std::string>{"hide"});
    subject.setContext(false, true);
    ASSERT_EQ(presenter->presented.size(), 2u);
    EXPECT_EQ(presenter->presented.back().id, id);

    presenter->calls.clear();
    subject.hold("lease");
    EXPECT_EQ(presenter->count("hide"), 1u);
    EXPECT_EQ(subject.test(), "busy");
    subject.release("unknown");
    // Neither an unknown lease nor a refresh ends the hold, so nothing is shown here.
    subject.refresh();
    EXPECT_EQ(presenter->count("present"), 0u);
    subject.hold("lease");  // the same lease again changes nothing
    // Holds are a set and not a counter: one release is enough although the lease was taken twice.
    subject.release("lease");
    ASSERT_EQ(presenter->presented.size(), 3u);
    EXPECT_EQ(presenter->presented.back().id, id);
}

// Leases come from the shell: ids of 1 MiB and holds past the limit are
// refused and not kept, and a refused hold withdraws nothing.
TEST_F(CalendarRemindersTest, HoldsAreBoundedInNumberAndLength) {
    auto& subject = started();
    const std::size_t before = test::liveHeapBytes();
    // Each id is new and longer than a lease may be, so each must be refused. Different endings
    // keep them from being taken for one lease held again.
    for (int n = 0; n < 40; ++n) EXPECT_FALSE(subject.hold(std::string(1 << 20, 'l') + std::to_string(n)));
    const std::size_t after = test::liveHeapBytes();
    // Kept, the ids would hold 40 MiB.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{8} << 20);
    EXPECT_EQ(subject.test(), "shown");  // nothing is held

    // Four units are left free for the number added below, which has four digits from 1000 on.
    // Each lease is therefore exactly as long as the limit allows.
    const std::string longest(RememberedKeys::maximumUnits - 4, 'h');
    for (std::size_t n = 0; n < CalendarReminders::maximumHolds; ++n) {
        EXPECT_TRUE(subject.hold(longest + std::to_string(1000 + n)));
    }
    // Holding a lease that is already held succeeds even when all places are taken, because it
    // needs no new one.
    EXPECT_TRUE(subject.hold(longest + "1000"));  // already held
    EXPECT_FALSE(subject.hold("one-more"));
    subject.release(longest + "1000");
    EXPECT_TRUE(subject.hold("one-more"));
}

TEST_F(CalendarRemindersTest, RefusedPresentations) {
    scenario({meeting("a")});
    presenter->presentAnswers = {false};
    auto& subject = started();
    // A notice refused on its first presentation leaves the queue and is not remembered, so the
    // following poll delivers the meeting again.
    EXPECT_TRUE(subject.notices().empty());
    subject.poll();
    ASSERT_EQ(subject.notices().size(), 1u);
    EXPECT_EQ(presenter->count("present"), 2u);

    // Refused after a withdrawal: queued and invisible until the next refresh.
    presenter->presentAnswers = {false};
    subject.setContext(true, true);
    subject.setContext(false, true);
    EXPECT_EQ(presenter->count("present"), 3u);
    // This notice had been shown before, so the refusal leaves it in the queue. Once fifteen
    // seconds have passed, a tick tries the presentation again, which makes the fourth call.
    EXPECT_EQ(subject.notices().size(), 1u);
    clock = clock + 15 * kSecond;
    subject.tick();
    EXPECT_EQ(presenter->count("present"), 4u);
}

TEST_F(CalendarRemindersTest, Diagnostics) {
    scenario({});
    auto& subject = started();
    subject.poll();
    // Two polls with the same outcome leave a single entry, since a state is logged when it
    // changes and not on every poll.
    EXPECT_EQ(logged, std::vector<std::string>{R"({"state":"waiting","upcomingCount":0,"eligibleCount":0})"});

    logged.clear();
    // Adding the lead of 300'000 ms gives 8'640'000'000'000'001, one past the largest time that an
    // occurrence may have. The poll ends before it runs a command and logs nothing.
    clock = 8'639'999'999'700'001;
    const auto before = runs();
    subject.poll();
    EXPECT_EQ(runs(), before);
    EXPECT_TRUE(logged.empty());

    clock = kNow;
    scenario({}, R"(,"access":"denied")");
    subject.poll();
    // The path is read when an engine is built, so the missing program takes effect through the
    // new engine below.
    executable = (temp / "missing").string();
    started();
    EXPECT_EQ(logged,
              (std::vector<std::string>{R"({"state":"permission-required"})", R"({"state":"calendar-unavailable"})"}));
    logged.clear();
    session->set(true, true);
    make().start();
    // The session is still locked from the step before, so this shows that switched-off reminders
    // are reported ahead of the lock.
    preferences.calendarRemindersEnabled = false;
    make().start();
    session->set(false, false);
    preferences = remindersOn();
    make().start();
    EXPECT_EQ(logged, (std::vector<std::string>{R"({"state":"locked"})", R"({"state":"off"})",
                                                R"({"state":"recording-busy"})"}));
}

TEST(CalendarRemindersMemory, TheOldestRememberedKeyIsForgotten) {
    // Only the memory of keys is used here, so calendar, actions and presenter can be null. The
    // engine is never started and does not reach for them.
    CalendarReminders subject([] { return MeetingAssistantPreferences{}; }, std::make_shared<CalendarSession>(),
                              nullptr, nullptr, nullptr, std::make_shared<SynchronousWorker>(), [] { return kNow; },
                              [] { return std::string("id"); }, [](const JSValue&) {});
    for (int i = 0; i < 4'096; ++i) subject.remember("k" + std::to_string(i));
    // Adding a key again neither takes up a place nor renews its age. With 4'096 keys held, k0 is
    // still the oldest and is the one dropped when k4096 arrives.
    subject.remember("k0");  // already there: not a new key
    EXPECT_TRUE(subject.remembers("k0"));
    subject.remember("k4096");
    EXPECT_FALSE(subject.remembers("k0"));
    EXPECT_TRUE(subject.remembers("k1"));
    EXPECT_TRUE(subject.remembers("k4096"));
}

TEST_F(CalendarRemindersTest, AfterDisposeNothingShows) {
    scenario({meeting("a")});
    auto& subject = make();
    subject.setContext(false, true);
    subject.dispose();
    // Disposing twice is allowed. Every later call must also return quietly, without showing,
    // reading or logging anything.
    subject.dispose();
    subject.start();
    subject.hold("lease");
    EXPECT_EQ(subject.test(), "failed");
    EXPECT_FALSE(subject.show({meeting("a")}));
    EXPECT_EQ(presenter->count("present"), 0u);
    EXPECT_EQ(runs(), 0u);
    EXPECT_TRUE(logged.empty());
}

// --- Actions on notices ---

TEST_F(CalendarRemindersTest, DismissShowsTheNextNotice) {
    scenario({meeting("a", kNow + kMinute), meeting("b", kNow + 2 * kMinute)});
    auto& subject = started();
    auto notices = subject.notices();
    ASSERT_EQ(notices.size(), 2u);
    // Only the head of the queue can be dismissed. The id of the waiting notice is ignored and
    // both remain.
    subject.dismiss(notices[1].id);
    EXPECT_EQ(subject.notices().size(), 2u);
    subject.dismiss(notices[0].id);
    ASSERT_EQ(subject.notices().size(), 1u);
    EXPECT_EQ(presenter->presented.back().id, notices[1].id);
}

TEST_F(CalendarRemindersTest, ActionsThatDoNothing) {
    scenario({meeting("a", kNow + kMinute), meeting("b", kNow + 2 * kMinute)});
    auto& subject = started();
    const auto notices = subject.notices();
    const std::string item = notices[0].occurrences[0].id;
    presenter->calls.clear();
    subject.act(notices[1].id, notices[1].occurrences[0].id, true);  // not the head
    subject.act(notices[0].id, "unknown", true);
    subject.setContext(true, true);
    presenter->calls.clear();
    // Unlocks the session directly and not through setContext, so nothing is presented again. The
    // head is then queued but not on screen, and an action on it must be ignored until a refresh
    // shows it.
    session->set(false, true);
    subject.act(notices[0].id, item, true);  // unvalidated since the withdrawal
    EXPECT_TRUE(presenter->calls.empty());
    subject.refresh();

    // Pending: a second action while the first waits on the shell is ignored.
    presenter->calls.clear();
    // The second action arrives from inside the first, while the notice is pending. Without that
    // guard the record request would reach the shell twice.
    presenter->duringRecord = [&] { subject.act(notices[0].id, item, false); };
    subject.act(notices[0].id, item, false);
    EXPECT_EQ(presenter->count("record a"), 1u);
    EXPECT_EQ(subject.notices().size(), 1u);
}

TEST_F(CalendarRemindersTest, JoinAndRecord) {
    scenario({meeting("a", kNow + kMinute), meeting("b", kNow + 2 * kMinute)});
    auto& subject = started();
    auto notices = subject.notices();
    ASSERT_EQ(notices.size(), 2u);

    // The join target refused: the error, then a second try that works.
    // The confirmation reads the settings twice; the join target's read fails.
    actionSettingsFailAt = actionSettingsReads + 3;
    presenter->updated.clear();
    subject.act(notices[0].id, notices[0].occurrences[0].id, true);
    ASSERT_FALSE(presenter->updated.empty());
    // The shell first learns that the action is pending and later gets the error with pending
    // cleared, so the notice can be used again.
    EXPECT_TRUE(presenter->updated.front().pending);
    auto head = subject.notices().front();
    EXPECT_FALSE(head.pending);
    EXPECT_EQ(head.error, std::optional<std::string>("Couldn\u2019t open this meeting. Try again."));
    EXPECT_EQ(presenter->updated.back(), head);
    actionSettingsFailAt = 1 << 30;
    subject.act(notices[0].id, notices[0].occurrences[0].id, true);
    EXPECT_EQ(presenter->count("open https://zoom.us/j/123456"), 1u);
    ASSERT_EQ(subject.notices().size(), 1u);
    // A successful join removes the notice, and the one waiting behind it is presented at once.
    EXPECT_EQ(presenter->presented.back().id, notices[1].id);

    // Record refused by the shell, then accepted.
    presenter->recordFails = true;
    subject.act(notices[1].id, notices[1].occurrences[0].id, false);
    EXPECT_EQ(subject.notices().front().error,
              std::optional<std::string>("Couldn\u2019t open recording setup. Try again."));
    presenter->recordFails = false;
    subject.act(notices[1].id, notices[1].occurrences[0].id, false);
    // Both attempts reached the shell: the refused one kept the notice in the queue and the
    // accepted one removed it.
    EXPECT_EQ(presenter->count("record b"), 2u);
    EXPECT_TRUE(subject.notices().empty());
}

TEST_F(CalendarRemindersTest, MeetingsDroppedByTheConfirmation) {
    auto a = meeting("a");
    auto b = meeting("b");
    // The two meetings start together and so share one notice, which lets one be dropped while the
    // other stays.
    scenario({a, b});
    auto& subject = started();
    const auto notice = subject.notices().front();
    ASSERT_EQ(notice.occurrences.size(), 2u);
    b.status = "canceled";
    // The calendar changes after the notice was shown. The action reads the meeting again before
    // it goes to the shell, so it finds the cancellation.
    scenario({a, b});
    subject.act(notice.id, notice.occurrences[1].id, false);
    auto head = subject.notices().front();
    EXPECT_EQ(head.error, std::optional<std::string>("This meeting is no longer available."));
    EXPECT_FALSE(head.pending);
    // Only the canceled meeting leaves the notice. The other one keeps its item id, which the next
    // action relies on.
    EXPECT_EQ(titles(head), std::vector<std::string>{"Meeting a"});
    EXPECT_EQ(presenter->count("record b"), 0u);

    a.status = "canceled";
    scenario({a, b});
    subject.act(notice.id, notice.occurrences[0].id, true);
    // With its last meeting gone the notice has nothing left to offer, so it is removed and does
    // not stay behind with an error.
    EXPECT_TRUE(subject.notices().empty());
    EXPECT_EQ(presenter->count("open https://zoom.us/j/123456"), 0u);
}

TEST_F(CalendarRemindersTest, TheTestNotice) {
    scenario({});
    // The engine is built but never started. A test notice needs only an open context, not
    // polling.
    auto& subject = make();
    EXPECT_EQ(subject.test(), "locked");
    subject.setContext(false, false);
    EXPECT_EQ(subject.test(), "busy");
    subject.setContext(false, true);
    ASSERT_EQ(subject.test(), "shown");
    const auto notice = presenter->presented.back();
    EXPECT_TRUE(notice.test);
    EXPECT_EQ(notice.startMs, kNow + kMinute);
    EXPECT_EQ(notice.leadMs, 60'000);
    EXPECT_EQ(titles(notice), std::vector<std::string>{"Test meeting"});
    // One test notice at a time: while it is queued, a second request is turned away.
    EXPECT_EQ(subject.test(), "busy");

    presenter->calls.clear();
    // On a test notice both actions only set a message, and each replaces the one before it. No
    // calendar command runs either.
    subject.act(notice.id, notice.occurrences[0].id, true);
    EXPECT_EQ(subject.notices().front().message, std::optional<std::string>("Test only. No meeting was opened."));
    subject.act(notice.id, notice.occurrences[0].id, false);
    EXPECT_EQ(subject.notices().front().message, std::optional<std::string>("Test only. No recording was started."));
    EXPECT_EQ(presenter->calls, (std::vector<std::string>{"update", "update"}));  // nothing opened or recorded
    EXPECT_EQ(runs(), 0u);

    // The test meeting starts one minute after kNow, and its notice ends a minute after that like
    // any other, so kNow plus two minutes is the limit.
    clock = kNow + 2 * kMinute - 1;
    subject.tick();
    EXPECT_EQ(subject.notices().size(), 1u);
    clock = kNow + 2 * kMinute;
    subject.tick();
    EXPECT_TRUE(subject.notices().empty());

    // A real reminder replaces a test notice.
    ASSERT_EQ(subject.test(), "shown");
    // The clock now stands at kNow plus two minutes, so this meeting is four minutes away and
    // within the lead.
    scenario({meeting("a", kNow + 6 * kMinute)});
    EXPECT_TRUE(subject.show({meeting("a", kNow + 6 * kMinute)}));
    ASSERT_EQ(subject.notices().size(), 1u);
    EXPECT_FALSE(subject.notices().front().test);
}

TEST(CalendarReminderNoticeJSON, KeysInOrderAndOptionalMessages) {
    // Error and message are unset here and their keys are missing from the text. They are left
    // out, not printed as null, and come last once they are set.
    CalendarReminderNoticeView notice{"n", false, 5, 300'000, {{"i", "Sync"}}, true, std::nullopt, std::nullopt};
    EXPECT_EQ(
        notice.json().compact(),
        R"({"id":"n","test":false,"startMs":5,"leadMs":300000,"occurrences":[{"id":"i","title":"Sync"}],"pending":true})");
    notice.error = "e";
    notice.message = "m";
    EXPECT_EQ(
        notice.json().compact(),
        R"({"id":"n","test":false,"startMs":5,"leadMs":300000,"occurrences":[{"id":"i","title":"Sync"}],"pending":true,"error":"e","message":"m"})");
}

}  // namespace calendar_reminders_tests
}  // namespace orvane
