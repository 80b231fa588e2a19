#pragma once

#include <mutex>

#include "CoreJS/ThreadSafety.hpp"

namespace orvane {

// Holds a Mutex (or RecursiveMutex) from construction to destruction, as
// std::unique_lock does, in a form the thread-safety analysis follows. A
// condition variable waits on native(): the wait lets the mutex go and takes
// it back before it returns, so to the analysis the lock stays held.
template <class Lockable>
class ORVANE_SCOPED_CAPABILITY MutexLock {
public:
    using Native = std::unique_lock<typename Lockable::Native>;

    explicit MutexLock(Lockable& mutex) ORVANE_ACQUIRE(mutex) : native_(mutex.native()) {}
    ~MutexLock() ORVANE_RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    // Lets the mutex go before the end of the scope, and takes it again.
    void unlock() ORVANE_RELEASE() { native_.unlock(); }
    void lock() ORVANE_ACQUIRE() { native_.lock(); }

    // The standard lock underneath, for condition variables and WorkClock.
    Native& native() { return native_; }

private:
    Native native_;
};

}  // namespace orvane
