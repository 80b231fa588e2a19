#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "CoreDomain/Calendar/CalendarEnvironment.hpp"
#include "CoreDomain/Calendar/CalendarHandler.hpp"
#include "CoreDomain/Calendar/EventKitCalendar.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Calls/CoreMainRequests.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/UI/AssistantWindow.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/Gate.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"
#include "support/WaitUntil.hpp"

// The window over a real in-process core: the calendar handler (with the
// assistant's methods) behind a call table, the calendar double as a child,
// a port that can hold, fail or replace one method's calls, and a shell that
// answers through the window.
namespace orvane::ui_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kHour = 3'600'000;

// Holds every call that reaches it until released.
using test::Gate;

// The in-process port the window is given: forwards every call, logs it
// with its params, and for one method at a time can hold it at a gate, fail
// it or replace its answer. A replaced answer is taken when the call arrives.
class TestCalls final : public CoreLocalCalling {
public:
    explicit TestCalls(std::shared_ptr<CoreLocalCalling> target) : target_(std::move(target)) {}

    // Called with each method as it arrives, for logs across several sources.
    std::function<void(const std::string&)> noted;

    JSValue call(std::string_view method, JSValue params, double timeout) override {
        if (noted) noted(std::string(method));
        std::shared_ptr<Gate> gate;
        std::optional<std::pair<int, std::string>> failure;
        std::optional<JSValue> answer;
        std::function<void()> hook;
        {
            std::lock_guard guard(lock_);
            log_.emplace_back(std::string(method), params);
            if (auto found = rules_.find(std::string(method)); found != rules_.end()) {
                gate = found->second.gate;
                failure = found->second.failure;
                answer = found->second.answer;
                hook = found->second.hook;
            }
        }
        if (hook) hook();
        if (gate) gate->pass();
        if (failure) throw CoreRPCFailure(failure->second, failure->first);
        if (answer) return *answer;
        return target_->call(method, std::move(params), timeout);
    }

    // Without a rule for the method, the calls reach the table as one batch
    // (each noted and logged); with one, each goes through call() in turn.
    std::vector<Outcome> callEach(std::string_view method, std::vector<JSValue> params, double timeout,
                                  std::size_t window) override {
        bool ruled = false;
        {
            std::lock_guard guard(lock_);
            ruled = rules_.contains(std::string(method));
            if (!ruled)
                for (const JSValue& one : params) log_.emplace_back(std::string(method), one);
        }
        if (ruled) return CoreLocalCalling::callEach(method, std::move(params), timeout, window);
        if (noted)
            for (std::size_t n = 0; n < params.size(); ++n) noted(std::string(method));
        return target_->callEach(method, std::move(params), timeout, window);
    }

    std::shared_ptr<Gate> hold(const std::string& method) {
        auto gate = std::make_shared<Gate>();
        std::lock_guard guard(lock_);
        rules_[method].gate = gate;
        return gate;
    }
    void fail(const std::string& method, int code, std::string message) {
        std::lock_guard guard(lock_);
        rules_[method].failure = std::make_pair(code, std::move(message));
    }
    void answer(const std::string& method, JSValue value) {
        std::lock_guard guard(lock_);
        rules_[method].answer = std::move(value);
    }
    // Runs on the calling thread when the call arrives, before any gate.
    void onCall(const std::string& method, std::function<void()> hook) {
        std::lock_guard guard(lock_);
        rules_[method].hook = std::move(hook);
    }
    void clear(const std::string& method) {
        std::shared_ptr<Gate> gate;
        {
            std::lock_guard guard(lock_);
            if (auto found = rules_.find(method); found != rules_.end()) gate = found->second.gate;
            rules_.erase(method);
        }
        if (gate) gate->release();
    }
    void releaseAll() {
        std::lock_guard guard(lock_);
        for (auto& [method, rule] : rules_)
            if (rule.gate) rule.gate->release();
    }

