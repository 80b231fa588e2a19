#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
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
            // What the thread waits for, on the clock as it read it then.
            std::pair<long long, long long> latest{
                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count(),
                offset_.load()};
            auto& last = latest_[waiter.label];
            if (!known) waiters_.push_back(std::move(waiter));
            if (!known || last != latest) {
                last = latest;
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

    // Waits until the thread of this label, since the clock last moved, went
    // back to waiting for a time still ahead, so that all that was due on it
    // has run; returns that time, rounded up to a millisecond. None after the
    // generous wait, as for a thread that waits for nothing.
    std::optional<std::chrono::milliseconds> waitForIdle(const std::string& label) const {
        std::unique_lock guard(waitersLock_);
        std::optional<std::chrono::milliseconds> ahead;
        waitersChanged_.wait_for(guard, generousWait, [&] {
            const auto found = latest_.find(label);
            const long long now = offset_.load();
            if (found == latest_.end() || found->second.second != now || found->second.first <= now) return false;
            ahead = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(found->second.first));
            return true;
        });
        return ahead;
    }

private:
    std::atomic<long long> offset_{0};
    mutable std::mutex waitersLock_;
    mutable std::condition_variable waitersChanged_;
    mutable std::vector<Waiter> waiters_;
    // Each label's latest wait: (deadline, clock when it began), in nanoseconds.
    mutable std::map<std::string, std::pair<long long, long long>> latest_;
};

}  // namespace orvane::testing
