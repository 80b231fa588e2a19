#include "AssistantServiceHarness.hpp"

namespace orvane::assistant_test {
namespace {

// The Zoom meeting of the calendar, watched going from idle to joined and
// ended, with sources ready and a recording session that starts as asked.
class Road : public Harness {
public:
    enum class Phase { idle, joined, ended };
    std::atomic<Phase> phase{Phase::idle};
    std::atomic<int> prepareCalls{0};
    // Run during the calendar read of an automatic start.
    std::function<void()> duringStartRead;
    bool rechecked = false;
    bool current = false;

    Road() {
        storePreferences(automaticPreferences());
        detection = zoomEverywhere();
        observations->script = [this](std::int64_t now) {
            switch (phase.load()) {
                case Phase::idle:
                    return std::vector<Obs>{zoomIdle(now)};
                case Phase::joined:
                    return std::vector<Obs>{zoomJoined(now)};
                case Phase::ended:
                    break;
            }
            return std::vector<Obs>{zoomEnded(now)};
        };
        prepare = [this](const std::string& id) -> std::optional<JSValue> {
            ++prepareCalls;
            return preparedRequest("selected-app", id);
        };
        calendar->script = [this](const ScriptedCalendar::Window&) {
            if (duringStartRead) std::exchange(duringStartRead, nullptr)();
            return std::vector<CalendarOccurrence>{zoomMeeting()};
        };
        recording->onStart = [this](const JSValue&, std::shared_ptr<AutomaticRecordingAdmission> admission) {
            recording->place({"preparing", std::nullopt, std::nullopt, std::nullopt});
            rechecked = admission->recheck();
            current = admission->isCurrent();
            recording->report({"recording", "session-1", "selected-app", "us.zoom.xos"});
            return std::string("session-1");
        };
        recording->onStop = [this] { recording->report({"idle", std::nullopt, std::nullopt, std::nullopt}); };
    }

