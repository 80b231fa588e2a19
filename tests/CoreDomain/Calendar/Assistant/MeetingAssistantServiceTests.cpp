/*
 * Exercises the meeting assistant service through a Harness that supplies its stores, calendar,
 * recording state, clock and timer. A test usually stores preferences or damages a file first,
 * then calls make(), then start(), because stored preferences take effect at start(). After that
 * it moves the clock, calls refresh() or tick(), and checks the snapshot, the publications and the
 * harness counters. Preference changes finish through a callback, which await turns into a plain
 * result or an exception. The last test leaves the harness aside and runs the default timer in
 * real time.
 */
#include <condition_variable>
#include <fstream>
#include <thread>

#include "CoreDomain/Work/WorkThread.hpp"

#include "AssistantServiceHarness.hpp"

namespace orvane::assistant_test {
namespace {

// Replaces the file's content with text that cannot parse as JSON. The stream creates no folders,
// so the parent folder must already exist.
void corrupt(const std::filesystem::path& file) { std::ofstream(file) << "{not json"; }

TEST(MeetingAssistantServiceTest, StartsOnceAndNeverAfterDispose) {
    Harness h;
    h.storePreferences(automaticPreferences());
    h.make();
    h.start();
    // A second start() must add neither a subscriber nor a timer: one schedule of 5,000 ms is
    // expected, not two.
    h.start();
    EXPECT_EQ(h.recording->subscribers(), 1u);
    EXPECT_EQ(h.scheduled, std::vector<std::int64_t>{5'000});

    Harness other;
    other.storePreferences(automaticPreferences());
    other.make();
    // Disposal before start() makes the later start() do nothing: no subscription, no timer, and
    // default preferences although automatic ones are stored.
    other.service->dispose();
    other.start();
    EXPECT_EQ(other.recording->subscribers(), 0u);
    EXPECT_TRUE(other.scheduled.empty());
    EXPECT_EQ(other.service->getSnapshot().preferences, Prefs());

    h.service->dispose();
    EXPECT_EQ(h.recording->subscribers(), 0u);
    EXPECT_EQ(h.cancelled, 1);
}

TEST(MeetingAssistantServiceTest, ListenerBeforeStartGetsTheInitialSnapshot) {
    Harness h;
    h.recording->place({"preparing", "s1", std::nullopt, std::nullopt});
    h.make();
    // No start() has run here, yet a publication exists. It already carries the phase of the
    // recording placed above, while both statuses are still off.
    auto first = h.publications().at(0);
    EXPECT_EQ(first.snapshot.revision, 0);
    EXPECT_EQ(first.snapshot.status, "off");
    EXPECT_EQ(first.snapshot.calendarStatus, "off");
    EXPECT_EQ(first.snapshot.recordingPhase, "preparing");
    EXPECT_FALSE(first.effect);
    auto json = first.snapshot.json();
    // Compared as an ordered list, so adding, dropping or moving a member fails here.
    EXPECT_EQ(json.object()->keys(),
              (std::vector<std::string>{"revision", "preferences", "status", "calendarStatus", "recordingPhase",
                                        "activeCallId", "startSuggestion", "stopCountdown", "error", "attempts",
                                        "activeOccurrence"}));
    EXPECT_TRUE((*json.object()->get("activeOccurrence")).isNull());
    EXPECT_TRUE(schemaAccepts(json, "AssistantSnapshot"));
}

TEST(MeetingAssistantServiceTest, PublishesOnlyChangesAndResetsOnlyForCountedFields) {
    Harness h;
    h.storePreferences(automaticPreferences());
    h.make();
    h.start();
    h.refresh();  // the calendar read of the first pass lands; this pass uses it
    // The baselines are taken after the first calendar read has landed. Taken earlier, that
    // landing would count as a change and the comparison below would fail.
    auto count = h.publications().size();
    auto reads = h.calendar->reads().size();
    auto before = h.service->getSnapshot();
    EXPECT_EQ(before.calendarStatus, "ready");
    h.refresh();
    h.refresh();
    EXPECT_EQ(h.publications().size(), count);

    auto reminders = automaticPreferences();
    reminders.calendarRemindersEnabled = true;
    await<Prefs>([&](auto done) { h.service->setPreferences(reminders.json(), done); });
    auto after = h.service->getSnapshot();
    EXPECT_EQ(after.revision, before.revision + 1);
    EXPECT_TRUE(after.preferences.calendarRemindersEnabled);
    // The calendar cache survived: no new read, status unchanged.
    EXPECT_EQ(h.calendar->reads().size(), reads);
    EXPECT_EQ(after.calendarStatus, "ready");

    // The calendar selection is a counted field: changing it drops the cached calendar result, so
    // exactly one further read follows.
    auto counted = reminders;
    counted.selectedCalendarIds = {"cal", "other"};
    await<Prefs>([&](auto done) { h.service->setPreferences(counted.json(), done); });
    EXPECT_EQ(h.calendar->reads().size(), reads + 1);

    // Checks the intermediate publications too, since a snapshot that breaks the schema could be
    // replaced by a valid one before the end.
    for (const auto& each : h.publications()) {
        auto state = JSValue::obj({{"snapshot", each.snapshot.json()}});
        EXPECT_TRUE(schemaAccepts(state, "AssistantState"));
    }
}

TEST(MeetingAssistantServiceTest, PauseForAnHourEndsAtItsTime) {
    Harness h;
    h.storePreferences(automaticPreferences());
    h.make();
    h.start();
    const auto t = h.clock.load();
    auto stored = await<Prefs>([&](auto done) { h.service->pause(true, done); });
    EXPECT_EQ(stored.pausedUntilMs, Prefs::Pause::until(t + 3'600'000));
    EXPECT_EQ(h.store->get().preferences.pausedUntilMs, Prefs::Pause::until(t + 3'600'000));
    EXPECT_EQ(h.service->getSnapshot().status, "paused");
    // The end of the pause is exclusive: at t + 3,599,999 it still holds, at t + 3,600,000 it is
    // over. The status is then unavailable rather than off, because assistance stayed on.
    h.clock = t + 3'599'999;
    h.refresh();
    EXPECT_EQ(h.service->getSnapshot().status, "paused");
    h.clock = t + 3'600'000;
    h.refresh();
    EXPECT_EQ(h.service->getSnapshot().status, "unavailable");

    // With false the pause has no end time and is stored as untilResumed, so it takes resume() to
    // clear it to none.
    await<Prefs>([&](auto done) { h.service->pause(false, done); });
    EXPECT_EQ(h.service->getPreferences().pausedUntilMs, Prefs::Pause::untilResumed());
    await<Prefs>([&](auto done) { h.service->resume(done); });
    EXPECT_EQ(h.store->get().preferences.pausedUntilMs, Prefs::Pause::none());
}

TEST(MeetingAssistantServiceTest, FailedSaveChangesNothing) {
    Harness h;
    h.storePreferences(automaticPreferences());
    h.make();
    h.start();
    auto before = h.service->getSnapshot();
    auto text = automaticPreferences().json().compact();
    // Both texts are 17 characters long and the result is still valid JSON, so the refusal comes
    // from the preference rules and not from the parser.
    text.replace(text.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
    auto invalid = JSValue::parse(text);
    EXPECT_EQ(failureOf([&] { await<Prefs>([&](auto done) { h.service->setPreferences(invalid, done); }); }),
              Prefs::invalidMessage);
    EXPECT_EQ(h.service->pendingMutations(), 0);
    // The whole snapshot is compared, revision included, so a refused change must not even raise
    // the revision.
    EXPECT_EQ(h.service->getSnapshot(), before);

    // A store that cannot write fails the same way.
    h.files->hook = [](const std::string& operation, const std::string&) {
        if (operation == "createExclusive") throw std::runtime_error("disk full");
    };
    auto changed = automaticPreferences();
    changed.assistanceEnabled = false;
    EXPECT_EQ(failureOf([&] { await<Prefs>([&](auto done) { h.service->setPreferences(changed.json(), done); }); }),
              MeetingAssistantSettingsStore::saveMessage);
    // The pending count has to fall on the failure path as well, and the preferences in memory
    // keep assistance on although the request switched it off.
    EXPECT_EQ(h.service->pendingMutations(), 0);
    EXPECT_TRUE(h.service->getPreferences().assistanceEnabled);
}

TEST(MeetingAssistantServiceTest, LeftoverAttemptsBecomeInterrupted) {
    Harness h;
    MeetingOccurrenceIdentity claimed{"cal", "a", 1}, recording{"cal", "b", 2}, saved{"cal", "c", 3};
    // The attempts go into the store before the service exists, as an earlier run would leave
    // them. Claimed and recording are unfinished states that start() closes as interrupted; saved
    // is final and must stay.
    h.attempts->claim(claimed, 10);
    h.attempts->claim(recording, 10);
    h.attempts->update(recording, AttemptState::recording, 11);
    h.attempts->claim(saved, 10);
    h.attempts->update(saved, AttemptState::saved, 12);
    h.make();
    h.start();
    EXPECT_EQ(h.attemptOf(claimed)->state, AttemptState::interrupted);
    EXPECT_EQ(h.attemptOf(recording)->state, AttemptState::interrupted);
    // The interruption gets a new time: the 11 written by the update above gives way to
    // meetingStart.
    EXPECT_EQ(h.attemptOf(recording)->updatedAtMs, meetingStart);
    EXPECT_EQ(h.attemptOf(saved)->state, AttemptState::saved);
    auto snapshot = h.service->getSnapshot();
    ASSERT_EQ(snapshot.attempts.size(), 3u);
    EXPECT_EQ(snapshot.attempts[0].state, AttemptState::interrupted);
    EXPECT_EQ(snapshot.attempts[1].state, AttemptState::interrupted);
    EXPECT_EQ(snapshot.attempts[2].state, AttemptState::saved);
    EXPECT_FALSE(snapshot.error);
}

TEST(MeetingAssistantServiceTest, MutationReleaseCountsOnce) {
    Harness h;
    h.make();
    auto first = h.service->beginPreferenceMutation();
    auto second = h.service->beginPreferenceMutation();
    EXPECT_EQ(h.service->pendingMutations(), 2);
    first();
    // If a release counted twice, this call would take the count from 2 to 0 and hide the second
    // mutation, which is still open.
    first();
    EXPECT_EQ(h.service->pendingMutations(), 1);
    h.service.reset();
    second();  // the service is gone: nothing to lower
}

TEST(MeetingAssistantServiceTest, TimerRunsOnlyWhileAssistanceIsOn) {
    Harness h;
    h.make();
    h.start();
    EXPECT_TRUE(h.scheduled.empty());
    await<Prefs>([&](auto done) { h.service->setPreferences(automaticPreferences().json(), done); });
    EXPECT_EQ(h.scheduled, std::vector<std::int64_t>{5'000});
    EXPECT_EQ(h.cancelled, 0);

    // A tick queues a pass.
    auto reads = h.calendar->reads().size();
    // Moves the clock past one 5,000 ms period. The tick only queues the pass, so settle() has to
    // run before the reads are counted.
    h.clock += 6'000;
    h.tick();
    h.settle();
    EXPECT_GT(h.calendar->reads().size(), reads);

    auto off = automaticPreferences();
    off.assistanceEnabled = false;
    await<Prefs>([&](auto done) { h.service->setPreferences(off.json(), done); });
    EXPECT_EQ(h.cancelled, 1);
    // Still one schedule in total: switching off cancels the timer and puts no new one in its
    // place.
    EXPECT_EQ(h.scheduled.size(), 1u);
}

TEST(MeetingAssistantServiceTest, StatusPrecedence) {
    struct Case {
        std::string label;
        std::string phase;
        bool assistance;
        bool paused;
        bool locked;
        bool watching;
        std::string status;
    };
    // Rows switch on several conditions at once, so the order of precedence decides the result. In
    // the first, assistance is off and the service is paused, locked and watching, yet recording
    // wins. The order is recording, off, paused, locked, watching, unavailable.
    const std::vector<Case> cases{
        {"recording over everything", "recording", false, true, true, true, "recording"},
        {"stopping counts as recording", "stopping", true, true, true, false, "recording"},
        {"off over paused", "idle", false, true, true, true, "off"},
        {"paused over locked", "preparing", true, true, true, true, "paused"},
        {"locked over watching", "idle", true, false, true, true, "locked"},
        {"watching", "idle", true, false, false, true, "watching"},
        {"unavailable", "idle", true, false, false, false, "unavailable"},
    };
    for (const auto& c : cases) {
        Harness h;
        auto preferences = automaticPreferences();
        preferences.assistanceEnabled = c.assistance;
        if (c.paused) preferences.pausedUntilMs = Prefs::Pause::untilResumed();
        h.storePreferences(preferences);
        h.locked = c.locked;
        h.detection = zoomEverywhere();
        if (c.watching) h.observations->script = [](std::int64_t now) { return std::vector<Obs>{zoomIdle(now)}; };
        h.recording->place({c.phase, "s1", std::nullopt, std::nullopt});
        h.make();
        h.start();
        // Pausing again after start() keeps the row independent of what start() does with a stored
        // pause.
        if (c.paused) await<Prefs>([&](auto done) { h.service->pause(false, done); });
        EXPECT_EQ(h.service->getSnapshot().status, c.status) << c.label;
    }
}

TEST(MeetingAssistantServiceTest, UnreadableStoresAtStart) {
    {
        Harness h;
        corrupt(h.folder / MeetingAssistantSettingsStore::fileName);
        h.make();
        h.start();
        auto snapshot = h.service->getSnapshot();
        EXPECT_EQ(snapshot.preferences, Prefs());
        EXPECT_EQ(snapshot.error, std::string(Service::settingsUnreadable));
    }
    {
        Harness h;
        // With valid preferences in place, the damaged history is what the error must report.
        h.storePreferences(automaticPreferences());
        corrupt(h.folder / MeetingAutomationStore::fileName);
        h.make();
        h.start();
        EXPECT_EQ(h.service->getSnapshot().error, std::string(Service::historyUnreadable));
    }
}

}  // namespace
}  // namespace orvane::assistant_test

namespace orvane::assistant_test {
namespace {

TEST(MeetingAssistantServiceTest, DefaultTimerTicksOnItsOwnThreadUntilCancelled) {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> labels;
    auto cancel = Service::timer(
        [&] {
            std::lock_guard guard(lock);
            labels.push_back(WorkThread::currentLabel());
            changed.notify_all();
        },
        10);
    {
        std::unique_lock guard(lock);
        // The predicate is tested before waiting, so earlier ticks count. Two ticks show that the
        // timer repeats, and ten seconds bound the wait on a slow machine.
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(10), [&] { return labels.size() >= 2; }));
    }
    // Called with the lock released, because a tick under way needs that lock to finish.
    cancel();
    std::size_t seen = 0;
    {
        std::lock_guard guard(lock);
        seen = labels.size();
        EXPECT_EQ(labels.front(), "orvane.assistant.timer");
    }
    // 60 ms is six periods, enough for a timer still running to exceed the allowance of one tick.
    // The lock is free meanwhile; holding it would block such ticks and hide them.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    std::lock_guard guard(lock);
    // At most a tick already under way when cancelled.
    EXPECT_LE(labels.size(), seen + 1);
}

}  // namespace
}  // namespace orvane::assistant_test
