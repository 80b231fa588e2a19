#include "AssistantServiceHarness.hpp"

namespace orvane::assistant_test {
namespace {

using Association = std::shared_ptr<Service::ManualAssociation>;

const CalendarOccurrenceIdentity chosen{"cal", "s", meetingStart, meetingStart, meetingStart + 3'600'000};
const std::string changedMessage = Service::manualCalendarChangedMessage;

// A started service whose recording session is preparing a start.
class Manual : public Harness {
public:
    explicit Manual(CalendarOccurrence event = zoomMeeting()) {
        storePreferences(automaticPreferences());
        calendar->script = [this](const ScriptedCalendar::Window&) { return events; };
        events = {std::move(event)};
        recording->place({"preparing", std::nullopt, std::nullopt, std::nullopt});
        make();
        start();
    }
    std::vector<CalendarOccurrence> events;

    Association prepare(std::optional<CalendarOccurrenceIdentity> occurrence = chosen) {
        return await<Association>([&](auto done) { service->prepareCalendarRecording(occurrence, done); });
    }
    JSValue beforeDispatch(const Association& association) {
        return await<JSValue>([&](auto done) { association->beforeDispatch(done); });
    }
    void started(const Association& association, const std::string& sessionId) {
        awaitDone([&](AssistantDone done) { association->started(sessionId, std::move(done)); });
    }
    void failed(const Association& association, bool dispatched) {
        awaitDone([&](AssistantDone done) { association->failed(dispatched, std::move(done)); });
    }
};

TEST(MeetingAssistantManualTest, PreparationRefusesEventsThatChanged) {
    auto event = [](std::function<void(CalendarOccurrence&)> change) {
        auto occurrence = zoomMeeting();
        change(occurrence);
        return occurrence;
    };
    struct Case {
        std::string label;
        CalendarOccurrence event;
        bool passes;
    };
    const std::vector<Case> cases{
        {"unchanged", zoomMeeting(), true},
        {"moved start", event([](auto& o) { o.startMs += 60'000; }), false},
        {"moved end", event([](auto& o) { o.endMs += 60'000; }), false},
        {"canceled", event([](auto& o) { o.status = "canceled"; }), false},
        {"declined", event([](auto& o) { o.responseStatus = "declined"; }), false},
        {"no status or response", event([](auto& o) {
             o.status.reset();
             o.responseStatus.reset();
         }),
         true},
        {"another series", event([](auto& o) { o.seriesId = "t"; }), false},
    };
    for (const auto& c : cases) {
        Manual m(c.event);
        EXPECT_EQ(failureOf([&] { m.prepare(); }), c.passes ? "" : changedMessage) << c.label;
    }

    Manual twice;
    twice.events.push_back(zoomMeeting());
    EXPECT_EQ(failureOf([&] { twice.prepare(); }), changedMessage);

    Manual none;
    EXPECT_EQ(failureOf([&] { none.prepare(std::nullopt); }), changedMessage);

    Manual idle;
    idle.recording->place({"idle", std::nullopt, std::nullopt, std::nullopt});
    EXPECT_EQ(failureOf([&] { idle.prepare(); }), changedMessage);

    Manual locked;
    locked.locked = true;
    EXPECT_EQ(failureOf([&] { locked.prepare(); }), changedMessage);

    Manual slow;
    slow.calendar->script = [&](const ScriptedCalendar::Window&) {
        slow.clock += 5'001;
        return slow.events;
    };
    EXPECT_EQ(failureOf([&] { slow.prepare(); }), changedMessage);
}

TEST(MeetingAssistantManualTest, ReadWindowStopsAfterThirtyOneDays) {
    auto longEvent = zoomMeeting();
    longEvent.endMs = meetingStart + 40LL * 86'400'000;
    Manual m(longEvent);
    auto identity = chosen;
    identity.endMs = longEvent.endMs;
    m.prepare(identity);
    const auto window = m.calendar->reads().back();
    EXPECT_EQ(window.ids, std::vector<std::string>{"cal"});
    EXPECT_EQ(window.startMs, meetingStart);
    EXPECT_EQ(window.endMs, meetingStart + 2'678'400'000);

    Manual shortEvent;
    shortEvent.prepare();
    EXPECT_EQ(shortEvent.calendar->reads().back().endMs, meetingStart + 3'600'000);
}

TEST(MeetingAssistantManualTest, OnePreparationAtATimeAndOneDispatch) {
    Manual m;
    auto first = m.prepare();
    auto second = m.prepare();
    EXPECT_EQ(failureOf([&] { m.beforeDispatch(first); }), changedMessage);
    m.beforeDispatch(second);
    EXPECT_EQ(failureOf([&] { m.beforeDispatch(second); }), changedMessage);
}

TEST(MeetingAssistantManualTest, BeforeDispatchGivesTitleAndProcessing) {
    struct Case {
        std::string title;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"Weekly sync", "Weekly sync"},
        {std::string(250, 'x'), std::string(200, 'x')},
        {"  padded \u00A0", "padded"},
        {" \uFEFF ", std::nullopt},
    };
    for (const auto& c : cases) {
        auto event = zoomMeeting();
        event.title = c.title;
        Manual m(event);
        auto answer = m.beforeDispatch(m.prepare());
        const auto& object = *answer.object();
        if (c.expected) {
            ASSERT_TRUE(object.get("title")) << c.title;
            EXPECT_EQ(*object.get("title"), JSValue(*c.expected));
            EXPECT_EQ(object.keys(), (std::vector<std::string>{"title", "processing"}));
        } else {
            EXPECT_EQ(object.keys(), std::vector<std::string>{"processing"});
        }
        EXPECT_TRUE(object.get("processing")->object()->has("briefTarget"));
        // The reservation is in the history and in the snapshot.
        EXPECT_EQ(m.attemptOf(meeting)->state, AttemptState::claimed);
        EXPECT_EQ(m.service->getSnapshot().attempts.size(), 1u);
    }
}

TEST(MeetingAssistantManualTest, OutcomesOfAManualCalendarRecording) {
    struct Case {
        std::string label;
        std::function<void(Manual&, const Association&)> run;
        std::optional<AttemptState> outcome;
    };
    auto recordingAs = [](Manual& m, const std::string& phase) {
        m.recording->report({phase, "m1", std::nullopt, std::nullopt});
        m.settle();
    };
    const std::vector<Case> cases{
        {"started and running", [&](Manual& m, const Association& a) { m.started(a, "m1"); }, AttemptState::recording},
        {"user stops it",
         [&](Manual& m, const Association& a) {
             recordingAs(m, "recording");
             m.started(a, "m1");
             m.recording->report({"idle", std::nullopt, std::nullopt, std::nullopt});
             m.settle();
         },
         AttemptState::manualStop},
        {"ends in error",
         [&](Manual& m, const Association& a) {
             recordingAs(m, "recording");
             m.started(a, "m1");
             recordingAs(m, "error");
         },
         AttemptState::interrupted},
        {"already over when reported",
         [&](Manual& m, const Association& a) {
             m.recording->place({"idle", std::nullopt, std::nullopt, std::nullopt});
             m.started(a, "m1");
         },
         AttemptState::manualStop},
        {"failed before dispatch", [&](Manual& m, const Association& a) { m.failed(a, false); }, std::nullopt},
        {"failed after dispatch", [&](Manual& m, const Association& a) { m.failed(a, true); },
         AttemptState::interrupted},
    };
    for (const auto& c : cases) {
        Manual m;
        auto association = m.prepare();
        m.beforeDispatch(association);
        c.run(m, association);
        auto attempt = m.attemptOf(meeting);
        EXPECT_EQ(attempt ? std::optional(attempt->state) : std::nullopt, c.outcome) << c.label;
        EXPECT_FALSE(m.service->getSnapshot().error) << c.label;
    }
}

TEST(MeetingAssistantManualTest, WithoutAReservationTokenNothingIsWritten) {
    Manual m;
    m.attempts->claim(meeting, 5);
    m.attempts->update(meeting, AttemptState::saved, 6);
    auto association = m.prepare();
    m.beforeDispatch(association);
    m.started(association, "m1");
    m.recording->report({"idle", std::nullopt, std::nullopt, std::nullopt});
    m.settle();
    EXPECT_EQ(m.attemptOf(meeting)->state, AttemptState::saved);
    EXPECT_EQ(m.attemptOf(meeting)->updatedAtMs, 6);
}

TEST(MeetingAssistantManualTest, StartedWithoutDispatchAndGoneServices) {
    Manual m;
    auto association = m.prepare();
    EXPECT_EQ(failureOf([&] { m.started(association, "m1"); }), Service::manualBookkeepingErrorMessage);
    m.service->dispose();
    auto kept = association;
    m.service.reset();
    EXPECT_EQ(failureOf([&] { m.beforeDispatch(kept); }), changedMessage);
    EXPECT_EQ(failureOf([&] { m.started(kept, "m1"); }), Service::manualBookkeepingErrorMessage);
    EXPECT_EQ(failureOf([&] { m.failed(kept, true); }), "");
}

// A call offered for recording, and a manual recording of it under way.
class Offered : public Harness {
public:
    explicit Offered(std::vector<CalendarOccurrence> events = {zoomMeeting()},
                     ValidatedMeetingDetection validated = zoomEverywhere()) {
        storePreferences(automaticPreferences());
        detection = std::move(validated);
        observations->script = [](std::int64_t now) { return std::vector<Obs>{zoomJoined(now)}; };
        calendar->script = [events](const ScriptedCalendar::Window&) { return events; };
        make();
        start();
        refresh();
    }
    bool associate(std::string mode, std::string target, std::optional<std::string> sessionId = "m1") {
        recording->report({"recording", "m1", mode, target});
        return await<bool>([&](auto done) { service->associateManualRecording(zoomCall, sessionId, done); });
    }
};

TEST(MeetingAssistantManualTest, AssociationWithTheOfferedCall) {
    {
        Offered o;
        ASSERT_TRUE(o.service->getSnapshot().startSuggestion);
        EXPECT_TRUE(o.associate("selected-app", "us.zoom.xos"));
        auto snapshot = o.service->getSnapshot();
        EXPECT_EQ(snapshot.activeCallId, zoomCall);
        EXPECT_EQ(snapshot.activeOccurrence, meeting);
        EXPECT_EQ(o.attemptOf(meeting)->state, AttemptState::recording);
        EXPECT_EQ(o.links, (std::vector<std::pair<std::string, std::string>>{{"m1", "s"}}));
        EXPECT_FALSE(snapshot.startSuggestion);
    }
    {
        Offered o;
        EXPECT_FALSE(o.associate("selected-app", "com.microsoft.teams2"));
        EXPECT_FALSE(o.service->getSnapshot().activeCallId);
    }
    {
        Offered o;
        EXPECT_FALSE(o.associate("all-system", "", "another-session"));
    }
    auto other = zoomMeeting();
    other.seriesId = "t";
    auto unknownStatus = zoomMeeting();
    unknownStatus.status.reset();
    for (const auto& events :
         {std::vector<CalendarOccurrence>{zoomMeeting(), other}, std::vector<CalendarOccurrence>{unknownStatus}}) {
        Offered o(events);
        EXPECT_TRUE(o.associate("all-system", ""));
        EXPECT_EQ(o.service->getSnapshot().activeCallId, zoomCall);
        EXPECT_FALSE(o.service->getSnapshot().activeOccurrence);
        EXPECT_TRUE(o.attempts->list().empty());
    }
    {
        Offered o({zoomMeeting()}, ValidatedMeetingDetection::production());
        EXPECT_FALSE(o.associate("all-system", ""));
    }
}

TEST(MeetingAssistantManualTest, ProductionDetectionStillRecordsCalendarEvents) {
    Manual m;
    ASSERT_EQ(m.detection, ValidatedMeetingDetection::production());
    auto association = m.prepare();
    m.beforeDispatch(association);
    m.started(association, "m1");
    EXPECT_EQ(m.attemptOf(meeting)->state, AttemptState::recording);
}

}  // namespace
}  // namespace orvane::assistant_test
