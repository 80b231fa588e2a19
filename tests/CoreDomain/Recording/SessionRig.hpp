#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreDomain/Calls/CoreMainRequests.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Recording/CompanionFixture.hpp"
#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Recording/LocalCallStandIn.hpp"
#include "CoreDomain/Shared/OrderedJSON.hpp"
#include "CoreDomain/Recording/RecordingCoordinator.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/BuildPaths.hpp"

namespace orvane::test {

// A capture engine driven by the test: what it was asked, and what its next
// start, stop and events do.
class ScriptedRecorder final : public RecordingSessionRecorder {
public:
    // Read once at the start of each startNow or stopNow, so a change made while a call is held at
    // its gate takes effect from the next call.
    struct Script {
        std::string nextId = "rec-1";
        std::int64_t durationMs = 60'000;
        std::optional<std::string> startFailure;
        std::optional<std::string> stopFailure;
        // Runs inside startNow with the new id, before it returns.
        std::function<void(const std::string&)> duringStart;
        // Waited on by startNow and stopNow when set.
        std::shared_ptr<Gate> startGate;
        std::shared_ptr<Gate> stopGate;
        std::optional<std::string> captureTarget;  // JSON of the artifact's "captureTarget"
    };

    Script script() {
        std::lock_guard guard(lock_);
        return script_;
    }
    // The edit runs with the lock held, so it must not call the recorder's other methods, which
    // take the same lock.
    void change(const std::function<void(Script&)>& edit) {
        std::lock_guard guard(lock_);
        edit(script_);
    }

    RecordingSession startNow(RecordingStartRequest request) override {
        Script now = script();
        {
            // The call is recorded before the gate and before a scripted failure. waitForCalls can
            // therefore see a start that is still held, and failed starts count as well.
            std::lock_guard guard(lock_);
            titles_.push_back(request.title);
            ++starts_;
        }
        changed_.notify_all();
        // Waits without the lock, so the test can still read or change the recorder while the
        // start is held.
        if (now.startGate) now.startGate->wait();
        if (now.startFailure) throw RecordingError(*now.startFailure, -32000);
        // Called without the lock, so it may use emit() to deliver events for a session whose
        // start has not returned yet. A start scripted to fail does not get this far.
        if (now.duringStart) now.duringStart(now.nextId);
        // The id does not advance by itself: two starts both give "rec-1" unless the script is
        // changed between them. With the library at "/recordings" the session's folder is
        // "/recordings/rec-1".
        return RecordingSession(now.nextId, request.libraryDirectory + "/" + now.nextId,
                                ISODateTime(JSText::iso(JSText::nowMs())));
    }

    RecordingArtifact stopNow(const std::string& sessionId) override {
        Script now = script();
        {
            std::lock_guard guard(lock_);
            ++stops_;
        }
        changed_.notify_all();
        if (now.stopGate) now.stopGate->wait();
        if (now.stopFailure) throw RecordingError(*now.stopFailure, -32000);
        // The id is spliced in without escaping, so it must hold nothing that JSON would need
        // escaped. Title and times are fixed, whatever the start asked for: changing durationMs
        // leaves the two timestamps one minute apart.
        std::string json = R"({"captureMode":")" + std::string(now.captureTarget ? "selected-app" : "all-system") +
                           R"(","directory":"/recordings/)" + sessionId + R"(","durationMs":)" +
                           std::to_string(now.durationMs) +
                           R"(,"endedAt":"2026-01-02T10:01:00.000Z","files":[],"id":")" + sessionId +
                           R"(","startedAt":"2026-01-02T10:00:00.000Z","title":"Weekly sync","titleOrigin":"user")";
        // Appended as raw JSON before the closing brace is added below, so the script must hold a
        // complete JSON value.
        if (now.captureTarget) json += R"(,"captureTarget":)" + *now.captureTarget;
        return RecordingArtifact::decode(JSONValue::parse(json + "}"));
    }

    // Records the request and reports success. A call without a session id is kept too, as an
    // empty entry.
    bool interruptNow(std::optional<std::string> sessionId) override {
        std::lock_guard guard(lock_);
        interrupts_.push_back(std::move(sessionId));
        return true;
    }

    void setObserver(Observer observer) override {
        std::lock_guard guard(lock_);
        observer_ = std::move(observer);
    }

    void emit(const RecordingControllerEvent& event) {
        // The observer is copied and then called outside the lock, so it may call back into the
        // recorder without a deadlock. An event sent before an observer is set is dropped.
        Observer observer;
        {
            std::lock_guard guard(lock_);
            observer = observer_;
        }
        if (observer) observer(event);
    }

    static RecordingControllerEvent transcription(const std::string& sessionId, const std::string& json) {
        RecordingControllerEvent event;
        event.kind = RecordingControllerEvent::Kind::transcription;
        event.sessionId = sessionId;
        event.event = JSValue::parse(json);
        return event;
    }
    static RecordingControllerEvent levels(const std::string& sessionId, double microphone, double systemAudio) {
        RecordingControllerEvent event;
        event.kind = RecordingControllerEvent::Kind::levels;
        event.sessionId = sessionId;
        event.microphone = microphone;
        event.systemAudio = systemAudio;
        return event;
    }
    static RecordingControllerEvent ended(const std::string& sessionId, std::optional<std::string> source,
                                          const std::string& message) {
        RecordingControllerEvent event;
        event.kind = RecordingControllerEvent::Kind::ended;
        event.sessionId = sessionId;
        event.source = std::move(source);
        event.message = message;
        return event;
    }

    std::vector<std::optional<std::string>> interrupts() {
        std::lock_guard guard(lock_);
        return interrupts_;
    }
    std::vector<std::string> titles() {
        std::lock_guard guard(lock_);
        return titles_;
    }
    int stops() {
        std::lock_guard guard(lock_);
        return stops_;
    }
    // Waits until startNow or stopNow was entered `count` times in all.
    bool waitForCalls(int count) {
        std::unique_lock guard(lock_);
        // The count runs over the recorder's whole life and mixes both kinds: after one start,
        // waiting for its stop means waiting for 2. Returns false when 20 seconds pass first.
        return changed_.wait_for(guard, std::chrono::seconds(20), [&] { return starts_ + stops_ >= count; });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    Script script_;
    Observer observer_;
    std::vector<std::optional<std::string>> interrupts_;
    std::vector<std::string> titles_;
    int starts_ = 0;
    int stops_ = 0;
};

