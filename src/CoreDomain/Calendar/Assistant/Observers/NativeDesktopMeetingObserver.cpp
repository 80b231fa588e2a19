#include "CoreDomain/Calendar/Assistant/Observers/NativeDesktopMeetingObserver.hpp"

#include <algorithm>
#include <chrono>

#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingText.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// One probe run on its own thread. It owns copies of what it reads, so an
// observer that is gone leaves nothing dangling.
struct NativeDesktopMeetingObserver::Probe {
    struct Expired {};
    struct Unavailable {};

    NativeDesktopMeetingSurface native;
    std::shared_ptr<NativeMeetingObservationBackend> backend;
    std::vector<NativeMeetingValidation> validation;
    std::function<std::int64_t()> now;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<Attempt> attempt;

    void checkExpiry() const {
        MutexLock guard(shared->lock);
        if (attempt->expired) throw Expired{};
    }

    static void require(bool condition) {
        if (!condition) throw Unavailable{};
    }

    NativeMeetingProcess single(const std::string& applicationId) const {
        auto processes = backend->resolveProcesses(applicationId);
        require(processes.size() == 1);
        return processes.front();
    }

    MeetingObservation acquire() const {
        const auto id = identity(native);
        const std::string applicationId(id.applicationId), teamId(id.teamId);
        auto admitted = NativeMeetingValidation::admissions(native, validation);
        require(backend && !admitted.empty());
        std::int64_t startedAt = now();
        require(startedAt >= 0);
        checkExpiry();
        require(backend->hasAccessibilityAccess());
        checkExpiry();
        NativeMeetingProcess process = single(applicationId);
        require(process.valid(native));
        require(std::count_if(admitted.begin(), admitted.end(),
                              [&](const NativeMeetingValidation& v) { return v.version == process.version; }) == 1);
        checkExpiry();
        require(backend->verifyProcess(process, applicationId, teamId));
        checkExpiry();
        JSValue reply = backend->observeProcess(process, native);
        checkExpiry();
        const JSObject* object =
            CalendarValues::fields(&reply, {"schemaVersion", "processId", "processInstanceId", "observation"}, {});
        require(object && object->get("schemaVersion")->number() == 1.0 &&
                object->get("processId")->number() == static_cast<double>(process.processId));
        const std::string* instance = object->get("processInstanceId")->string();
        require(instance && *instance == process.processInstanceId);
        auto observation = MeetingObservation::parsing(object->get("observation"));
        require(observation.has_value());
        std::int64_t completedAt = now();
        require(completedAt >= startedAt && observation->surface == meetingSurface(native) &&
                observation->applicationId == applicationId && observation->observedAtMs <= completedAt &&
                completedAt - observation->observedAtMs <= 15000);
        auto accepted = acceptedReading(std::move(*observation), native);
        require(accepted.has_value());
        checkExpiry();
        require(single(applicationId) == process);
        checkExpiry();
        require(backend->verifyProcess(process, applicationId, teamId));
        checkExpiry();
        require(backend->hasAccessibilityAccess());
        checkExpiry();
        std::int64_t finalAt = now();
        require(finalAt >= completedAt && finalAt - accepted->observedAtMs <= 15000);
        return *accepted;
    }

    MeetingObservation unavailable() const {
        return MeetingObservation::unavailable(meetingSurface(native), std::nullopt, std::max<std::int64_t>(now(), 0));
    }

    void run() const {
        std::optional<MeetingObservation> observation;
        try {
            observation = acquire();
        } catch (...) {
            // Expiry, a refusal or a backend error: all read as unavailable.
        }
        if (!observation) {
            try {
                observation = unavailable();
            } catch (...) {
                observation = MeetingObservation::unavailable(meetingSurface(native), std::nullopt, 0);
            }
        }
        MutexLock guard(shared->lock);
        if (shared->active == attempt) shared->active.reset();
        if (!attempt->expired) attempt->result = std::move(observation);
        shared->changed.notify_all();
    }
};

