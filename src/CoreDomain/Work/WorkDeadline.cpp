/*
 * Ties a fixed deadline to the clock it is measured on, so that the check and the wait follow the
 * same time.
 */
#include "CoreDomain/Work/WorkDeadline.hpp"

#include <utility>

namespace orvane {

WorkDeadline::WorkDeadline(std::shared_ptr<const WorkClock> clock, WorkClock::TimePoint deadline)
    : clock_(std::move(clock)), deadline_(deadline) {}

// Reaching the deadline exactly already counts as passed.
bool WorkDeadline::passed() const { return clock_->now() >= deadline_; }

void WorkDeadline::wait(std::condition_variable& changed, MutexLock<Mutex>& lock) const {
    clock_->waitUntil(changed, lock, deadline_);
}

}  // namespace orvane
