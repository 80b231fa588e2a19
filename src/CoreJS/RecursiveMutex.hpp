#pragma once

#include <mutex>

#include "CoreJS/ThreadSafety.hpp"

namespace orvane {

// A std::recursive_mutex that clang's thread-safety analysis knows as a lock.
// The analysis does not follow a thread taking it again through a call; such
// callees say ORVANE_REQUIRES or nothing rather than ORVANE_EXCLUDES.
class ORVANE_CAPABILITY("mutex") RecursiveMutex {
public:
    using Native = std::recursive_mutex;

    RecursiveMutex() = default;
    RecursiveMutex(const RecursiveMutex&) = delete;
    RecursiveMutex& operator=(const RecursiveMutex&) = delete;

    void lock() ORVANE_ACQUIRE() { native_.lock(); }
    void unlock() ORVANE_RELEASE() { native_.unlock(); }

    Native& native() { return native_; }

private:
    Native native_;
};

}  // namespace orvane