// The desktop shell's side of the session's questions: answers by method,
// or leaves the question waiting for the test.
struct ScriptedShell {
    std::mutex lock;
    std::condition_variable changed;
    // Method → the answer ({"result"} or {"error"}), taken at the question.
    std::map<std::string, std::function<std::optional<std::pair<std::optional<JSValue>, std::optional<JSValue>>>()>>
        answers;
    std::vector<std::pair<std::string, std::string>> asked;  // method, request id
    std::vector<std::string> cancelled;
    // The sender given to these requests holds the shell, so the way back is weak and the two do
    // not keep each other alive.
    std::weak_ptr<CoreMainRequests> requests;

    void answer(const std::string& method, const std::string& resultJson) {
        std::lock_guard guard(lock);
        // Parsed once and captured, so each later question of this method gets the same value
        // until another answer replaces it.
        auto value = JSValue::parse(resultJson);
        answers[method] = [value] { return std::pair{std::optional<JSValue>(value), std::optional<JSValue>()}; };
    }
    void fail(const std::string& method, const std::string& text) {
        std::lock_guard guard(lock);
        answers[method] = [text] { return std::pair{std::optional<JSValue>(), std::optional<JSValue>(JSValue(text))}; };
    }
    std::size_t count(const std::string& method) {
        std::lock_guard guard(lock);
        std::size_t found = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (auto& entry : asked) found += entry.first == method;
        return found;
    }
    // Looks at all questions asked so far, so it returns at once if this method was asked earlier.
    // To wait for a second question a test has to compare count().
    bool waitForQuestion(const std::string& method) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] {
            for (auto& entry : asked)
                if (entry.first == method) return true;
            return false;
        });
    }

    static CoreMainRequests::Send sender(const std::shared_ptr<ScriptedShell>& shell) {
        return [shell](std::string_view method, const JSValue& params) {
            const std::string id = *params["requestId"]->string();
            // A message of any other method is taken as the withdrawal of an earlier question, and
            // its request id is kept in `cancelled`.
            if (method != "recording.session.request") {
                std::lock_guard guard(shell->lock);
                shell->cancelled.push_back(id);
                return;
            }
            const std::string question = *params["method"]->string();
            std::optional<std::pair<std::optional<JSValue>, std::optional<JSValue>>> reply;
            {
                // The scripted answer runs under this lock, so it must not call the shell's own
                // methods. An answer that returns nothing leaves the question open, just as a
                // method without a script does.
                std::lock_guard guard(shell->lock);
                shell->asked.emplace_back(question, id);
                if (auto found = shell->answers.find(question); found != shell->answers.end()) reply = found->second();
            }
            shell->changed.notify_all();
            if (!reply) return;
            // Delivered after the lock is released and on the thread that asked, so the reply can
            // arrive before the send has returned. The pointers refer to the local `reply` and are
            // good only during this call.
            if (auto requests = shell->requests.lock()) {
                requests->deliver(id, reply->first ? &*reply->first : nullptr,
                                  reply->second ? &*reply->second : nullptr);
            }
        };
    }
};

