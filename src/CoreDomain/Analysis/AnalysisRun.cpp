/*
 * Tracks one analysis attempt from start to finish and carries an abort to whatever registered a
 * stop hook. Flags and hooks are guarded by lock_, while waiters sleep on endedLock_ so that
 * finish can wake them. Aborting does not finish the run; that takes a separate finish call.
 */
#include "CoreDomain/Analysis/AnalysisRun.hpp"
#include "CoreJS/MutexLock.hpp"

#include <utility>
#include <vector>

namespace orvane {

AnalysisRun::AnalysisRun(std::string meeting, std::string attempt)
    : meetingId(std::move(meeting)), attemptId(std::move(attempt)) {}

void AnalysisRun::abort(bool timedOut, bool cancelRequested) {
    std::map<std::int64_t, Hook> hooks;
    {
        MutexLock guard(lock_);
        if (timedOut) isTimedOut_ = true;
        if (cancelRequested) isCancelRequested_ = true;
        // A later abort can still add its reason above, but the hooks run only once.
        if (isAborted_) return;
        isAborted_ = true;
        hooks.swap(stops_);
    }
    // Hooks run after the lock is released, so one may call back into this run without deadlock.
    for (auto& [key, hook] : hooks)
        if (hook) hook();
}

std::function<void()> AnalysisRun::onAbort(Hook hook) {
    MutexLock guard(lock_);
    if (isAborted_) {
        guard.unlock();
        if (hook) hook();
        return [] {};
    }
    const std::int64_t key = ++next_;
    stops_.emplace(key, std::move(hook));
    // The remover holds a bare pointer, so it must not be called after the run is destroyed.
    return [this, key] {
        MutexLock removal(lock_);
        stops_.erase(key);
    };
}

void AnalysisRun::waitUntilFinished(std::optional<Clock::time_point> deadline) {
    MutexLock waiting(endedLock_);
    while (!isFinished()) {
        if (!deadline) {
            waiting.wait(ended_);
        } else if (waiting.waitUntil(ended_, *deadline) == std::cv_status::timeout) {
            return;
        }
    }
}

void AnalysisRun::finish() {
    {
        MutexLock guard(lock_);
        isFinished_ = true;
    }
    // Taking endedLock_ after setting the flag means that a waiter either sees the flag or is
    // already asleep and gets the wake-up.
    MutexLock waking(endedLock_);
    ended_.notify_all();
}

bool AnalysisRun::isAborted() const {
    MutexLock guard(lock_);
    return isAborted_;
}

bool AnalysisRun::isTimedOut() const {
    MutexLock guard(lock_);
    return isTimedOut_;
}

bool AnalysisRun::isCancelRequested() const {
    MutexLock guard(lock_);
    return isCancelRequested_;
}

bool AnalysisRun::isFinished() const {
    MutexLock guard(lock_);
    return isFinished_;
}

}  // namespace orvane
