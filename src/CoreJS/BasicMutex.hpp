#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <thread>

#include "CoreJS/ThreadSafety.hpp"

namespace orvane {

template <class Lockable>
class MutexLock;

// A standard mutex that clang's thread-safety analysis knows as a lock, so
// members can say they are guarded by it. Taken through MutexLock, which
// alone reaches the standard mutex underneath, so every wait on a condition
// variable goes through it too.
template <class Standard>
class ORVANE_CAPABILITY("mutex") BasicMutex {
public:
    using Native = Standard;

    BasicMutex() = default;
    BasicMutex(const BasicMutex&) = delete;
    BasicMutex& operator=(const BasicMutex&) = delete;

    void lock() ORVANE_ACQUIRE() {
        native_.lock();
        taken();
    }
    void unlock() ORVANE_RELEASE() {
        released();
        native_.unlock();
    }

    // Says that this mutex is held for the code that follows where the
    // analysis cannot see it taken: in a callback that runs under it (a
    // comparison handed to a container, a function called through a pointer).
    // From here on the analysis checks the body as if it held the lock, so the
    // call aborts unless the calling thread holds it: a caller that does not
    // would read what the lock guards unguarded.
    void assertHeld() const ORVANE_ASSERT_CAPABILITY(this) {
        if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) std::abort();
    }

private:
    template <class Lockable>
    friend class MutexLock;

    // The standard mutex underneath, for MutexLock alone.
    Native& native() { return native_; }
    // Right after each take of the standard mutex and right before each
    // release, by this class and MutexLock, also around a condition's wait.
    void taken() {
        if (depth_++ == 0) owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    void released() {
        if (--depth_ == 0) owner_.store(std::thread::id(), std::memory_order_relaxed);
    }

    Native native_;
    // The thread that holds it; only that thread reads its own id here, and it
    // stored it itself, so a relaxed order suffices.
    std::atomic<std::thread::id> owner_{};
    // Under native_, unannotated: only the thread that holds it counts its takes.
    std::size_t depth_ = 0;
};

}  // namespace orvane
