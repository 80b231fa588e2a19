#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

namespace orvane {

// The calls a user waits on that are running now, counted process-wide, so
// that work nobody waits on can stand aside while any runs.
class CoreForeground {
public:
    // Counts the calling thread's call for as long as it lives.
    class Call {
    public:
        Call() noexcept { running_.fetch_add(1, std::memory_order_relaxed); }
        ~Call() { running_.fetch_sub(1, std::memory_order_relaxed); }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
    };

    static bool busy() noexcept { return running_.load(std::memory_order_relaxed) > 0; }
    // Waits while any such call runs, looking every 2 ms: true once none
    // does, false once `cancelled` says so.
    static bool waitIdle(const std::function<bool()>& cancelled) {
        while (!cancelled()) {
            if (!busy()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

private:
    static inline std::atomic<std::size_t> running_{0};
};

}  // namespace orvane
