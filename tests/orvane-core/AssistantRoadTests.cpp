/*
 * Builds the core's handlers, the assistant runtime and a shared call table inside the test
 * process and drives one automatic recording through them. Calls from the test enter the table
 * directly, while the runtime's recording calls pass through a recorder that notes them first. The
 * service clock and the observed windows are set by the test, and assistant passes happen when it
 * refreshes. Progress is read from the stored attempt, the state notifications and the noted
 * calls. Work runs on several threads, so shared lists are locked, and the teardown follows a
 * fixed order.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Calendar/Assistant/AssistantServiceHarness.hpp"
#include "CoreDomain/Calendar/Assistant/AssistantRuntime.hpp"
#include "CoreDomain/Calendar/EventKitCalendar.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Recording/FixtureWave.hpp"
#include "CoreDomain/UI/AssistantWindow.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "orvane-core/CoreClock.hpp"
#include "orvane-core/CoreHandlers.hpp"
#include "support/TestHandlers.hpp"
#include "support/BuildPaths.hpp"

// One automatic recording, from the joined call to the saved meeting, through
// the real recording handlers, the capture and speech doubles and the
// calendar double, in this process.
namespace orvane::assistant_test {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bridge's in-core calls, passed on unchanged and noted in order.
class NotedCalls final : public CoreLocalCalling {
public:
    // Set after construction, since the table it points to is built later; it has to be in place
    // before the first call comes through.
    std::shared_ptr<CoreLocalCalling> target;

    // The lock covers the noting alone and is released before the call is passed on, so a slow or
    // nested call does not hold up other callers or noted(). The parameters are copied into the
    // list before they are moved to the target.
    JSValue call(std::string_view method, JSValue params, double timeout) override {
        {
            std::lock_guard guard(lock_);
            noted_.emplace_back(std::string(method), params);
        }
        return target->call(method, std::move(params), timeout);
    }
    // Returns copies made under the lock, so the caller can inspect them while further calls are
    // being noted.
    std::vector<std::pair<std::string, JSValue>> noted(std::string_view method) {
        std::lock_guard guard(lock_);
        std::vector<std::pair<std::string, JSValue>> found;
        for (auto& entry : noted_)
            if (entry.first == method) found.push_back(entry);
        return found;
    }

private:
    std::mutex lock_;
    std::vector<std::pair<std::string, JSValue>> noted_;
};

// Owns everything one recording needs. Later members are built from earlier ones, such as output
// from sink, so the order of the declarations matters.
class Road {
public:
    test::TempFolder profile{"orvane-road-profile"};
    test::TempFolder fixture{"orvane-road-fixture"};
    test::TempFolder library{"orvane-road-library"};
    test::TempFolder settings{"orvane-road-settings"};
    // What the core writes goes to /dev/null; the test learns of notifications through observers
    // of the output instead.
    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{sink};
    std::shared_ptr<ScriptedObservations> observations = std::make_shared<ScriptedObservations>();
    // Atomic because the test moves it forward while the runtime reads it through the clock
    // function given to it.
    std::atomic<std::int64_t> clock{meetingStart};
    std::shared_ptr<PosixCoreFileSystem> files = std::make_shared<PosixCoreFileSystem>();
    std::unique_ptr<CoreHandlers> handlers;
    std::shared_ptr<AssistantRuntime> runtime;
    std::shared_ptr<CoreLocalCalls> calls;
    std::shared_ptr<NotedCalls> bridgeCalls = std::make_shared<NotedCalls>();
    // The shell: answers "access" from a thread of its own.
    testing::TestWorker shell;
    std::optional<CoreOutput::Cancel> watching;

    Road() {
        fs::copy_file(test::builtPath(ORVANE_CAPTURE_DOUBLE), fixture / "orvane-capture");
        fs::copy_file(test::builtPath(ORVANE_SPEECH_DOUBLE), fixture / "orvane-speech");
        // Scripts the capture double: a recording starts, streams in chunks of 4800 frames and
        // stops, and the source list offers one entry, Zoom.
        std::ofstream(fixture / "orvane-capture.json")
            << R"({"record": {"steps": [{"started": {}}, {"stream": {"chunkFrames": 4800}}, {"stopped": {}}]},)"
               R"( "list": {"output": {"type": "sources", "sources": [{"id": "us.zoom.xos", "name": "Zoom"}]}}})";
        test::writeFixtureWave(fixture / "microphone.wav", 48'000);
        // The calendar double reads its events from this file. It holds the one Zoom meeting that
        // the observations later match.
        std::ofstream(settings / "calendar.json")
            << JSValue::obj({{"events", JSValue(JSValue::Array{zoomMeeting().json()})}}).compact();
        // Saved before the runtime is made over the same folder, so that it finds automatic
        // recording already chosen.
        MeetingAssistantSettingsStore(settings.path().string(), files)
            .save(automaticPreferences().json(), std::nullopt);

        CoreConfiguration configuration;
        configuration.profile = profile.path().string();
        configuration.identity = CoreHelloIdentity::development;
        configuration.recordingFixture = fixture.path().string();
        handlers =
            std::make_unique<CoreHandlers>(configuration, fs::read_symlink("/proc/self/exe").parent_path().string(),
                                           std::make_shared<AudioWork>(), output);

        AssistantDependencies dependencies;
        dependencies.observations = observations;
        // This scheduler drops the callback it is given and returns a cancel that does nothing. No
        // pass starts from a timer, so the test decides with refresh() when the service looks
        // again.
        dependencies.detection = zoomEverywhere();
        // Passes are driven by the test.
        dependencies.schedule = [](std::function<void()>, std::int64_t) -> MeetingAssistantService::Cancel {
            return [] {};
        };
        // The double is told where its events are through its environment, as the real program
        // would not need to be.
        auto calendar = std::make_shared<EventKitCalendar>(
            test::builtPath(ORVANE_CALENDAR_DOUBLE), std::make_shared<PosixProcessRunner>(),
            std::map<std::string, std::string>{{"ORVANE_CALENDAR_SCENARIO", (settings / "calendar.json").string()}});
        // The runtime gets the test's clock, so a countdown of 30 seconds passes by adding 30'000
        // to it.
        runtime = AssistantRuntime::make(
            std::make_shared<MeetingAssistantSettingsStore>(settings.path().string(), files), settings.path().string(),
            files, calendar, &output, WireSchemaValidator(), dependencies, [this] { return clock.load(); },
            CoreClock::makeID, nullptr);

        // The assistant's methods join the other handlers in one table, and the handlers are then
        // connected to that same table. The runtime's recording bridge gets the noting wrapper
        // instead, so calls the test makes itself are not noted.
        auto list = handlers->list();
        list.push_back(std::make_shared<testing::TestHandler>("assistant", runtime->methods()));
        calls = std::make_shared<CoreLocalCalls>(list, &output);
        handlers->connect(calls);
        bridgeCalls->target = calls;
        runtime->recording()->calls()->connect(bridgeCalls);

        // Plays the shell's part by granting each request. The answer is sent from the worker
        // rather than from the thread that delivers the notification.
        watching = output.observe([this](const CoreNotification& note) {
            if (note.method == "assistant.request") {
                auto id = *note.params["requestId"]->string();
                shell.submit([this, id] {
                    call("assistant.respond",
                         JSValue::obj({{"requestId", id}, {"result", JSValue::obj({{"granted", true}})}}));
                });
            }
        });
    }
    // The observer goes first, so that no new answers are queued while the runtime and the
    // handlers shut down. The descriptor is closed last, after everything that writes to it has
    // stopped.
    ~Road() {
        if (watching) (*watching)();
        runtime->shutdown();
        for (auto& handler : handlers->list()) handler->shutdown();
        // The window's check threads call through the table and the output;
        // once every handler has shut down their calls end at once.
        handlers->ui->assistant->finish();
        ::close(sink);
    }

    JSValue call(const std::string& method, JSValue params = JSValue(JSObject())) {
        return calls->call(method, std::move(params), 60);
    }
    void refresh() { call("assistant.refresh"); }

    // Reads the attempts from the settings folder through a fresh store, so what is checked is the
    // persisted state and not the runtime's memory. Without an attempt for this meeting the result
    // is empty.
    std::optional<MeetingAutomationAttempt> attempt() {
        for (auto& each : MeetingAutomationStore(settings.path().string(), files).list())
            if (each.identity == meeting) return each;
        return std::nullopt;
    }
    std::string snapshotText() { return call("assistant.current").compact(); }
    // Refreshes while `pending` holds (20 s at most); false if it still does.
    bool refreshWhile(const std::function<bool()>& pending) {
        // The condition is tested before each refresh, so one that already holds costs no pass.
        // 400 rounds with pauses of 50 ms make the 20 seconds, with the time of the refreshes on
        // top.
        for (int i = 0; i < 400; ++i) {
            if (!pending()) return true;
            refresh();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    bool refreshUntil(AttemptState state) {
        // An attempt that does not exist yet counts as pending, so this can be called before the
        // service has created one.
        return refreshWhile([&] {
            auto found = attempt();
            return !found || found->state != state;
        });
    }
};

// Collects the effects in the order the states arrived. States without an effect are skipped and
// repeated ones are kept.
std::vector<std::string> effectTypes(const std::vector<JSValue>& states) {
    std::vector<std::string> types;
    for (const auto& state : states)
        if (const JSValue* effect = state["effect"]) types.push_back(*(*effect)["type"]->string());
    return types;
}

TEST(AssistantRoadTest, OneAutomaticRecordingFromJoinedToSaved) {
    // Declared before the road: a state already on its way when the observer
    // is cancelled still lands here, until the road's threads have stopped.
    std::vector<JSValue> states;
    std::mutex statesLock;
    Road road;
    // Notifications arrive on threads other than the test's, so each state is added under the lock
    // that snapshotStates takes as well.
    auto cancel = road.output.observe([&](const CoreNotification& note) {
        if (note.method != "assistant.state") return;
        std::lock_guard guard(statesLock);
        states.push_back(CoreLocalCalls::value(note.params));
    });
    auto snapshotStates = [&] {
        std::lock_guard guard(statesLock);
        return states;
    };

    const std::string root = road.library.path().string();
    road.call("recording.session.open",
              JSValue::parse(R"({"root":")" + root + R"(","audio":{"store":"library","root":")" + root + R"("}})"));
    // Tells the assistant that the session is unlocked and nothing is being recorded, before it is
    // started.
    road.call("assistant.context", JSValue::parse(R"({"sessionLocked":false,"recording":{"phase":"idle"}})"));
    // The script is run with the service time of each pass, so the observation carries the current
    // time and does not go stale as the clock moves.
    road.observations->script = [&](std::int64_t now) { return std::vector<Obs>{zoomIdle(now)}; };
    road.call("assistant.start");
    // Watched idle until the calendar read has landed, joined a second later.
    ASSERT_TRUE(road.refreshWhile(
        [&] { return road.snapshotText().find(R"("calendarStatus":"ready")") == std::string::npos; }));
    // The clock moves first and the script changes after it, so the joined call is seen at a later
    // time than the idle one.
    road.clock += 1'000;
    road.observations->script = [&](std::int64_t now) { return std::vector<Obs>{zoomJoined(now)}; };

    ASSERT_TRUE(road.refreshUntil(AttemptState::recording)) << road.snapshotText();
    auto types = effectTypes(snapshotStates());
    EXPECT_NE(std::find(types.begin(), types.end(), "start-automatically"), types.end());
    // The session asked the admission back under this id before it started.
    auto starts = road.bridgeCalls->noted("recording.session.start");
    // Exactly one start, although several passes saw the joined call while the attempt was on its
    // way to recording.
    ASSERT_EQ(starts.size(), 1u);
    ASSERT_TRUE(starts[0].second["automaticStartId"]) << starts[0].second.compact();
    EXPECT_TRUE(road.bridgeCalls->noted("recording.session.stop").empty());

    // The call ends: a countdown, then after 30 s of the service clock the stop.
    road.observations->script = [&](std::int64_t now) { return std::vector<Obs>{zoomEnded(now)}; };
    // This pass sees the ended call at the current time and begins the countdown. Moving the clock
    // before it would begin the countdown 30 seconds later, and it would not have run out.
    road.refresh();
    road.clock += 30'000;
    ASSERT_TRUE(road.refreshUntil(AttemptState::saved));
    types = effectTypes(snapshotStates());
    EXPECT_NE(std::find(types.begin(), types.end(), "show-stop-countdown"), types.end());
    EXPECT_NE(std::find(types.begin(), types.end(), "stop-and-save"), types.end());
    EXPECT_EQ(road.bridgeCalls->noted("recording.session.stop").size(), 1u);
    // Every state sent during the run is checked against the wire schema, not just the last.
    for (const auto& state : snapshotStates()) EXPECT_TRUE(schemaAccepts(state, "AssistantState")) << state.compact();

    // Folders without a manifest are not meetings and are passed over; exactly one meeting may
    // remain.
    std::vector<fs::path> meetings;
    for (const auto& entry : fs::directory_iterator(road.library.path()))
        if (fs::exists(entry.path() / "manifest.json")) meetings.push_back(entry.path());
    ASSERT_EQ(meetings.size(), 1u);
    auto manifest = JSValue::parse(fileText(meetings[0] / "manifest.json"));
    ASSERT_TRUE(manifest["status"]) << manifest.compact();
    EXPECT_EQ(*manifest["status"]->string(), "completed");
    cancel();
}

}  // namespace
}  // namespace orvane::assistant_test
