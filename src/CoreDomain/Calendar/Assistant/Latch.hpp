#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvane {

// A flag that trips once. Waiters wake as soon as it trips, so a timer thread
// can sleep on it and end at once when cancelled.
class Latch {
public:
    // True only for the call that tripped it.
    bool trip() {
        {
            std::lock_guard guard(lock_);
            if (tripped_) return false;
            tripped_ = true;
        }
        condition_.notify_all();
        return true;
    }

    bool tripped() const {
        std::lock_guard guard(lock_);
        return tripped_;
    }

    // Waits on the steady clock; true when tripped.
    bool waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock guard(lock_);
        condition_.wait_until(guard, deadline, [this] { return tripped_; });
        return tripped_;
    }

private:
    mutable std::mutex lock_;
    std::condition_variable condition_;
    bool tripped_ = false;
};

}  // namespace orvane