NativeDesktopMeetingObserver::NativeDesktopMeetingObserver(NativeDesktopMeetingSurface native,
                                                           std::shared_ptr<NativeMeetingObservationBackend> backend,
                                                           std::vector<NativeMeetingValidation> validation,
                                                           std::function<std::int64_t()> now, double timeout,
                                                           std::shared_ptr<const WorkClock> clock)
    : native_(native),
      backend_(std::move(backend)),
      validation_(std::move(validation)),
      now_(now ? std::move(now) : std::function<std::int64_t()>(wallClockMs)),
      timeout_(timeout),
      clock_(clock ? std::move(clock) : WorkClock::system()) {}

std::int64_t NativeDesktopMeetingObserver::wallClockMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<MeetingObservation> NativeDesktopMeetingObserver::acceptedReading(MeetingObservation observation,
                                                                                NativeDesktopMeetingSurface native) {
    using State = MeetingObservation::State;
    switch (observation.state) {
        case State::joined:
        case State::ended: {
            auto key = MeetingKey::normalize(observation.meetingKey);
            std::string_view prefix = native == NativeDesktopMeetingSurface::zoomDesktop ? "zoom:" : "teams:";
            if (!key || !key->starts_with(prefix)) return std::nullopt;
            if (!NativeMeetingText::isCallInstance(observation.callInstanceId)) return std::nullopt;
            observation.meetingKey = std::move(key);
            return observation;
        }
        case State::idle:
            return observation;
        case State::unknown:
        case State::unavailable:
            return std::nullopt;
    }
    return std::nullopt;
}

MeetingObservation NativeDesktopMeetingObserver::observe() {
    auto unavailable = [&] {
        return MeetingObservation::unavailable(meetingSurface(native_), std::nullopt,
                                               std::max<std::int64_t>(now_(), 0));
    };
    try {
        // Nothing could be admitted: no thread, no port call.
        if (!backend_ || NativeMeetingValidation::admissions(native_, validation_).empty()) return unavailable();
        std::shared_ptr<Attempt> attempt;
        bool owner = false;
        {
            MutexLock guard(shared_->lock);
            if (!shared_->active) {
                shared_->active = std::make_shared<Attempt>();
                owner = true;
            }
            attempt = shared_->active;
            if (!owner) {
                if (attempt->expired) {
                    guard.unlock();
                    return unavailable();
                }
                while (!attempt->result && !attempt->expired) guard.wait(shared_->changed);
                if (attempt->result) return *attempt->result;
                guard.unlock();
                return unavailable();
            }
        }
        auto probe = std::make_shared<Probe>(Probe{native_, backend_, validation_, now_, shared_, attempt});
        // No thread: the attempt ends here so the next call can try again.
        CoreReleaseGuard unstarted("native_meeting_release_failed", "ending a native probe that did not start", [&] {
            MutexLock guard(shared_->lock);
            shared_->active.reset();
            attempt->expired = true;
            shared_->changed.notify_all();
        });
        // Owns only `probe`, which shares or copies what it touches: it may outlive the observer.
        WorkThread::start("native-meeting-probe", probeStackBytes, [probe] {
            CoreThreadBoundary::run("native_meeting_probe_failed", "native-meeting-probe", [&] { probe->run(); });
        }).detach();
        unstarted.dismiss();
        auto deadline = clock_->now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(timeout_));
        MutexLock guard(shared_->lock);
        while (!attempt->result && clock_->now() < deadline) clock_->waitUntil(shared_->changed, guard, deadline);
        if (attempt->result) return *attempt->result;
        attempt->expired = true;
        shared_->changed.notify_all();
        guard.unlock();
        return unavailable();
    } catch (...) {
        CoreThreadBoundary::report("native_meeting_observe_failed", "native-meeting-observer");
        return MeetingObservation::unavailable(meetingSurface(native_), std::nullopt, 0);
    }
}

}  // namespace orvane
