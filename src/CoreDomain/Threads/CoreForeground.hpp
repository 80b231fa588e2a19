#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace orvane {

// The calls a user waits on that are running now, counted process-wide, so
// that work nobody waits on can stand aside while any runs.
class CoreForeground {
public:
    // Counts the calling thread's call for as long as it lives.
    class Call {
    public:
        Call() noexcept : outer_(current_) {
            running_.fetch_add(1, std::memory_order_relaxed);
            current_ = this;
        }
        ~Call() {
            // Cleared before the count drops, so that one seen still running
            // is among those counted.
            if (running_call_) running_call_->store(false);
            current_ = outer_;
            running_.fetch_sub(1);
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        friend class CoreForeground;
        Call* const outer_;
        std::shared_ptr<std::atomic<bool>> running_call_;
    };

    // Whether the call counted on this thread still runs, for work it starts
    // that need not stand aside for it; none outside such a call. Throws
    // std::bad_alloc.
    static std::shared_ptr<const std::atomic<bool>> current() {
        if (current_ == nullptr) return nullptr;
        if (!current_->running_call_) current_->running_call_ = std::make_shared<std::atomic<bool>>(true);
        return current_->running_call_;
    }

    // Whether any such call runs, `besides` (one of current()'s) aside.
    static bool busy(const std::atomic<bool>* besides = nullptr) noexcept {
        const std::size_t running = running_.load();
        return running > (besides != nullptr && besides->load() ? 1U : 0U);
    }
    // Waits while any such call runs, `besides` aside, looking every 2 ms:
    // true once none does, false once `cancelled` says so.
    static bool waitIdle(const std::function<bool()>& cancelled, const std::atomic<bool>* besides = nullptr) {
        while (!cancelled()) {
            if (!busy(besides)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

private:
    static inline std::atomic<std::size_t> running_{0};
    static inline thread_local Call* current_ = nullptr;
};

}  // namespace orvane
