#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace orvane {

// The time source of timed waits in the work area, so that delays of seconds
// can be driven by tests.
class WorkClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~WorkClock() = default;
    virtual TimePoint now() const = 0;
    // Waits on `condition` (with `lock` held) until notified or until
    // `deadline` on this clock; may return early, so callers look again.
    virtual void waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                           TimePoint deadline) const = 0;

    // The monotonic system clock.
    static std::shared_ptr<const WorkClock> system();
};

}  // namespace orvane
