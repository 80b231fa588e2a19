#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreDomain/Work/WorkThread.hpp"

namespace orvane::testing {

inline constexpr std::chrono::seconds generousWait{20};

// A clock the test moves by hand. Waiters poll it in short real-time slices,
// and every wait is recorded (deadline and thread label), so a test can tell
// that a timer was armed before it moves the time past it.
class ManualClock final : public WorkClock {
public:
    struct Waiter {
        std::chrono::milliseconds deadline;
        std::string label;
    };

    TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(offset_.load())); }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch());
    }
    void advanceTo(std::chrono::milliseconds time) {
        offset_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(time).count());
    }
    void advanceBy(std::chrono::nanoseconds step) { offset_.fetch_add(step.count()); }

    void waitUntil(std::condition_variable& condition, MutexLock<Mutex>& lock, TimePoint deadline) const
        ORVANE_REQUIRES(lock) override {
        {
            std::lock_guard guard(waitersLock_);
            Waiter waiter{std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()),
                          WorkThread::currentLabel()};
            bool known = false;
            for (const auto& seen : waiters_)
                known = known || (seen.deadline == waiter.deadline && seen.label == waiter.label);
            if (!known) {
                waiters_.push_back(std::move(waiter));
                waitersChanged_.notify_all();
            }
        }
        if (deadline > now()) lock.waitFor(condition, std::chrono::milliseconds(1));
    }

    // Waits until some thread waited for exactly this deadline; returns its label.
    std::string waitForWaiter(std::chrono::milliseconds deadline) const {
        std::unique_lock guard(waitersLock_);
        std::string label = "(none)";
        waitersChanged_.wait_for(guard, generousWait, [&] {
            for (const auto& waiter : waiters_) {
                if (waiter.deadline == deadline) {
                    label = waiter.label;
                    return true;
                }
            }
            return false;
        });
        return label;
    }

private:
    std::atomic<long long> offset_{0};
    mutable std::mutex waitersLock_;
    mutable std::condition_variable waitersChanged_;
    mutable std::vector<Waiter> waiters_;
};

}  // namespace orvane::testing
