/*
 * A worker thread waits one period, calls the tick and then, on each 60th round, the poll, until a
 * stop is flagged. The destructor flags it and joins, so it also waits for a callback still
 * running.
 */
#include "CoreDomain/Calendar/CalendarTimer.hpp"
#include "CoreJS/MutexLock.hpp"

#include <utility>

namespace orvane {

CalendarTimer::~CalendarTimer() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void CalendarTimer::start(std::function<void()> tick, std::function<void()> poll) {
    thread_ = WorkThread::start("orvane.calendar.timer", stackBytes,
                                [this, tick = std::move(tick), poll = std::move(poll)] { run(tick, poll); });
}

void CalendarTimer::stop() {
    {
        MutexLock guard(lock_);
        stopped_ = true;
    }
    condition_.notify_all();
}

void CalendarTimer::run(const std::function<void()>& tick, const std::function<void()>& poll) {
    for (std::uint64_t ticks = 1;; ++ticks) {
        {
            MutexLock guard(lock_);
            // Fixed before the loop, so a spurious wake-up resumes the same wait instead of
            // beginning a new period.
            const auto deadline = std::chrono::steady_clock::now() + period_;
            while (!stopped_)
                if (guard.waitUntil(condition_, deadline) == std::cv_status::timeout) break;
            if (stopped_) return;
        }
        tick();
        if (ticks % ticksPerPoll == 0) poll();
    }
}

}  // namespace orvane
