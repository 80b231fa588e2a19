#pragma once

#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// One new thread per call, so the reader thread never waits for a call's work.
// Finished threads are joined as new calls start, which keeps the list as short
// as the calls in flight; joinAll waits for the rest. Calls in flight are
// capped, so a client that sends calls faster than they finish cannot make the
// core create threads without end. A thread touches nothing of the set beyond
// its body and what it shares with it; what the body touches is its caller's
// to keep alive.
class CallThreads {
public:
    static constexpr std::size_t defaultMaximumRunning = 64;

    CallThreads(std::string label, std::size_t stackBytes, std::size_t maximumRunning = defaultMaximumRunning);
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;
    ~CallThreads();

    // Throws std::system_error (resource_unavailable_try_again) when the thread
    // cannot be created or maximumRunning calls are still in flight. A body that
    // throws is logged by the thread's boundary and still counts as finished.
    void start(std::function<void()> body);
    // Joins every thread started so far (detaches the calling thread when it
    // is one of them); calls may start again afterwards. Waits without a
    // limit, for owners whose bodies use the owner itself: such an owner calls
    // it only where it is freed, and bounds its close with awaitEnded.
    void joinAll();
    // Waits at most `limit` for every thread started so far to end and joins
    // those that did; one still running stays in the set, so a later joinAll
    // (or the destructor) joins it. Logs a warning when the limit passes.
    // Whether every thread had ended. Never called on a thread of the set.
    bool awaitEnded(std::chrono::milliseconds limit);
    // As above, until `deadline`: an owner that shares one deadline among
    // several waits passes it whole, so this wait lasts to its very end.
    bool awaitEnded(std::chrono::steady_clock::time_point deadline);
    // As joinAll, but waits at most `limit` and leaves a thread still running
    // to end on its own: for owners whose bodies hold only what they share
    // with it or copy. Whether every other thread had ended.
    bool joinAll(std::chrono::milliseconds limit);
    // Threads started and not yet joined.
    std::size_t count();

private:
    using Running = std::pair<std::shared_ptr<std::atomic<bool>>, WorkThread>;
    // Rung as each thread's body ends; shared with the threads.
    struct Ends {
        Mutex lock;
        std::condition_variable changed;
    };

    // Takes the threads whose bodies have ended out of the set, for joining
    // outside the lock.
    std::vector<WorkThread> takeEnded() ORVANE_REQUIRES(lock_);

    const std::string label_;
    const std::size_t stackBytes_;
    const std::size_t maximumRunning_;
    Mutex lock_;
    std::vector<Running> running_ ORVANE_GUARDED_BY(lock_);
    const std::shared_ptr<Ends> ends_ = std::make_shared<Ends>();
};

}  // namespace orvane
