/*
 * Runs a MeetingAssistantService under full control of the test: time, ticks, spawned work,
 * recording, observations and calendar answers all come from fields the test sets, and each
 * snapshot it publishes is kept. A test sets fields of Harness, calls make() to build the service
 * and subscribe to it, then start(). After that it moves the clock or changes a script, and calls
 * tick or refresh() to have the service look again. await() turns completion callbacks into
 * blocking calls that rethrow the error. The free functions at the top supply a Zoom call, meeting
 * and rule that agree with each other.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingAssistantService.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingAutomationStore.hpp"
#include "CoreDomain/Calendar/Assistant/StoreAssistantSettings.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/MeetingAssistantSettingsStore.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/LockedFunction.hpp"
#include "support/TempFiles.hpp"

// The meeting assistant service over scripted ports (recording, observations,
// calendar), the real preference and attempt stores in a private folder, an
// explicit clock, an injected schedule and a synchronous spawn.
namespace orvane::assistant_test {

namespace Policy = MeetingAssistancePolicy;
using Service = MeetingAssistantService;
using Obs = MeetingObservation;
using S = MeetingSurface;
using AttemptState = MeetingAutomationAttempt::State;
using Prefs = MeetingAssistantPreferences;

// Also the clock's first value in Harness, so a freshly built service finds the default meeting
// starting at this very moment.
constexpr std::int64_t meetingStart = 1'800'000'000'000;
const std::string zoomKey = "zoom:123456789";
// The surface's name, a colon, then the call named in the reading: zoomJoined() reports call
// 123456789 on Zoom desktop, which gives this id. The meeting key above has a different prefix, so
// the two are not interchangeable.
const std::string zoomCall = "zoom-desktop:123456789";
// Calendar, series and start of the occurrence that zoomMeeting() returns by default; pass it to
// attemptOf() to find that meeting's attempt.
const MeetingOccurrenceIdentity meeting{"cal", "s", meetingStart};

// Evidence is derived from the state, so a test cannot pair a joined state with evidence of an
// ended call. States without a branch of their own, such as unknown or unavailable, get
// detectorUnavailable.
inline Obs reading(S surface, Obs::State state, std::optional<std::string> call, std::int64_t at,
                   std::optional<std::string> key = std::nullopt) {
    auto evidence = state == Obs::State::joined  ? Obs::Evidence::joinedControl
                    : state == Obs::State::ended ? Obs::Evidence::endedControl
                    : state == Obs::State::idle  ? Obs::Evidence::idleControl
                                                 : Obs::Evidence::detectorUnavailable;
    return {surface, std::string(applicationId(surface)), state, std::move(call), std::move(key), at, evidence};
}
// Only the joined reading carries the meeting key. The ended one still names its call, and the
// idle one names neither call nor key.
inline Obs zoomJoined(std::int64_t at) { return reading(S::zoomDesktop, Obs::State::joined, "123456789", at, zoomKey); }
inline Obs zoomEnded(std::int64_t at) { return reading(S::zoomDesktop, Obs::State::ended, "123456789", at); }
inline Obs zoomIdle(std::int64_t at) { return reading(S::zoomDesktop, Obs::State::idle, std::nullopt, at); }

// All five lists hold Zoom desktop alone, so a reading of another surface counts as not validated
// in every one of them.
inline ValidatedMeetingDetection zoomEverywhere() {
    std::vector<S> zoom{S::zoomDesktop};
    return {zoom, zoom, zoom, zoom, zoom};
}

// The given start is used for both start fields, and the end follows one hour (3,600,000 ms)
// later. With another start the occurrence no longer equals `meeting` or the scope of the rule in
// automaticPreferences(), which both stay at meetingStart.
inline CalendarOccurrence zoomMeeting(std::int64_t start = meetingStart) {
    return {"cal", "s",         start,    start,      start + 3'600'000, "Weekly sync",
            true,  "confirmed", "stable", "accepted", zoomKey,           "https://zoom.us/j/123456789"};
}

// Assistance, calendar and automatic recording on, with a ready rule for the
// Zoom meeting.
inline Prefs automaticPreferences() {
    Prefs p;
    p.assistanceEnabled = true;
    p.calendarEnabled = true;
    p.automaticRecordingEnabled = true;
    p.selectedCalendarIds = {"cal"};
    // The fingerprint is computed from zoomKey rather than written out, so the rule keeps matching
    // zoomMeeting() if the key changes. The scope covers the single occurrence at meetingStart.
    p.calendarRules = {
        {"rule-1", "cal", "s", true, *MeetingKey::fingerprint(zoomKey), Prefs::Rule::Scope::occurrence(meetingStart)}};
    return p;
}

// For a mode other than selected-app the target argument is ignored and captureTarget is an
// explicit null, not a missing key.
inline JSValue preparedRequest(std::string mode = "selected-app", std::string target = "us.zoom.xos") {
    JSValue captureTarget =
        mode == "selected-app" ? JSValue::obj({{"id", target}, {"name", "Zoom"}}) : JSValue(nullptr);
    return JSValue::obj({{"captureMode", mode},
                         {"captureTarget", captureTarget},
                         {"microphoneDeviceId", "default"},
                         {"title", "Calendar meeting"},
                         {"titleOrigin", "detected"},
                         {"transcription", JSValue::obj({{"locale", "en-US"}})}});
}

// Start and stop are logged and handed to the scripts, but they never change the state by
// themselves. A test that wants the service to see a recording begin or end has to call report(),
// for instance from within onStart.
class ScriptedRecording final : public AssistantRecording {
public:
    std::function<std::string(const JSValue&, std::shared_ptr<AutomaticRecordingAdmission>)> onStart;
    std::function<void()> onStop;
    std::vector<JSValue> starts;
    int stops = 0;

    AssistantRecordingState state() override {
        std::lock_guard guard(lock_);
        return current_;
    }
    Unsubscribe subscribe(Listener listener) override {
        std::lock_guard guard(lock_);
        // Ids count up and are not reused, so the returned function removes exactly its own entry
        // whatever was removed before, and running it twice does nothing more. It holds `this` and
        // must not be run after the port is gone.
        int id = ++next_;
        listeners_.emplace_back(id, std::move(listener));
        return [this, id] {
            std::lock_guard guard(lock_);
            std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
        };
    }
    std::string start(const JSValue& request, std::shared_ptr<AutomaticRecordingAdmission> admission) override {
        // Logged before the script runs, so a start that throws is counted as well.
        starts.push_back(request);
        if (!onStart) throw std::runtime_error("no start scripted");
        return onStart(request, std::move(admission));
    }
    void stop() override {
        ++stops;
        if (onStop) onStop();
    }
    // Sets the state without telling anyone.
    void place(AssistantRecordingState state) {
        std::lock_guard guard(lock_);
        current_ = std::move(state);
    }
    // Sets the state and tells every subscriber, as the session would.
    void report(AssistantRecordingState state) {
        // The listeners are copied under the lock and called after it is released. A listener may
        // therefore call state(), subscribe() or its unsubscribe function, each of which takes the
        // same non-recursive mutex and would deadlock otherwise. A listener removed by an earlier
        // one in this loop still gets this report.
        std::vector<Listener> listeners;
        {
            std::lock_guard guard(lock_);
            current_ = state;
            for (auto& entry : listeners_) listeners.push_back(entry.second);
        }
        for (auto& listener : listeners) listener(state);
    }
    std::size_t subscribers() {
        std::lock_guard guard(lock_);
        return listeners_.size();
    }

private:
    std::mutex lock_;
    AssistantRecordingState current_;
    std::vector<std::pair<int, Listener>> listeners_;
    int next_ = 0;
};

// Until a test sets the script there are no readings at all, so no call looks joined, ended or
// idle.
class ScriptedObservations final : public MeetingObservationsSource {
public:
    // Replaced by the test while the service's thread observes.
    test::LockedFunction<std::vector<Obs>(std::int64_t)> script{[](std::int64_t) { return std::vector<Obs>{}; }};
    std::vector<Obs> observeAll(std::int64_t nowMs) override { return script(nowMs); }
};

// Read from the service's queue and from its calendar-read threads at once.
class ScriptedCalendar final : public LocalCalendarReading {
public:
    struct Window {
        std::vector<std::string> ids;
        std::int64_t startMs;
        std::int64_t endMs;
    };
    // Answers every question about access. Requesting full access returns this value too and does
    // not raise it, so a test for refused access sets it once.
    std::atomic<CalendarAccess> granted{CalendarAccess::fullAccess};
    test::LockedFunction<std::vector<CalendarOccurrence>(const Window&)> script{
        [](const Window&) { return std::vector<CalendarOccurrence>{zoomMeeting()}; }};

    CalendarAccess access(std::optional<double>) override { return granted.load(); }
    CalendarAccess requestFullAccess() override { return granted.load(); }
    std::vector<LocalCalendar> calendars() override { return {}; }
    AccessAndCalendars accessAndCalendars() override { return {granted.load(), {}}; }
    std::vector<CalendarOccurrence> occurrences(const std::vector<std::string>& ids, std::int64_t startMs,
                                                std::int64_t endMs, std::optional<double>) override {
        // The window is logged before the script runs, so a read whose script blocks or throws
        // still shows up in reads(). The script runs outside the lock, which lets other reads go
        // on meanwhile.
        Window window{ids, startMs, endMs};
        {
            std::lock_guard guard(lock_);
            reads_.push_back(window);
        }
        return script(window);
    }
    // The windows read so far, oldest first.
    std::vector<Window> reads() {
        std::lock_guard guard(lock_);
        return reads_;
    }

private:
    std::mutex lock_;
    std::vector<Window> reads_;
};

// Hands the call a completion callback and blocks up to 20 seconds for it, then rethrows the
// outcome's error unchanged or returns its value. The callback must be run just once, as a promise
// takes one result, and an outcome without an error must hold a value.
template <typename T>
T await(std::function<void(Service::Done<T>)> call) {
    std::promise<AssistantOutcome<T>> promise;
    auto future = promise.get_future();
    call([&promise](AssistantOutcome<T> outcome) { promise.set_value(std::move(outcome)); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        throw std::runtime_error("no completion");
    auto outcome = future.get();
    if (outcome.error) std::rethrow_exception(outcome.error);
    return std::move(*outcome.value);
}

// For operations that report completion or an error but no value; std::monostate fills the place
// of the result.
inline void awaitDone(const std::function<void(AssistantDone)>& call) {
    await<std::monostate>([&](Service::Done<std::monostate> done) { call(std::move(done)); });
}

// The message of a CalendarError the call throws; "" when it does not throw.
template <typename Call>
std::string failureOf(Call&& call) {
    // Other exception types pass through and fail the test. A CalendarError with an empty message
    // would look the same as no error.
    try {
        call();
    } catch (const CalendarError& error) {
        return error.message();
    }
    return "";
}

// The callbacks given to the service capture `this`, so they read the fields at the time of each
// call: a change made after make() is seen without building a new service.
class Harness {
public:
    test::TempFolder temp{"orvane-assistant"};
    std::filesystem::path folder = temp / "settings";
    std::shared_ptr<test::DelegatingFileSystem> files = std::make_shared<test::DelegatingFileSystem>();
    std::shared_ptr<MeetingAssistantSettingsStore> store;
    std::shared_ptr<StoreAssistantSettings> settings;
    std::shared_ptr<MeetingAutomationStore> attempts;
    std::shared_ptr<ScriptedRecording> recording = std::make_shared<ScriptedRecording>();
    std::shared_ptr<ScriptedObservations> observations = std::make_shared<ScriptedObservations>();
    std::shared_ptr<ScriptedCalendar> calendar = std::make_shared<ScriptedCalendar>();
    std::atomic<std::int64_t> clock{meetingStart};
    std::atomic<bool> locked{false};
    ValidatedMeetingDetection detection;
    std::function<std::optional<JSValue>(const std::string&)> prepare;
    std::vector<std::int64_t> scheduled;
    int cancelled = 0;
    // The callback scheduled last. No timer runs it; time passes only when a test moves the clock
    // and calls this.
    std::function<void()> tick;
    // Spawned calendar reads run at once unless held here.
    bool holdSpawns = false;
    // Work kept here stays put until the test runs it, which lets a test change things between a
    // read's request and its result.
    std::vector<std::function<void()>> heldSpawns;
    std::vector<std::pair<std::string, std::string>> links;
    std::shared_ptr<Service> service;

    struct Published {
        MeetingAssistantSnapshot snapshot;
        std::optional<Policy::Effect> effect;
    };

    Harness() {
        std::filesystem::create_directories(folder);
        // Both real stores share one folder and one file system object, so a test that steps in
        // through `files` reaches the files of either.
        store = std::make_shared<MeetingAssistantSettingsStore>(folder.string(), files);
        settings = std::make_shared<StoreAssistantSettings>(store, nullptr);
        attempts = std::make_shared<MeetingAutomationStore>(folder.string(), files);
    }
    ~Harness() {
        // Happens before members are destroyed, while the clock, the published list and its lock,
        // which the callbacks use, still exist. The service is null when make() was never called.
        if (service) service->dispose();
    }

    void storePreferences(const Prefs& preferences) { store->save(preferences.json(), std::nullopt); }

    // Passing false hands the service a null port, for tests of running without an attempt store
    // or without a calendar.
    std::shared_ptr<Service> make(bool withAttempts = true, bool withCalendar = true) {
        Service::Options options(
            settings, observations, withCalendar ? calendar : nullptr, recording, withAttempts ? attempts : nullptr,
            [this](const std::string& id) -> std::optional<JSValue> { return prepare ? prepare(id) : std::nullopt; },
            [this] { return locked.load(); });
        options.now = [this] { return clock.load(); };
        options.schedule = [this](std::function<void()> t, std::int64_t periodMs) -> Service::Cancel {
            scheduled.push_back(periodMs);
            tick = std::move(t);
            return [this] { ++cancelled; };
        };
        options.detection = [this] { return detection; };
        options.linkRecording = [this](const std::string& sessionId, const CalendarOccurrence& occurrence) {
            links.emplace_back(sessionId, occurrence.seriesId);
        };
        options.spawn = [this](std::function<void()> work) {
            if (holdSpawns)
                heldSpawns.push_back(std::move(work));
            else
                work();
        };
        service = Service::make(std::move(options));
        // Subscribed before anyone can call start(), so the list holds what is published from the
        // start on.
        service->subscribe(
            [this](const MeetingAssistantSnapshot& snapshot, const std::optional<Policy::Effect>& effect) {
                // Publications can arrive on another thread than the test's, hence the lock here
                // and the copy that publications() returns.
                std::lock_guard guard(publishedLock);
                published.push_back({snapshot, effect});
            });
        return service;
    }

    void start() {
        awaitDone([&](AssistantDone done) { service->start(std::move(done)); });
    }
    void refresh() {
        awaitDone([&](AssistantDone done) { service->refresh(std::move(done)); });
    }
    // Waits until every job queued so far has run.
    void settle() { refresh(); }

    std::vector<Published> publications() {
        std::lock_guard guard(publishedLock);
        return published;
    }
    // Publications without an effect are skipped and the order is kept, so a test can compare the
    // whole sequence at once.
    std::vector<Policy::Effect> effects() {
        std::vector<Policy::Effect> list;
        for (auto& each : publications())
            if (each.effect) list.push_back(*each.effect);
        return list;
    }
    // Asks the real store instead of a snapshot, so it shows what was recorded there; the first
    // match wins, and nullopt means no attempt.
    std::optional<MeetingAutomationAttempt> attemptOf(const MeetingOccurrenceIdentity& identity) {
        for (auto& attempt : attempts->list())
            if (attempt.identity == identity) return attempt;
        return std::nullopt;
    }

    std::mutex publishedLock;
    std::vector<Published> published;
};

inline bool schemaAccepts(const JSValue& value, const char* definition) {
    // Built on the first call and shared by later ones.
    static const WireSchemaValidator schema;
    return schema.accepts(JSONValue::from(value), definition);
}

}  // namespace orvane::assistant_test
