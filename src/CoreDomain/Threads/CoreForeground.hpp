#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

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
            dropped();
        }
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        friend class CoreForeground;
        Call* const outer_;
        std::shared_ptr<std::atomic<bool>> running_call_;
    };

    // Takes the calling thread's call out of the count while it lives: for
    // a part that only waits, on a person or on another server, and takes
    // nothing a user would miss from the processor or the disk.
    class Aside {
    public:
        Aside() noexcept : call_(current_) {
            if (call_ == nullptr) return;
            // Work this part starts would otherwise be taken for the call's own.
            current_ = nullptr;
            if (call_->running_call_) call_->running_call_->store(false);
            dropped();
        }
        ~Aside() {
            if (call_ == nullptr) return;
            running_.fetch_add(1);
            if (call_->running_call_) call_->running_call_->store(true);
            current_ = call_;
        }
        Aside(const Aside&) = delete;
        Aside& operator=(const Aside&) = delete;

    private:
        Call* const call_;
    };

    // How long standing aside may last, on a clock of the waiter's owner.
    class Bound {
    public:
        virtual ~Bound() = default;
        // Whether it has come.
        virtual bool passed() const = 0;
        // Waits through `lock` on `changed` until it is rung or the bound
        // comes; may return early.
        virtual void wait(std::condition_variable& changed, MutexLock<Mutex>& lock) const ORVANE_REQUIRES(lock) = 0;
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
    // Waits while any such call runs, `besides` aside, and `bound` has not
    // come: true once none does or it has, false once `cancelled` says so.
    // Woken as the count falls and by ring(), never on a timer of its own.
    static bool waitIdle(const std::function<bool()>& cancelled, const std::atomic<bool>* besides = nullptr,
                         const Bound* bound = nullptr) {
        for (;;) {
            std::uint64_t seen = 0;
            {
                MutexLock hold(lock_);
                seen = rings_;
            }
            // Looked at outside the lock: `cancelled` takes locks of its own.
            if (cancelled()) return false;
            if (!busy(besides)) return true;
            if (bound != nullptr && bound->passed()) return true;
            MutexLock hold(lock_);
            // Whatever changed since the look above rang already.
            if (rings_ != seen) continue;
            if (bound != nullptr)
                bound->wait(changed_, hold);
            else
                hold.wait(changed_);
        }
    }
    // Wakes every waitIdle to look again: for an owner that has just made its
    // `cancelled` true. Never throws.
    static void ring() noexcept {
        {
            MutexLock hold(lock_);
            ++rings_;
        }
        changed_.notify_all();
    }

private:
    // After the count dropped; rung only where a waiter may now go on.
    static void dropped() noexcept {
        if (running_.fetch_sub(1) <= 2) ring();
    }

    static inline std::atomic<std::size_t> running_{0};
    static inline thread_local Call* current_ = nullptr;
    static inline Mutex lock_;
    static inline std::condition_variable changed_;
    static inline std::uint64_t rings_ ORVANE_GUARDED_BY(lock_) = 0;
};

}  // namespace orvane
