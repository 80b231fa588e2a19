#pragma once

#include "CoreJS/ThreadSafety.hpp"

namespace orvane {

// A standard mutex that clang's thread-safety analysis knows as a lock, so
// members can say they are guarded by it. Taken through MutexLock.
template <class Standard>
class ORVANE_CAPABILITY("mutex") BasicMutex {
public:
    using Native = Standard;

    BasicMutex() = default;
    BasicMutex(const BasicMutex&) = delete;
    BasicMutex& operator=(const BasicMutex&) = delete;

    void lock() ORVANE_ACQUIRE() { native_.lock(); }
    void unlock() ORVANE_RELEASE() { native_.unlock(); }

    // The standard mutex underneath, for MutexLock's condition-variable waits.
    Native& native() { return native_; }

private:
    Native native_;
};

}  // namespace orvane
