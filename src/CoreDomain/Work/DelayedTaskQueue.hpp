#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreDomain/Work/WorkThread.hpp"

namespace orvane {

// A labelled serial queue of delayed, cancellable items on one thread of its
// own, timed by a WorkClock so that tests drive the delays. The thread starts
// with the first item. Dropping the queue discards the items that have not
// started, waits for the running one (unless dropped on its own thread) and
// ends the thread.
class DelayedTaskQueue {
public:
    using Token = std::uint64_t;
    using Work = std::function<void()>;

    explicit DelayedTaskQueue(std::string label, std::shared_ptr<const WorkClock> clock = WorkClock::system(),
                              std::size_t stackBytes = 512 * 1024);
    DelayedTaskQueue(const DelayedTaskQueue&) = delete;
    DelayedTaskQueue& operator=(const DelayedTaskQueue&) = delete;
    ~DelayedTaskQueue();

    // Runs the work once the clock reaches `deadline`; items due at the same
    // time run in the order they were queued. An item that throws is logged
    // nowhere and does not stop the queue.
    Token at(WorkClock::TimePoint deadline, Work work);
    Token after(WorkClock::TimePoint::duration delay, Work work);
    Token async(Work work) { return after(WorkClock::TimePoint::duration::zero(), std::move(work)); }
    // Runs the work on the queue and waits for it; inline when called on the
    // queue's own thread. Rethrows what the work threw.
    void sync(const Work& work);
    // True when the item was removed before it started.
    bool cancel(Token token);

    bool isCurrent() const noexcept;
    const std::string& label() const noexcept { return label_; }
    const WorkClock& clock() const noexcept { return *clock_; }

private:
    struct State;
    // Starts the queue's thread; called with the state's lock held.
    void startThread();

    const std::string label_;
    const std::shared_ptr<const WorkClock> clock_;
    const std::size_t stackBytes_;
    const std::shared_ptr<State> state_;
    // Under state_->lock, unannotated: State is not complete here to name it; startThread() sets it with the lock
    // held, and only the destructor, after the last call, reads it.
    WorkThread thread_;
};

}  // namespace orvane