    std::vector<JSValue> params(const std::string& method) {
        std::lock_guard guard(lock_);
        std::vector<JSValue> found;
        for (const auto& [name, params] : log_)
            if (name == method) found.push_back(params);
        return found;
    }
    std::size_t count(const std::string& method) { return params(method).size(); }
    std::vector<std::string> methods() {
        std::lock_guard guard(lock_);
        std::vector<std::string> names;
        for (const auto& entry : log_) names.push_back(entry.first);
        return names;
    }
    std::size_t size() {
        std::lock_guard guard(lock_);
        return log_.size();
    }

private:
    struct Rule {
        std::shared_ptr<Gate> gate;
        std::optional<std::pair<int, std::string>> failure;
        std::optional<JSValue> answer;
        std::function<void()> hook;
    };

    const std::shared_ptr<CoreLocalCalling> target_;
    std::mutex lock_;
    std::vector<std::pair<std::string, JSValue>> log_;
    std::map<std::string, Rule> rules_;
};

// The desktop shell: each "shell.request" is answered on a thread of its own
// through the window's respond, with the answer set for its method, or never.
class TestShell {
public:
    struct Reply {
        std::optional<JSValue> result;
        std::optional<std::string> error;
        bool never = false;
    };

    std::function<void(std::string_view, const JSValue*, const JSValue*)> respond;
    std::function<void(const std::string&)> noted;

    ~TestShell() { joinAll(); }

    void request(const JSValue& params) {
        const std::string id = *params["requestId"]->string();
        const std::string method = *params["method"]->string();
        if (noted) noted("shell " + method);
        Reply reply;
        {
            std::lock_guard guard(lock_);
            log_.emplace_back(method, *params["params"]);
            if (auto found = replies_.find(method); found != replies_.end()) reply = found->second;
            ids_.push_back(id);
        }
        if (reply.never) return;
        std::lock_guard guard(lock_);
        threads_.emplace_back([this, id, reply] {
            const JSValue result = reply.result.value_or(JSValue());
            const std::optional<JSValue> error =
                reply.error ? std::optional<JSValue>(JSValue(*reply.error)) : std::nullopt;
            respond(id, reply.result ? &result : nullptr, error ? &*error : nullptr);
        });
    }

    void reply(const std::string& method, Reply value) {
        std::lock_guard guard(lock_);
        replies_[method] = std::move(value);
    }
    std::vector<JSValue> params(const std::string& method) {
        std::lock_guard guard(lock_);
        std::vector<JSValue> found;
        for (const auto& [name, params] : log_)
            if (name == method) found.push_back(params);
        return found;
    }
    std::vector<std::string> methods() {
        std::lock_guard guard(lock_);
        std::vector<std::string> names;
        for (const auto& entry : log_) names.push_back(entry.first);
        return names;
    }
    std::string lastId() {
        std::lock_guard guard(lock_);
        return ids_.empty() ? std::string() : ids_.back();
    }
    void joinAll() {
        std::vector<std::thread> threads;
        {
            std::lock_guard guard(lock_);
            threads.swap(threads_);
        }
        for (auto& thread : threads) thread.join();
    }

private:
    std::mutex lock_;
    std::map<std::string, Reply> replies_;
    std::vector<std::pair<std::string, JSValue>> log_;
    std::vector<std::string> ids_;
    std::vector<std::thread> threads_;
};

inline CalendarOccurrence meeting(const std::string& series, std::int64_t startMs = kNow + kHour,
                                  const std::string& calendarId = "work") {
    CalendarOccurrence occurrence;
    occurrence.calendarId = calendarId;
    occurrence.seriesId = series;
    occurrence.occurrenceStartMs = startMs;
    occurrence.startMs = startMs;
    occurrence.endMs = startMs + kHour;
    occurrence.title = "Sync " + series;
    occurrence.status = "confirmed";
    occurrence.responseStatus = "accepted";
    occurrence.meetingKey = "zoom:123456";
    occurrence.joinUrl = "https://zoom.us/j/123456";
    return occurrence;
}

struct RigOptions {
    bool timing = false;
    double shellTimeout = 2.0;
    // The surfaces the assistant runtime reports as validated.
    ValidatedMeetingDetection detection = ValidatedMeetingDetection::production();
};