// The in-process methods a recording session calls, each answered by a stand-in.
inline const std::vector<std::pair<std::string, std::vector<std::string>>> sessionDomains{
    {"assistant",
     {"assistant.context", "assistant.admission.recheck", "assistant.manual.prepare", "assistant.manual.beforeDispatch",
      "assistant.manual.started", "assistant.manual.failed"}},
    {"brief_jobs",
     {"briefJobs.recordingChoice", "briefJobs.enrollRecording", "briefJobs.recordSkippedCalendarBrief",
      "briefJobs.finishRecording", "briefJobs.interruptRecording"}},
    {"analysis_jobs",
     {"analysisJobs.recordingChoice", "analysisJobs.enrollRecording", "analysisJobs.enrollTitleRecording",
      "analysisJobs.finishRecording", "analysisJobs.finishTitleRecording", "analysisJobs.interruptRecording",
      "analysisJobs.interruptTitleRecording", "analysisJobs.list"}},
    {"cleanup", {"cleanup.stop", "cleanup.settings.get", "cleanup.process", "cleanup.state"}},
    {"recording_preferences", {"recording.preferences.rememberSelection"}},
    {"composition",
     {"library.get", "library.beginPreparation", "library.failPreparation", "library.publishCurrentTranscript"}},
};

// A coordinator over a scripted recorder, stand-in methods, a scripted shell
// and a collecting output. Times are shortened; `skewMs` moves its clock.
class SessionRig {
public:
    static constexpr const char* root = "/recordings";
    static constexpr const char* allSystem =
        R"({"captureMode":"all-system","title":"Weekly sync","titleOrigin":"user"})";

    // Gives plain empty answers to the calls that need no particular result. Other methods in
    // sessionDomains, such as the finish and library calls, get no answer here and are left for
    // the test to script.
    SessionRig() {
        for (const char* method :
             {"assistant.context", "assistant.manual.started", "assistant.manual.failed", "briefJobs.recordingChoice",
              "briefJobs.enrollRecording", "briefJobs.recordSkippedCalendarBrief", "briefJobs.interruptRecording",
              "analysisJobs.enrollRecording", "analysisJobs.enrollTitleRecording", "analysisJobs.interruptRecording",
              "analysisJobs.interruptTitleRecording", "cleanup.stop", "recording.preferences.rememberSelection"}) {
            stand.answer(method, "{}");
        }
        stand.answer("analysisJobs.recordingChoice", R"({"analyze":false})");
        // The callback captures this rig and uses its lock and list, so it has to be cancelled
        // before those members are destroyed.
        cancelOutput.emplace(output.observe([this](const CoreNotification& notification) {
            {
                std::lock_guard guard(lock);
                sent.push_back(notification);
            }
            changed.notify_all();
        }));
    }

    ~SessionRig() {
        if (requests) requests->close();
        if (coordinator) coordinator->close();
        release->open();
        (*cancelOutput)();
        coordinator.reset();
        ::close(nowhere);
    }

    RecordingCoordinator::Options options() {
        RecordingCoordinator::Options options;
        options.grace = 2;
        options.safeguardIntervalSeconds = 3600;
        options.microphonePollSeconds = 0.01;
        options.closeWaitSeconds = 20;
        options.transcriptWriteSeconds = 0.1;
        // The offset is read at each call, so a test can move the clock in the middle of a
        // session: storing 90'000 puts it 90 seconds ahead without any sleep.
        options.now = [this] { return static_cast<double>(JSText::nowMs()) + skewMs.load(); };
        // Keeps the name of each point the coordinator reports and wakes waitFor, so a test can
        // wait for an internal step in place of sleeping.
        options.testPoint = [this](std::string_view point) {
            {
                std::lock_guard guard(lock);
                testPoints.emplace_back(point);
            }
            changed.notify_all();
        };
        return options;
    }

