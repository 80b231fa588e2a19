#pragma once

#include <memory>

#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/Work/WorkClock.hpp"

namespace orvane {

// A time on a work clock that standing aside for the calls a user waits on
// lasts to at most.
class WorkDeadline final : public CoreForeground::Bound {
public:
    WorkDeadline(std::shared_ptr<const WorkClock> clock, WorkClock::TimePoint deadline);

    bool passed() const override;
    void wait(std::condition_variable& changed, MutexLock<Mutex>& lock) const ORVANE_REQUIRES(lock) override;

private:
    const std::shared_ptr<const WorkClock> clock_;
    const WorkClock::TimePoint deadline_;
};

}  // namespace orvane
