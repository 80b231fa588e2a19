#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// A flag that trips once. Waiters wake as soon as it trips, so a timer thread
// can sleep on it and end at once when cancelled.
class Latch {
public:
    // True only for the call that tripped it.
    bool trip() {
        {
            MutexLock guard(lock_);
            if (tripped_) return false;
            tripped_ = true;
        }
        condition_.notify_all();
        return true;
    }

    bool tripped() const {
        MutexLock guard(lock_);
        return tripped_;
    }

    // Waits on the steady clock; true when tripped.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        MutexLock guard(lock_);
        while (!tripped_)
            if (guard.waitUntil(condition_, deadline) == std::cv_status::timeout) break;
        return tripped_;
    }

private:
    mutable Mutex lock_;
    std::condition_variable condition_;
    bool tripped_ ORVANE_GUARDED_BY(lock_) = false;
};

}  // namespace orvane
