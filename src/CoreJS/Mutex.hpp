#pragma once

#include <mutex>

#include "CoreJS/ThreadSafety.hpp"

namespace orvane {

// A std::mutex that clang's thread-safety analysis knows as a lock, so members
// can say they are guarded by it. Taken through MutexLock.
class ORVANE_CAPABILITY("mutex") Mutex {
public:
    using Native = std::mutex;

    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ORVANE_ACQUIRE() { native_.lock(); }
    void unlock() ORVANE_RELEASE() { native_.unlock(); }

    // The standard mutex underneath, for MutexLock's condition-variable waits.
    Native& native() { return native_; }

private:
    Native native_;
};

}  // namespace orvane
