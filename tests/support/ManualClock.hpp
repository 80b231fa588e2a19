#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "support/WaitUntil.hpp"

namespace orvane::testing {

// A clock the test moves by hand. A wait on it sleeps, as one on the system
// clock does, until its condition is notified or the test moves the time, so
// that code which forgets to notify hangs here too. Every wait is recorded
// (deadline and thread label), so a test can tell that a timer was armed
// before it moves the time past it.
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
        wakeSleepers();
    }
    void advanceBy(std::chrono::nanoseconds step) {
        offset_.fetch_add(step.count());
        wakeSleepers();
    }

    void waitUntil(std::condition_variable& condition, MutexLock<Mutex>& lock, TimePoint deadline) const
        ORVANE_REQUIRES(lock) override {
        std::shared_ptr<Sleeper> sleeper;
        {
            std::lock_guard guard(state_->lock);
            Waiter waiter{std::chrono::duration_cast<std::chrono::milliseconds>(deadline.time_since_epoch()),
                          WorkThread::currentLabel()};
            bool known = false;
            for (const auto& seen : state_->waiters)
                known = known || (seen.deadline == waiter.deadline && seen.label == waiter.label);
            // What the thread waits for, on the clock as it read it then.
            Latest latest{waiter.label,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count(),
                          offset_.load()};
            auto [last, fresh] = state_->latest.try_emplace(Presence::token(state_), latest);
            if (!known) state_->waiters.push_back(std::move(waiter));
            if (fresh || !known || !last->second.same(latest)) {
                last->second = latest;
                state_->changed.notify_all();
            }
            // Read under the lock that a move of the time takes after it stores
            // the time: a move either is seen here or finds this sleeper.
            if (deadline <= now()) return;
            sleeper = std::make_shared<Sleeper>(condition, lock.mutex());
            state_->sleepers.push_back(sleeper);
        }
        // A move wakes it under `lock`, so it cannot come between the look
        // above and the wait.
        lock.wait(condition);
        // The mutex is let go while the sleeper is dropped, as a wait lets it
        // go: a move that found the sleeper takes the sleeper's lock, then
        // this mutex.
        lock.unlock();
        {
            std::lock_guard gone(sleeper->lock);
            sleeper->condition = nullptr;
        }
        {
            std::lock_guard guard(state_->lock);
            std::erase(state_->sleepers, sleeper);
        }
        lock.lock();
    }

    // Waits until some thread waited for exactly this deadline; returns its label.
    std::string waitForWaiter(std::chrono::milliseconds deadline) const {
        std::unique_lock guard(state_->lock);
        std::string label = "(none)";
        state_->changed.wait_for(guard, generousWait, [&] {
            for (const auto& waiter : state_->waiters) {
                if (waiter.deadline == deadline) {
                    label = waiter.label;
                    return true;
                }
            }
            return false;
        });
        return label;
    }

    // Waits until every live thread of this label, since the clock last moved,
    // went back to waiting for a time still ahead, so that all that was due on
    // them has run; returns the earliest such time, rounded up to a
    // millisecond. None after the generous wait, as for a label no thread
    // waits under.
    std::optional<std::chrono::milliseconds> waitForIdle(const std::string& label) const {
        std::unique_lock guard(state_->lock);
        std::optional<std::chrono::milliseconds> ahead;
        state_->changed.wait_for(guard, generousWait, [&] {
            const long long now = offset_.load();
            std::optional<long long> earliest;
            for (const auto& [token, latest] : state_->latest) {
                if (latest.label != label) continue;
                if (latest.began != now || latest.deadline <= now) return false;
                if (!earliest || latest.deadline < *earliest) earliest = latest.deadline;
            }
            if (!earliest) return false;
            ahead = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds(*earliest));
            return true;
        });
        return ahead;
    }

private:
    // A thread asleep in waitUntil: its condition and the mutex it waits
    // through, until it wakes (none then).
    struct Sleeper {
        Sleeper(std::condition_variable& condition, Mutex& mutex) : condition(&condition), mutex(&mutex) {}
        std::mutex lock;
        std::condition_variable* condition;
        Mutex* mutex;
    };

    // Wakes every thread asleep on this clock to look at the time again.
    void wakeSleepers() const {
        std::vector<std::shared_ptr<Sleeper>> sleepers;
        {
            std::lock_guard guard(state_->lock);
            sleepers = state_->sleepers;
        }
        for (const auto& sleeper : sleepers) {
            std::lock_guard awake(sleeper->lock);
            if (sleeper->condition == nullptr) continue;
            MutexLock<Mutex> hold(*sleeper->mutex);
            sleeper->condition->notify_all();
        }
    }

    // A thread's latest wait: its label, the deadline and the clock when it
    // began, in nanoseconds.
    struct Latest {
        std::string label;
        long long deadline = 0;
        long long began = 0;
        bool same(const Latest& other) const { return deadline == other.deadline && began == other.began; }
    };
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<Waiter> waiters;
        // Keyed by the waiting thread, not its label: threads that share a
        // label are each looked at.
        std::map<std::uint64_t, Latest> latest;
        std::vector<std::shared_ptr<Sleeper>> sleepers;
    };

    // The calling thread's token, and the clocks it waited on, so that a
    // thread that ends stops counting as one that might not be idle.
    class Presence {
    public:
        static std::uint64_t token(const std::shared_ptr<State>& state) {
            thread_local Presence presence;
            std::erase_if(presence.clocks_, [](const auto& known) { return known.expired(); });
            bool seen = false;
            for (const auto& known : presence.clocks_) seen = seen || known.lock() == state;
            if (!seen) presence.clocks_.push_back(state);
            return presence.token_;
        }
        Presence(const Presence&) = delete;
        Presence& operator=(const Presence&) = delete;
        ~Presence() {
            for (const auto& known : clocks_) {
                if (const auto state = known.lock()) {
                    std::lock_guard guard(state->lock);
                    state->latest.erase(token_);
                    state->changed.notify_all();
                }
            }
        }

    private:
        Presence() = default;
        static std::uint64_t next() {
            static std::atomic<std::uint64_t> count{0};
            return ++count;
        }
        std::uint64_t token_ = next();
        std::vector<std::weak_ptr<State>> clocks_;
    };

    std::atomic<long long> offset_{0};
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvane::testing