    void build(const std::function<void(RecordingCoordinator::Options&)>& edit = {}) {
        auto chosen = options();
        // The edit sees the shortened defaults and can override them before the coordinator is
        // made.
        if (edit) edit(chosen);
        requests = std::make_shared<CoreMainRequests>("recording.session", ScriptedShell::sender(shell));
        // Links the shell back to the requests before the coordinator exists, so that a scripted
        // reply has somewhere to go from the first question on.
        shell->requests = requests;
        // The capture companion's double lists one application.
        captureFixture.scenario(
            R"("list": {"output": {"type": "sources", "sources": [{"id": "us.zoom.xos", "name": "Zoom"}]}})");
        // Sources are listed by a real child process, the capture double, which is told where its
        // scenario lies through the environment map given here.
        auto sources = std::make_shared<CaptureSources>(
            test::builtPath(ORVANE_CAPTURE_DOUBLE), ComputerAudioSupport::supported,
            std::make_shared<PosixProcessRunner>(),
            std::map<std::string, std::string>{
                {"ORVANE_CAPTURE_SCENARIO", (captureFixture.folder() / "scenario.json").string()}});
        coordinator = RecordingCoordinator::make(recorder, stand.calls(), work, sources, &output, requests, chosen);
    }

    // Needs build() first, since it uses the coordinator directly. The folder is passed both as
    // the path and as the root inside the JSON value, and the two must agree.
    void open(std::optional<double> discardMs = std::nullopt, const std::string& folder = root) {
        coordinator->open({folder, JSValue::obj({{"store", JSValue("library")}, {"root", JSValue(folder)}}), discardMs},
                          std::nullopt);
    }

    JSValue start(const std::string& request = allSystem, std::optional<std::string> automatic = std::nullopt,
                  bool askMicrophone = false) {
        return coordinator->start(JSValue::parse(request), std::move(automatic), askMicrophone);
    }

    // The failure message of `work`, or "none".
    static std::string failure(const std::function<void()>& work) {
        // A CoreRPCFailure gives its bare message, while any other exception gets the prefix
        // "other: ", so an exact comparison also checks the type of the failure.
        try {
            work();
        } catch (const CoreRPCFailure& failure) {
            return failure.message();
        } catch (const std::exception& error) {
            return std::string("other: ") + error.what();
        }
        return "none";
    }

    // Params of every "recording.session.update" so far, as ordered values.
    std::vector<JSValue> updates(const std::string& kind = "") {
        std::lock_guard guard(lock);
        std::vector<JSValue> found;
        for (const auto& notification : sent) {
            if (notification.method != "recording.session.update") continue;
            JSValue update = CoreLocalCalls::value(notification.params);
            // An empty kind selects every update. With a filter each update must carry a string
            // "kind", since it is read without a check.
            if (kind.empty() || *update["kind"]->string() == kind) found.push_back(update);
        }
        return found;
    }
    std::vector<JSValue> notified(const std::string& method) {
        std::lock_guard guard(lock);
        std::vector<JSValue> found;
        for (const auto& notification : sent)
            if (notification.method == method) found.push_back(CoreLocalCalls::value(notification.params));
        return found;
    }
    // The phases of the state updates, in order.
    std::vector<std::string> phases() {
        // updates() takes and releases the lock itself, so none is taken here; the mutex cannot be
        // locked twice by one thread.
        std::vector<std::string> found;
        for (const auto& update : updates("state")) found.push_back(*(*update["state"])["phase"]->string());
        return found;
    }
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(20), [&] {
            // The condition usually calls updates(), phases() or the coordinator, which may need
            // this same lock, so it is evaluated with the lock released. A condition that reads
            // `sent` or `testPoints` directly must take the lock itself.
            guard.unlock();
            bool ok = done();
            guard.lock();
            return ok;
        });
    }
    JSValue state() { return coordinator->stateSnapshot(); }
    std::string phase() { return *state()["phase"]->string(); }

    CompanionFixture captureFixture{"ORVANE_CAPTURE_SCENARIO_UNUSED"};
    testing::LocalCallStandIn stand{sessionDomains};
    std::shared_ptr<ScriptedShell> shell = std::make_shared<ScriptedShell>();
    std::shared_ptr<ScriptedRecorder> recorder = std::make_shared<ScriptedRecorder>();
    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    // Declared before `output`, which is built from it: members are initialised in the order they
    // are declared.
    int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{nowhere};
    std::optional<CoreOutput::Cancel> cancelOutput;
    std::shared_ptr<CoreMainRequests> requests;
    std::shared_ptr<RecordingCoordinator> coordinator;
    // Atomic because a test may change it while the coordinator reads the clock from another
    // thread.
    std::atomic<double> skewMs{0};
    // Opened at the end of a test, for stand-in answers that hold.
    std::shared_ptr<Gate> release = std::make_shared<Gate>();

    // Guards `sent` and `testPoints`, which are filled from whatever thread sends a notification
    // or reaches a test point.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<CoreNotification> sent;
    std::vector<std::string> testPoints;
};

}  // namespace orvane::test
