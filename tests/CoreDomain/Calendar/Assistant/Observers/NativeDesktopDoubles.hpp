#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Calendar/Assistant/Observers/AuthenticatedNativeDesktopSemanticTransport.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/NativeDesktopProcessAdapter.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingObservationBackend.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingValidation.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ObserverFixtures.hpp"

namespace orvane::observer_fixtures {

inline NativeMeetingProcess zoomProcess(std::string instance = "zoom.1:a_b-c") {
    return {321, std::move(instance), "us.zoom.xos", "6.1.0+12"};
}

inline NativeMeetingValidation zoomRecord(std::string version = "6.1.0+12") {
    return {NativeDesktopMeetingSurface::zoomDesktop,
            std::move(version),
            "evidence/zoom#1",
            "installed:zoom",
            "zoom.semantic-v1",
            true,
            true,
            true,
            true};
}

// A desktop meeting reading as its JSON form.
inline JSValue nativeObservationJSON(const std::string& surface, const std::string& application,
                                     const std::string& state, std::int64_t at, std::string key = "zoom:123456",
                                     std::string call = "Call_9-x") {
    return readingJSON(surface, application, state, at, key, call);
}

// A backend scripted per call; counts its calls and can hold the helper call.
struct ScriptedBackend final : NativeMeetingObservationBackend {
    std::atomic<bool> access{true};
    std::function<std::vector<NativeMeetingProcess>(int lookup)> processes = [](int) {
        return std::vector<NativeMeetingProcess>{zoomProcess()};
    };
    std::atomic<bool> genuine{true};
    std::function<JSValue(const NativeMeetingProcess&)> reply;
    std::chrono::milliseconds delay{0};
    std::atomic<int> calls{0}, lookups{0}, observations{0}, finished{0};
    // While held, the helper call waits for release(), however long the caller waits.
    std::mutex holdLock;
    std::condition_variable holdChanged;
    bool held = false;

    void hold() {
        std::lock_guard guard(holdLock);
        held = true;
    }
    void release() {
        {
            std::lock_guard guard(holdLock);
            held = false;
        }
        holdChanged.notify_all();
    }

    bool hasAccessibilityAccess() override { return ++calls, access.load(); }
    std::vector<NativeMeetingProcess> resolveProcesses(const std::string&) override {
        ++calls;
        return processes(++lookups);
    }
    bool verifyProcess(const NativeMeetingProcess&, const std::string& applicationId,
                       const std::string& teamId) override {
        ++calls;
        return genuine && applicationId == "us.zoom.xos" && teamId == "BJ4HAAB9B3";
    }
    JSValue observeProcess(const NativeMeetingProcess& process, NativeDesktopMeetingSurface) override {
        ++calls;
        ++observations;
        std::this_thread::sleep_for(delay);
        {
            std::unique_lock guard(holdLock);
            holdChanged.wait(guard, [&] { return !held; });
        }
        auto value = reply(process);
        ++finished;
        return value;
    }
};

struct ScriptedProcessAdapter final : NativeDesktopProcessAdapter {
    std::atomic<int> calls{0};
    bool hasAccessibilityAccess() override { return ++calls, true; }
    std::vector<NativeMeetingProcess> processes(const std::string&) override {
        ++calls;
        return {zoomProcess()};
    }
    bool verifySignature(const NativeMeetingProcess&, const std::string&, const std::string&) override {
        return ++calls, true;
    }
};

// A helper transport that answers through `answer`, can be held until
// released, and records whether it saw its cancellation query turn true.
struct ScriptedTransport final : AuthenticatedNativeDesktopSemanticTransport {
    std::function<std::string(const NativeDesktopSemanticRequest&)> answer;
    std::atomic<int> calls{0};
    std::atomic<bool> sawCancel{false};
    std::vector<NativeDesktopSemanticRequest> requests;
    std::mutex lock;
    std::condition_variable changed;
    bool hold = false;
    std::atomic<int> returned{0};

    void release() {
        std::lock_guard guard(lock);
        hold = false;
        changed.notify_all();
    }

    std::string call(const NativeDesktopSemanticRequest& request, std::int64_t timeoutMs, std::int64_t maximumBytes,
                     std::function<bool()> cancelled) override {
        ++calls;
        if (timeoutMs != 5000 || maximumBytes != 16384) throw std::logic_error("limits");
        std::unique_lock guard(lock);
        requests.push_back(request);
        while (hold) {
            if (cancelled()) sawCancel = true;
            changed.wait_for(guard, std::chrono::milliseconds(10));
        }
        guard.unlock();
        auto text = answer(request);
        ++returned;
        return text;
    }
};

}  // namespace orvane::observer_fixtures
