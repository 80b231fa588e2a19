/*
 * Starts a detached thread that waits on a condition until a deadline and then runs the action,
 * unless stop() has set the shared flag. The flag is read for the last time under the lock, so a
 * stop() that comes later does not hold the action back.
 */
#include "CoreDomain/Account/AccountDeadline.hpp"

#include <algorithm>
#include <chrono>

#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

AccountDeadline::AccountDeadline(double seconds, std::function<void()> action) {
    using Clock = std::chrono::steady_clock;
    // A negative delay counts as zero. The steady clock keeps changes of the system time from
    // moving the deadline.
    const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                          std::chrono::duration<double>(std::max(0.0, seconds)));
    // Owns only `state` and the action, which owns what it touches: it may outlive the deadline.
    WorkThread::start("orvane.account.deadline", stackBytes, [state = state_, deadline, action = std::move(action)] {
        bool stopped = false;
        {
            MutexLock guard(state->lock);
            while (!state->stopped && Clock::now() < deadline) guard.waitUntil(state->condition, deadline);
            stopped = state->stopped;
        }
        // Runs outside the lock, so stop() never waits for the action and the action may call it.
        if (!stopped) action();
    }).detach();
}

AccountDeadline::~AccountDeadline() { stop(); }

void AccountDeadline::stop() {
    MutexLock guard(state_->lock);
    state_->stopped = true;
    state_->condition.notify_all();
}

}  // namespace orvane