class WindowRig {
    // What the window's callbacks record. The window itself may outlive the
    // rig's members for a moment, so the callbacks hold this record, never
    // the rig.
    struct Recorded {
        std::mutex lock;
        std::optional<std::string> root;
        std::vector<JSValue> sent;
        std::vector<std::pair<std::string, double>> steps;
        std::vector<std::string> effects;
        std::atomic<int> ids{0};
        std::atomic<std::int64_t> clock{kNow};

        void effect(const std::string& name) {
            std::lock_guard guard(lock);
            effects.push_back(name);
        }
    };
    std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();

public:
    test::TempFolder profile{"orvane-ui-profile"};
    test::TempFolder fixture{"orvane-ui-fixture"};
    fs::path scenarioPath = fixture / "calendar.json";
    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{sink};
    std::shared_ptr<PosixCoreFileSystem> files = std::make_shared<PosixCoreFileSystem>();
    std::atomic<std::int64_t>& clock = recorded_->clock;
    std::shared_ptr<CalendarHandler> calendar;
    std::shared_ptr<CoreLocalCalls> local;
    std::shared_ptr<TestCalls> calls;
    TestShell shell;
    std::shared_ptr<CoreMainRequests> channel;
    std::shared_ptr<AssistantWindow> window;

    explicit WindowRig(RigOptions options = {}) {
        scenario(JSValue::obj(
            {{"calendars", JSValue::parse(R"([{"id":"work","title":"Work"},{"id":"home","title":"Home"}])")},
             {"events", JSValue(JSValue::Array{})}}));
        CalendarHandler::Options handlerOptions;
        handlerOptions.timers = false;
        handlerOptions.now = [recorded = recorded_] { return recorded->clock.load(); };
        // Passes of the assistant are never scheduled here.
        handlerOptions.assistant.schedule = [](std::function<void()>, std::int64_t) -> MeetingAssistantService::Cancel {
            return [] {};
        };
        handlerOptions.assistant.detection = options.detection;
        auto companion = std::make_shared<EventKitCalendar>(
            test::builtPath(ORVANE_CALENDAR_DOUBLE), std::make_shared<PosixProcessRunner>(),
            std::map<std::string, std::string>{{"ORVANE_CALENDAR_SCENARIO", scenarioPath.string()}});
        calendar = std::make_shared<CalendarHandler>(
            CalendarEnvironment{profile.path().string(), companion,
                                [recorded = recorded_] { return recorded->clock.load(); }},
            files, output, std::move(handlerOptions));
        local = std::make_shared<CoreLocalCalls>(std::vector<std::shared_ptr<CoreDomainHandler>>{calendar}, &output);
        calendar->connect(local);
        calls = std::make_shared<TestCalls>(local);
        calls->noted = [recorded = recorded_](const std::string& method) { recorded->effect(method); };
        // The runtime reads the recording sources through handlers this core
        // does not have; a fixed reading keeps the checks steady.
        calls->answer("assistant.recordingSetup",
                      JSValue::parse(R"({"captureMode":"all-system","microphoneLabel":null,"ready":false})"));
        shell.noted = [recorded = recorded_](const std::string& method) { recorded->effect(method); };
        channel = std::make_shared<CoreMainRequests>("shell", [this](std::string_view method, const JSValue& params) {
            if (method == "shell.request") shell.request(params);
        });
        shell.reply("loginItem", {JSValue::parse(R"({"available":true,"active":false})"), std::nullopt, false});
        shell.respond = [this](std::string_view id, const JSValue* result, const JSValue* error) {
            window->respond(id, result, error);
        };
        AssistantWindow::Timing timing;
        if (options.timing)
            timing = [recorded = recorded_](std::string_view step, double ms) {
                std::lock_guard guard(recorded->lock);
                recorded->steps.emplace_back(std::string(step), ms);
            };
        window = AssistantWindow::make(
            calls, channel,
            [recorded = recorded_](const JSValue& snapshot) {
                std::lock_guard guard(recorded->lock);
                recorded->sent.push_back(snapshot);
                recorded->effects.push_back("publish");
            },
            [recorded = recorded_] {
                std::lock_guard guard(recorded->lock);
                return recorded->root;
            },
            [recorded = recorded_] { return "lease-" + std::to_string(++recorded->ids); },
            [recorded = recorded_] { return recorded->clock.load(); }, std::move(timing), options.shellTimeout);
    }

