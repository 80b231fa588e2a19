#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>

#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// The time source of timed waits in the work area, so that delays of seconds
// can be driven by tests.
class WorkClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~WorkClock() = default;
    virtual TimePoint now() const = 0;
    // Waits on `condition` through `lock` until notified or until `deadline`
    // on this clock; may return early, so callers look again.
    virtual void waitUntil(std::condition_variable& condition, MutexLock<Mutex>& lock, TimePoint deadline) const
        ORVANE_REQUIRES(lock) = 0;

    // The monotonic system clock.
    static std::shared_ptr<const WorkClock> system();
};

}  // namespace orvane
