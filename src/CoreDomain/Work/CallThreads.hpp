#pragma once

#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// Calls on threads of their own, so the reader thread never waits for a
// call's work. While fewer than maximumRunning threads run, a call starts at
// once on a new one; past that it waits, first come first served, for the
// first thread free, and only beyond maximumWaiting waiting calls is it
// refused. So a burst of calls is served in full while the threads stay
// bounded, and a client that sends calls faster than they finish meets a
// refusal, not a store without end. A thread serves the waiting calls before
// it ends; ended threads are joined as new calls start, which keeps the list
// as short as the threads in flight; joinAll waits for the rest. A thread
// touches nothing of the set beyond the bodies and what it shares with it;
// what a body touches is its caller's to keep alive.
class CallThreads {
public:
    static constexpr std::size_t defaultMaximumRunning = 64;
    static constexpr std::size_t defaultMaximumWaiting = 1024;

    CallThreads(std::string label, std::size_t stackBytes, std::size_t maximumRunning = defaultMaximumRunning,
                std::size_t maximumWaiting = defaultMaximumWaiting);
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;
    ~CallThreads();

    // Runs `body` on a thread of the set, at once or once a thread is free.
    // Throws CoreBusy when maximumWaiting calls already wait, or when no
    // thread can be made and none runs that would take it; std::bad_alloc
    // when memory ran out. A body that throws is logged as the thread's
    // boundary logs it, and the thread goes on.
    void start(std::function<void()> body);
    // Joins every thread started so far, each of which first serves the calls
    // still waiting (detaches the calling thread when it is one of them);
    // calls may start again afterwards. Waits without a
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
    // Calls waiting for a thread.
    std::size_t waiting();
    // Calls a thread has taken that have not ended.
    std::size_t taken();

private:
    using Running = std::pair<std::shared_ptr<std::atomic<bool>>, WorkThread>;
    // The waiting calls and the threads that serve them; shared with the
    // threads, which may outlive the set. Rung as each thread ends.
    struct Ends {
        Mutex lock;
        std::condition_variable changed;
        std::deque<std::function<void()>> waiting ORVANE_GUARDED_BY(lock);
        // Threads that have not ended; while any call waits, at least one.
        std::size_t serving ORVANE_GUARDED_BY(lock) = 0;
        std::size_t taken ORVANE_GUARDED_BY(lock) = 0;
    };

    // A thread's body: the waiting calls, one after another, until none is left.
    static void serve(const std::shared_ptr<Ends>& ends, const std::shared_ptr<std::atomic<bool>>& finished,
                      const std::string& label);

    // Takes the threads whose bodies have ended out of the set, for joining
    // outside the lock.
    std::vector<WorkThread> takeEnded() ORVANE_REQUIRES(lock_);

    const std::string label_;
    const std::size_t stackBytes_;
    const std::size_t maximumRunning_;
    const std::size_t maximumWaiting_;
    Mutex lock_;
    std::vector<Running> running_ ORVANE_GUARDED_BY(lock_);
    const std::shared_ptr<Ends> ends_ = std::make_shared<Ends>();
};

}  // namespace orvane
