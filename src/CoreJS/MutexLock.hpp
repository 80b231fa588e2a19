#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "CoreJS/ThreadSafety.hpp"

namespace orvane {

// Holds a Mutex (or RecursiveMutex) from construction to destruction, as
// std::unique_lock does, in a form the thread-safety analysis follows.
// Condition variables wait through it: a wait lets the mutex go and takes it
// back before it returns, so to the analysis the lock stays held. A wait may
// end without a notification, so the caller loops on its own condition,
// which it reads in its own body where the analysis checks each read:
//
//     while (!ready_) guard.wait(changed_);
//
// and, for a bounded wait, looks once more when the deadline passed:
//
//     while (!ready_)
//         if (guard.waitUntil(changed_, deadline) == std::cv_status::timeout) return ready_;
//     return true;
//
// A function handed the lock (a clock's wait) says ORVANE_REQUIRES(lock) of
// it, which the lock's own capability allows.
template <class Lockable>
class ORVANE_CAPABILITY("lock") ORVANE_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Lockable& mutex) ORVANE_ACQUIRE(mutex) : mutex_(mutex), native_(mutex.native()) {
        mutex_.taken();
    }
    ~MutexLock() ORVANE_RELEASE() {
        if (native_.owns_lock()) mutex_.released();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Lets the mutex go before the end of the scope, and takes it again.
    void unlock() ORVANE_RELEASE() {
        mutex_.released();
        native_.unlock();
    }
    void lock() ORVANE_ACQUIRE() {
        native_.lock();
        mutex_.taken();
    }

    // The mutex it holds: for a clock's wait, whose waker takes it to notify,
    // so that no notification falls between a look and the wait after it.
    Lockable& mutex() const noexcept { return mutex_; }

    // Until notified.
    template <class Condition>
    void wait(Condition& condition) ORVANE_REQUIRES(this) {
        const Waiting waiting(mutex_);
        condition.wait(native_);
    }

    // Until notified or `deadline`; timeout once the deadline has passed.
    template <class Condition, class Clock, class Duration>
    std::cv_status waitUntil(Condition& condition, const std::chrono::time_point<Clock, Duration>& deadline)
        ORVANE_REQUIRES(this) {
        const Waiting waiting(mutex_);
        return condition.wait_until(native_, deadline);
    }

    // Until notified or `bound` from now has gone by. A bound that several
    // waits share is a deadline, taken once (deadlineAfter) and handed to
    // waitUntil: a fresh bound per wait would move it at each wakeup. A
    // deadline taken elsewhere goes to waitUntil as it is; turned back into a
    // bound, any rounding down would end the wait before it.
    template <class Condition, class Rep, class Period>
    std::cv_status waitFor(Condition& condition, const std::chrono::duration<Rep, Period>& bound)
        ORVANE_REQUIRES(this) {
        return waitUntil(condition, deadlineAfter(bound));
    }

    // When a wait of `bound` that starts now ends, rounded up to the clock's
    // tick so that the wait lasts its whole bound.
    template <class Rep, class Period>
    static std::chrono::steady_clock::time_point deadlineAfter(const std::chrono::duration<Rep, Period>& bound) {
        return std::chrono::steady_clock::now() + std::chrono::ceil<std::chrono::steady_clock::duration>(bound);
    }

private:
    // A wait lets the mutex go and takes it back, also when it throws, so the
    // mutex knows it is not held meanwhile.
    struct Waiting {
        explicit Waiting(Lockable& mutex) : mutex(mutex) { mutex.released(); }
        ~Waiting() { mutex.taken(); }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        Lockable& mutex;
    };

    Lockable& mutex_;
    // The standard lock underneath: no one else reaches it, so it is never let
    // go or moved out where the analysis cannot see.
    std::unique_lock<typename Lockable::Native> native_;
};

}  // namespace orvane
