/*
 * Implements the work clock on std::chrono::steady_clock, handing the deadline of a timed wait
 * straight to the lock.
 */
#include "CoreDomain/Work/WorkClock.hpp"

namespace orvane {

namespace {

class SystemClock final : public WorkClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    void waitUntil(std::condition_variable& condition, MutexLock<Mutex>& lock, TimePoint deadline) const
        ORVANE_REQUIRES(lock) override {
        lock.waitUntil(condition, deadline);
    }
};

}  // namespace

std::shared_ptr<const WorkClock> WorkClock::system() {
    // Built on the first call and shared by later ones.
    static const auto clock = std::make_shared<const SystemClock>();
    return clock;
}

}  // namespace orvane
