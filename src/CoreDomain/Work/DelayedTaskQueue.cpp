/*
 * Keeps timed work in a map sorted by deadline and runs it item by item on one thread, which
 * sleeps until the earliest item is due or the map changes. Callers and the thread meet only in
 * the shared State: each change to it is made under its lock and, where the thread may be waiting
 * on it, followed by a notify. The thread owns a share of State and of the clock, so it can finish
 * after the queue object is gone.
 */
#include "CoreDomain/Work/DelayedTaskQueue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

#include <exception>
#include <thread>

namespace orvane {

struct DelayedTaskQueue::State {
    Mutex lock;
    std::condition_variable changed;
    // (deadline, sequence) orders the items; the sequence doubles as the token.
    std::map<std::pair<WorkClock::TimePoint, Token>, Work> items ORVANE_GUARDED_BY(lock);
    // Finds an item's map key from its token alone. Both maps gain and lose an entry under the
    // same hold of the lock, so a token found here is also in `items`.
    std::map<Token, WorkClock::TimePoint> deadlines ORVANE_GUARDED_BY(lock);
    Token next ORVANE_GUARDED_BY(lock) = 0;
    bool dropped ORVANE_GUARDED_BY(lock) = false;
    bool started ORVANE_GUARDED_BY(lock) = false;
    std::thread::id runner ORVANE_GUARDED_BY(lock);
};

DelayedTaskQueue::DelayedTaskQueue(std::string label, std::shared_ptr<const WorkClock> clock, std::size_t stackBytes)
    : label_(std::move(label)),
      clock_(clock ? std::move(clock) : WorkClock::system()),
      stackBytes_(stackBytes),
      state_(std::make_shared<State>()) {}

DelayedTaskQueue::~DelayedTaskQueue() {
    {
        MutexLock guard(state_->lock);
        state_->dropped = true;
        state_->items.clear();
        state_->deadlines.clear();
        state_->changed.notify_all();
    }
    if (!thread_.joinable()) return;
    if (isCurrent()) {
        // Dropped on its own thread, which from here on touches only `state` and the clock.
        thread_.detach();
    } else {
        thread_.join();
    }
}

void DelayedTaskQueue::startThread() {
    // Captures copies of the shared pointers and never `this`, because the destructor may detach
    // the thread. When at() starts it, the body blocks on the lock until at() has finished its
    // bookkeeping.
    thread_ = WorkThread::start(label_, stackBytes_, [state = state_, clock = clock_] {
        MutexLock guard(state->lock);
        state->runner = std::this_thread::get_id();
        while (!state->dropped) {
            if (state->items.empty()) {
                guard.wait(state->changed);
                continue;
            }
            const auto first = state->items.begin();
            if (clock->now() < first->first.first) {
                clock->waitUntil(state->changed, guard, first->first.first);
                // Look up the first item again after a wait: while the lock was released it may
                // have been cancelled, or an earlier one queued.
                continue;
            }
            Work work = std::move(first->second);
            // The token is read through `first`, so this erase comes before the one that
            // invalidates it. From here cancel() returns false for the item.
            state->deadlines.erase(first->first.second);
            state->items.erase(first);
            guard.unlock();
            try {
                work();
            } catch (...) {
                // An item's failure belongs to the item; the queue goes on.
            }
            // Destroys the captures while the lock is still free, since their destructors may call
            // into the queue.
            work = nullptr;
            guard.lock();
        }
    });
}

DelayedTaskQueue::Token DelayedTaskQueue::at(WorkClock::TimePoint deadline, Work work) {
    MutexLock guard(state_->lock);
    const Token token = ++state_->next;
    // The token of a discarded item is never stored, so cancelling it returns false.
    if (state_->dropped) return token;
    state_->items.emplace(std::make_pair(deadline, token), std::move(work));
    state_->deadlines.emplace(token, deadline);
    if (!state_->started) {
        // A thread that cannot start takes its item back, so nothing waits
        // for ever and the next item tries again.
        try {
            startThread();
        } catch (...) {
            state_->items.erase(std::make_pair(deadline, token));
            state_->deadlines.erase(token);
            throw;
        }
        state_->started = true;
    }
    state_->changed.notify_all();
    return token;
}

DelayedTaskQueue::Token DelayedTaskQueue::after(WorkClock::TimePoint::duration delay, Work work) {
    // With the clock at 100, a delay of -5 would give deadline 95 and overtake an item due at 98;
    // clamped to zero it gets 100 and runs after it.
    if (delay < WorkClock::TimePoint::duration::zero()) delay = WorkClock::TimePoint::duration::zero();
    return at(clock_->now() + delay, std::move(work));
}

bool DelayedTaskQueue::cancel(Token token) {
    Work removed;
    {
        MutexLock guard(state_->lock);
        const auto found = state_->deadlines.find(token);
        if (found == state_->deadlines.end()) return false;
        const auto item = state_->items.find(std::make_pair(found->second, token));
        removed = std::move(item->second);
        state_->items.erase(item);
        state_->deadlines.erase(found);
    }
    // `removed` goes out of scope outside the lock: its captures may call back.
    return true;
}

void DelayedTaskQueue::sync(const Work& work) {
    // Waiting here on the queue's own thread would block the only thread able to run the item.
    if (isCurrent()) {
        work();
        return;
    }
    Mutex doneLock;
    std::condition_variable doneChanged;
    bool done = false;
    std::exception_ptr failure;
    async([&] {
        try {
            work();
        } catch (...) {
            failure = std::current_exception();
        }
        // `failure` is written before `done` is set under the lock, so the waiter sees it
        // complete. Notifying with the lock held keeps the caller from returning and destroying
        // these locals too early.
        MutexLock guard(doneLock);
        done = true;
        doneChanged.notify_all();
    });
    MutexLock guard(doneLock);
    while (!done) guard.wait(doneChanged);
    if (failure) std::rethrow_exception(failure);
}

bool DelayedTaskQueue::isCurrent() const noexcept {
    MutexLock guard(state_->lock);
    return state_->started && state_->runner == std::this_thread::get_id();
}

}  // namespace orvane
