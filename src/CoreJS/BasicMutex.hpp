#pragma once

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

    void lock() ORVANE_ACQUIRE() { native_.lock(); }
    void unlock() ORVANE_RELEASE() { native_.unlock(); }

    // Says that this mutex is held for the code that follows where the
    // analysis cannot see it taken: in a callback that runs under it (a
    // comparison handed to a container, a function called through a pointer),
    // or in a helper thread whose starter holds it until it has joined the
    // helper. From here on the analysis checks the body as if it held the
    // lock. Nothing is checked while running: the comment beside each call
    // says why it holds.
    void assertHeld() const ORVANE_ASSERT_CAPABILITY(this) {}

private:
    template <class Lockable>
    friend class MutexLock;

    // The standard mutex underneath, for MutexLock alone.
    Native& native() { return native_; }

    Native native_;
};

}  // namespace orvane