    ~WindowRig() {
        // The gateway's shutdown: every thread the window started ends before
        // the core goes.
        calls->releaseAll();
        window->close();
        shell.joinAll();
        channel->close();
        window->finish();
        // A check still running at the first join may have asked the shell
        // once more before the channel closed; its answer reaches the window,
        // so it ends while the window is still here.
        shell.joinAll();
        calendar->shutdown();
        ::close(sink);
    }

    void scenario(const JSValue& value) { std::ofstream(scenarioPath, std::ios::trunc) << value.compact(); }
    void events(const std::vector<CalendarOccurrence>& list, const std::string& access = "full-access") {
        JSValue::Array events;
        for (const auto& event : list) events.push_back(event.json());
        scenario(JSValue::obj(
            {{"access", JSValue(access)},
             {"calendars", JSValue::parse(R"([{"id":"work","title":"Work"},{"id":"home","title":"Home"}])")},
             {"events", JSValue(std::move(events))}}));
    }
    // Stores `preferences` through the calendar handler, past the port.
    JSValue save(const MeetingAssistantPreferences& preferences) {
        return local->call("assistant.preferences.save", JSValue::obj({{"preferences", preferences.json()}}), 30);
    }
    static MeetingAssistantPreferences calendarOn(std::vector<std::string> selected = {"work"}) {
        MeetingAssistantPreferences preferences;
        preferences.calendarEnabled = true;
        preferences.selectedCalendarIds = std::move(selected);
        return preferences;
    }
    void openRoot(std::optional<std::string> root) {
        std::lock_guard guard(recorded_->lock);
        recorded_->root = std::move(root);
    }

    // Both checks have read once and every announcement they caused is out.
    void settle() {
        window->setup().refresh()->wait();
        window->processing().refresh()->wait();
        try {
            window->get(&emptyParams);
        } catch (...) {
        }
    }
    std::vector<JSValue> sent() {
        std::lock_guard guard(recorded_->lock);
        return recorded_->sent;
    }
    void effect(const std::string& name) { recorded_->effect(name); }
    std::vector<std::string> effects() {
        std::lock_guard guard(recorded_->lock);
        return recorded_->effects;
    }
    void clearEffects() {
        std::lock_guard guard(recorded_->lock);
        recorded_->effects.clear();
    }
    // The stored preferences, read past the port.
    MeetingAssistantPreferences stored() {
        return MeetingAssistantPreferences::parsing(
            *local->call("assistant.preferences.get", JSValue(JSObject()), 30)["preferences"]);
    }
    std::vector<std::pair<std::string, double>> steps() {
        std::lock_guard guard(recorded_->lock);
        return recorded_->steps;
    }

    const JSValue emptyParams = JSValue(JSObject());
};

inline JSValue request(const JSValue& value) { return JSValue::obj({{"request", value}}); }

// The user message and code of what `body` throws; "ok" when nothing.
inline std::pair<std::string, int> refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const CoreRPCFailure& failure) {
        return {failure.message(), failure.rpcCode()};
    } catch (const std::exception& error) {
        return {std::string("other: ") + error.what(), 0};
    }
    return {"ok", 0};
}

// Runs `body` on a thread of its own; its value or error once joined.
class Async {
public:
    explicit Async(std::function<JSValue()> body)
        : thread_([this, body = std::move(body)] {
              try {
                  value_ = body();
              } catch (...) {
                  error_ = std::current_exception();
              }
          }) {}
    ~Async() {
        if (thread_.joinable()) thread_.join();
    }
    JSValue value() {
        if (thread_.joinable()) thread_.join();
        if (error_) std::rethrow_exception(error_);
        return value_;
    }

private:
    JSValue value_;
    std::exception_ptr error_;
    std::thread thread_;
};

// Polls `condition` every millisecond; the limit only guards against a hang.
inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = Clock::now() + testing::generousWait;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

}  // namespace orvane::ui_test
