#include "CoreDomain/Analysis/AnalysisRun.hpp"

#include <utility>
#include <vector>

namespace orvane {

AnalysisRun::AnalysisRun(std::string meeting, std::string attempt)
    : meetingId(std::move(meeting)), attemptId(std::move(attempt)) {}

void AnalysisRun::abort(bool timedOut, bool cancelRequested) {
    std::map<std::int64_t, Hook> hooks;
    {
        std::lock_guard guard(lock_);
        if (timedOut) isTimedOut_ = true;
        if (cancelRequested) isCancelRequested_ = true;
        if (isAborted_) return;
        isAborted_ = true;
        hooks.swap(stops_);
    }
    for (auto& [key, hook] : hooks)
        if (hook) hook();
}

std::function<void()> AnalysisRun::onAbort(Hook hook) {
    std::unique_lock guard(lock_);
    if (isAborted_) {
        guard.unlock();
        if (hook) hook();
        return [] {};
    }
    const std::int64_t key = ++next_;
    stops_.emplace(key, std::move(hook));
    return [this, key] {
        std::lock_guard removal(lock_);
        stops_.erase(key);
    };
}

void AnalysisRun::waitUntilFinished(std::optional<Clock::time_point> deadline) {
    std::unique_lock waiting(endedLock_);
    while (!isFinished()) {
        if (!deadline) {
            ended_.wait(waiting);
        } else if (ended_.wait_until(waiting, *deadline) == std::cv_status::timeout) {
            return;
        }
    }
}

void AnalysisRun::finish() {
    {
        std::lock_guard guard(lock_);
        isFinished_ = true;
    }
    std::lock_guard waking(endedLock_);
    ended_.notify_all();
}

bool AnalysisRun::isAborted() const {
    std::lock_guard guard(lock_);
    return isAborted_;
}

bool AnalysisRun::isTimedOut() const {
    std::lock_guard guard(lock_);
    return isTimedOut_;
}

bool AnalysisRun::isCancelRequested() const {
    std::lock_guard guard(lock_);
    return isCancelRequested_;
}

bool AnalysisRun::isFinished() const {
    std::lock_guard guard(lock_);
    return isFinished_;
}

}  // namespace orvane