    void begin() {
        make();
        start();
    }
    void step(Phase next, std::int64_t advanceMs = 1'000) {
        clock += advanceMs;
        phase = next;
        refresh();
    }
    // Watched idle at start, joined a second later: the recording starts.
    void startRecording() {
        begin();
        step(Phase::joined);
    }
    bool saw(std::string_view type) {
        for (const auto& effect : effects())
            if (*effect.json().object()->get("type") == JSValue(type)) return true;
        return false;
    }
};

TEST(MeetingAssistantRefreshTest, ProductionDetectionNeverSuggestsWhileTheCalendarStillLoads) {
    for (auto access : {CalendarAccess::fullAccess, CalendarAccess::denied, CalendarAccess::notDetermined,
                        CalendarAccess::restricted}) {
        Harness h;
        h.storePreferences(automaticPreferences());
        h.calendar->granted = access;
        h.observations->script = [](std::int64_t now) { return std::vector<Obs>{zoomJoined(now)}; };
        h.holdSpawns = true;
        h.make();
        h.start();
        EXPECT_EQ(h.service->getSnapshot().status, "unavailable");
        EXPECT_EQ(h.service->getSnapshot().calendarStatus, "unavailable");
        ASSERT_EQ(h.heldSpawns.size(), 1u);
        h.heldSpawns.front()();
        auto expected = access == CalendarAccess::fullAccess   ? "ready"
                        : access == CalendarAccess::restricted ? "unavailable"
                                                               : "permission-required";
        EXPECT_EQ(h.service->getSnapshot().calendarStatus, expected);
        h.refresh();
        EXPECT_TRUE(h.effects().empty());
        EXPECT_FALSE(h.service->getSnapshot().startSuggestion);
        EXPECT_EQ(h.service->getSnapshot().status, "unavailable");
    }
}

TEST(MeetingAssistantRefreshTest, CalendarCacheAges) {
    Harness h;
    h.storePreferences(automaticPreferences());
    h.make();
    h.start();
    ASSERT_EQ(h.calendar->reads().size(), 1u);
    const auto t = h.clock.load();
    EXPECT_EQ(h.calendar->reads()[0].startMs, t - 86'400'000);
    EXPECT_EQ(h.calendar->reads()[0].endMs, t + 900'000);

    h.holdSpawns = true;
    h.clock = t + 4'999;
    h.refresh();
    EXPECT_TRUE(h.heldSpawns.empty());
    h.clock = t + 7'000;
    h.refresh();
    EXPECT_EQ(h.service->getSnapshot().calendarStatus, "ready");
    EXPECT_EQ(h.heldSpawns.size(), 1u);
    h.clock = t + 11'000;
    h.refresh();
    EXPECT_EQ(h.service->getSnapshot().calendarStatus, "unavailable");
    // The read in flight is not started twice.
    EXPECT_EQ(h.heldSpawns.size(), 1u);
    h.heldSpawns.front()();
    EXPECT_EQ(h.service->getSnapshot().calendarStatus, "ready");
}

TEST(MeetingAssistantRefreshTest, LateCalendarReadKeepsItsStatusButNotItsOccurrences) {
    for (bool late : {false, true}) {
        Road road;
        road.holdSpawns = true;
        road.begin();
        ASSERT_EQ(road.heldSpawns.size(), 1u);
        road.clock += late ? 6'000 : 5'000;
        std::exchange(road.heldSpawns, {}).front()();
        road.holdSpawns = false;
        EXPECT_EQ(road.service->getSnapshot().calendarStatus, "ready");
        road.step(Road::Phase::joined);
        // Without occurrences the joined call is only offered.
        EXPECT_EQ(road.saw("start-automatically"), !late) << late;
        EXPECT_EQ(road.saw("suggest-start"), late) << late;
    }
}

TEST(MeetingAssistantRefreshTest, AutomaticRecordingFromJoinToSave) {
    Road road;
    road.startRecording();
    ASSERT_EQ(road.recording->starts.size(), 1u);
    const auto& request = *road.recording->starts[0].object();
    EXPECT_EQ(*request.get("title"), JSValue("Weekly sync"));
    EXPECT_EQ(*request.get("titleOrigin"), JSValue("detected"));
    EXPECT_EQ(request.keys().front(), "captureMode");
    EXPECT_TRUE(road.rechecked);
    EXPECT_TRUE(road.current);
    EXPECT_EQ(road.attemptOf(meeting)->state, AttemptState::recording);
    EXPECT_EQ(road.links, (std::vector<std::pair<std::string, std::string>>{{"session-1", "s"}}));
    auto snapshot = road.service->getSnapshot();
    EXPECT_EQ(snapshot.status, "recording");
    EXPECT_EQ(snapshot.activeCallId, zoomCall);
    EXPECT_EQ(snapshot.activeOccurrence, meeting);

    road.step(Road::Phase::ended);
    ASSERT_TRUE(road.service->getSnapshot().stopCountdown);
    EXPECT_EQ(road.service->getSnapshot().stopCountdown->deadlineMs, road.clock.load() + 30'000);
    road.step(Road::Phase::ended, 29'999);
    EXPECT_EQ(road.recording->stops, 0);
    road.step(Road::Phase::ended, 1);
    EXPECT_EQ(road.recording->stops, 1);
    road.settle();
    EXPECT_EQ(road.attemptOf(meeting)->state, AttemptState::saved);
    EXPECT_FALSE(road.service->getSnapshot().activeCallId);
    EXPECT_FALSE(road.service->getSnapshot().error);

    std::vector<std::string> types;
    for (const auto& effect : road.effects()) types.push_back(*effect.json().object()->get("type")->string());
    EXPECT_EQ(types, (std::vector<std::string>{"start-automatically", "show-stop-countdown", "stop-and-save"}));
    for (const auto& each : road.publications()) {
        auto state = JSValue::obj({{"snapshot", each.snapshot.json()}});
        if (each.effect) state.object()->set("effect", each.effect->json());
        EXPECT_TRUE(schemaAccepts(state, "AssistantState")) << state.compact();
    }
}

TEST(MeetingAssistantRefreshTest, JoinWithoutAnEarlierIdleReadingNeverPrepares) {
    Road road;
    road.phase = Road::Phase::joined;
    road.begin();
    road.step(Road::Phase::joined);
    EXPECT_EQ(road.prepareCalls, 0);
    EXPECT_TRUE(road.recording->starts.empty());
    EXPECT_TRUE(road.saw("suggest-start"));
}

TEST(MeetingAssistantRefreshTest, StartChecksOverFiveSecondsFailTheCall) {
    Road road;
    road.begin();
    road.duringStartRead = [&] { road.clock += 5'001; };
    road.step(Road::Phase::joined);
    EXPECT_TRUE(road.recording->starts.empty());
    EXPECT_EQ(road.service->policyState().failedAutomaticCallIds, std::vector<std::string>{zoomCall});
    EXPECT_EQ(road.service->getSnapshot().error, std::string(Service::automaticStartFailed));
    EXPECT_FALSE(road.attemptOf(meeting));
    road.step(Road::Phase::joined);
    EXPECT_TRUE(road.recording->starts.empty());
    EXPECT_FALSE(road.saw("start-automatically"));
}

TEST(MeetingAssistantRefreshTest, ClaimTakenByAnotherWriterRelistsAndWritesNothing) {
    Road road;
    road.begin();
    MeetingAutomationStore other(road.folder.string(), road.files);
    road.duringStartRead = [&] { other.claim(meeting, 42); };
    road.step(Road::Phase::joined);
    EXPECT_TRUE(road.recording->starts.empty());
    auto attempt = road.attemptOf(meeting);
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->state, AttemptState::claimed);
    EXPECT_EQ(attempt->updatedAtMs, 42);
    EXPECT_EQ(road.service->getSnapshot().attempts, std::vector<MeetingAutomationAttempt>{*attempt});
}

TEST(MeetingAssistantRefreshTest, RefusalAfterTheClaimSavesTheAttemptInterrupted) {
    Road road;
    // The second preparation, after the claim, answers another capture mode.
    std::atomic<bool> changed{false};
    road.prepare = [&](const std::string& id) -> std::optional<JSValue> {
        return changed ? preparedRequest("all-system") : preparedRequest("selected-app", id);
    };
    road.begin();
    road.duringStartRead = [&] { changed = true; };
    road.step(Road::Phase::joined);
    EXPECT_TRUE(road.recording->starts.empty());
    const auto attempt = road.attemptOf(meeting);
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->state, AttemptState::interrupted);
    EXPECT_EQ(road.service->policyState().failedAutomaticCallIds, std::vector<std::string>{zoomCall});
    EXPECT_EQ(road.service->getSnapshot().error, std::string(Service::automaticStartFailed));
    EXPECT_FALSE(road.service->getSnapshot().activeCallId);
}

TEST(MeetingAssistantRefreshTest, CountdownKeptOrHeldStopsNothing) {
    {
        Road road;
        road.startRecording();
        road.step(Road::Phase::ended);
        ASSERT_TRUE(road.service->getSnapshot().stopCountdown);
        awaitDone([&](AssistantDone done) { road.service->keepRecording(zoomCall, std::move(done)); });
        EXPECT_FALSE(road.service->getSnapshot().stopCountdown);
        EXPECT_TRUE(road.saw("cancel-stop-countdown"));
        road.step(Road::Phase::ended, 30'000);
        EXPECT_EQ(road.recording->stops, 0);
        EXPECT_EQ(road.service->policyState().keptRecordingCallIds, std::vector<std::string>{zoomCall});
    }
    {
        Road road;
        road.startRecording();
        road.step(Road::Phase::ended);
        auto release = road.service->beginPreferenceMutation();
        road.step(Road::Phase::ended, 30'000);
        EXPECT_EQ(road.recording->stops, 0);
        release();
    }
}

TEST(MeetingAssistantRefreshTest, OutcomesOfAnOwnedRecording) {
    struct Case {
        std::string label;
        std::function<void(Road&)> end;
        AttemptState outcome;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases{
        {"user stops it",
         [](Road& r) {
             r.recording->report({"idle", std::nullopt, std::nullopt, std::nullopt});
         },
         AttemptState::manualStop, std::nullopt},
        {"recording fails",
         [](Road& r) {
             r.recording->report({"error", "session-1", std::nullopt, std::nullopt});
         },
         AttemptState::interrupted, std::nullopt},
        {"manual stop",
         [](Road& r) { awaitDone([&](AssistantDone done) { r.service->manualStop(zoomCall, std::move(done)); }); },
         AttemptState::manualStop, std::nullopt},
        {"automatic stop fails",
         [](Road& r) {
             r.recording->onStop = [] { throw CalendarError("no", -32000); };
             r.step(Road::Phase::ended);
             r.step(Road::Phase::ended, 30'000);
         },
         AttemptState::interrupted, std::string(Service::stopFailed)},
    };
    for (const auto& c : cases) {
        Road road;
        road.startRecording();
        c.end(road);
        road.settle();
        EXPECT_EQ(road.attemptOf(meeting)->state, c.outcome) << c.label;
        EXPECT_EQ(road.service->getSnapshot().error, c.error) << c.label;
    }
}

TEST(MeetingAssistantRefreshTest, StartThatThrows) {
    for (bool denied : {false, true}) {
        Road road;
        road.recording->onStart = [denied](const JSValue&,
                                           std::shared_ptr<AutomaticRecordingAdmission> admission) -> std::string {
            // Still idle: the admission is not current.
            if (denied) {
                EXPECT_FALSE(admission->recheck());
            }
            throw CalendarError("The core has no method recording.session.start.", -32000);
        };
        road.startRecording();
        EXPECT_EQ(road.attemptOf(meeting)->state, denied ? AttemptState::interrupted : AttemptState::failed);
        auto snapshot = road.service->getSnapshot();
        EXPECT_EQ(snapshot.error, std::string(Service::automaticStartFailed));
        EXPECT_FALSE(snapshot.activeCallId);
        EXPECT_FALSE(snapshot.activeOccurrence);
    }
}

TEST(MeetingAssistantRefreshTest, PreparedRequestChecks) {
    auto with = [](std::string key, std::optional<JSValue> value) {
        auto request = preparedRequest();
        request.object()->set(key, std::move(value));
        return request;
    };
    struct Case {
        std::string label;
        JSValue prepared;
        bool valid;
    };
    const std::vector<Case> cases{
        {"selected app", preparedRequest(), true},
        {"all system", preparedRequest("all-system"), true},
        {"all system without target",
         [] {
             auto r = preparedRequest("all-system");
             r.object()->set("captureTarget", std::nullopt);
             return r;
         }(),
         true},
        {"all system with a target", with("captureMode", JSValue("all-system")), false},
        {"another target", preparedRequest("selected-app", "com.microsoft.teams2"), false},
        {"unknown mode", with("captureMode", JSValue("window")), false},
        {"another microphone", with("microphoneDeviceId", JSValue("usb")), false},
        {"another locale", with("transcription", JSValue::obj({{"locale", "en-GB"}})), false},
        {"no transcription", with("transcription", std::nullopt), false},
        {"blank title", with("title", JSValue(" \t\u00A0")), false},
        {"byte-order mark title", with("title", JSValue("\uFEFF ")), false},
        {"no title", with("title", std::nullopt), false},
        {"title not text", with("title", JSValue(1)), false},
        {"not an object", JSValue("x"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(Service::validPreparedRequest(c.prepared, "us.zoom.xos"), c.valid) << c.label;
}

}  // namespace
}  // namespace orvane::assistant_test
