#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingObservationPort.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingObservationBackend.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingValidation.hpp"
#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The observer of the Zoom or Teams desktop application. One probe runs at a
// time; callers arriving meanwhile share its outcome. Every doubt, error or
// time-out reads as unavailable; it never throws.
class NativeDesktopMeetingObserver final : public MeetingObservationPort {
public:
    static constexpr std::int64_t timeoutMs = 10000;
    static constexpr std::size_t probeStackBytes = 1 << 20;

    NativeDesktopMeetingObserver(NativeDesktopMeetingSurface native,
                                 std::shared_ptr<NativeMeetingObservationBackend> backend,
                                 std::vector<NativeMeetingValidation> validation, std::function<std::int64_t()> now,
                                 double timeout, std::shared_ptr<const WorkClock> clock = WorkClock::system());

    MeetingSurface surface() const override { return meetingSurface(native_); }
    MeetingObservation observe() override;

    // The wall clock in epoch milliseconds.
    static std::int64_t wallClockMs();
    // A helper's reading as the surface accepts it: joined and ended ones with
    // their normalized key of the surface's kind and a call instance, idle
    // ones unchanged, nothing else.
    static std::optional<MeetingObservation> acceptedReading(MeetingObservation observation,
                                                             NativeDesktopMeetingSurface native);

private:
    struct Attempt {
        bool expired = false;
        std::optional<MeetingObservation> result;
    };
    // Outlives the observer while a probe thread still runs.
    struct Shared {
        Mutex lock;
        std::condition_variable changed;
        std::shared_ptr<Attempt> active ORVANE_GUARDED_BY(lock);
    };
    struct Probe;

    const NativeDesktopMeetingSurface native_;
    // Under the one probe at a time, unannotated: the pointer never changes, and a probe starts only while shared_
    // holds no active attempt, so one thread at a time calls the backend.
    const std::shared_ptr<NativeMeetingObservationBackend> backend_;
    const std::vector<NativeMeetingValidation> validation_;
    const std::function<std::int64_t()> now_;
    const double timeout_;
    // Times the probe's limit.
    const std::shared_ptr<const WorkClock> clock_;
    const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace orvane
