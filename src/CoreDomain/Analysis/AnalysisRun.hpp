#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "CoreJS/Mutex.hpp"

namespace orvane {

// The handle of one running analysis attempt, shared by the thread that runs
// it, the deadline, the requests that cancel or wait, and the providers that
// stop their companions on abort.
class AnalysisRun {
public:
    using Hook = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    AnalysisRun(std::string meetingId, std::string attemptId);
    AnalysisRun(const AnalysisRun&) = delete;
    AnalysisRun& operator=(const AnalysisRun&) = delete;

    const std::string meetingId;
    const std::string attemptId;

    // Records why the run is to stop; the first abort runs the hooks, outside the lock.
    void abort(bool timedOut, bool cancelRequested);
    // On an aborted run the hook runs at once and the callable does nothing.
    std::function<void()> onAbort(Hook hook);
    // Until the run is finished, or the deadline passes.
    void waitUntilFinished(std::optional<Clock::time_point> deadline = std::nullopt);
    // The service's last step: sets the flag, then wakes every waiter.
    void finish();

    bool isAborted() const;
    bool isTimedOut() const;
    bool isCancelRequested() const;
    bool isFinished() const;

private:
    mutable Mutex lock_;
    Mutex endedLock_;
    std::condition_variable ended_;
    bool isAborted_ ORVANE_GUARDED_BY(lock_) = false;
    bool isTimedOut_ ORVANE_GUARDED_BY(lock_) = false;
    bool isCancelRequested_ ORVANE_GUARDED_BY(lock_) = false;
    bool isFinished_ ORVANE_GUARDED_BY(lock_) = false;
    std::map<std::int64_t, Hook> stops_ ORVANE_GUARDED_BY(lock_);
    std::int64_t next_ ORVANE_GUARDED_BY(lock_) = 0;
};

}  // namespace orvane
