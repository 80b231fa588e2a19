#include "CoreDomain/Generation/ChildLoop.hpp"
#include "CoreJS/MutexLock.hpp"

#include <cmath>

namespace orvane {

ChildLoop::ChildLoop(std::string label, std::shared_ptr<const WorkClock> clock)
    : timers_(std::make_shared<Timers>()), queue_(std::move(label), std::move(clock)) {}

std::chrono::milliseconds ChildLoop::delay(double seconds) noexcept {
    if (!(seconds > 0)) return std::chrono::milliseconds(0);
    // Beyond a year is as good as never for a child run, and stays in range.
    const double milliseconds = std::min(seconds * 1000.0, 365.0 * 24 * 3600 * 1000);
    return std::chrono::milliseconds(std::llround(milliseconds));
}

std::int64_t ChildLoop::after(double seconds, Work work) {
    std::int64_t token = 0;
    {
        MutexLock guard(timers_->lock);
        token = ++timers_->generation;
        timers_->pending.emplace(token, Pending{std::move(work), 0});
    }
    // The step holds the timers weakly: once the loop is gone nothing runs.
    const auto item = queue_.after(delay(seconds), [weak = std::weak_ptr<Timers>(timers_), token] {
        const auto timers = weak.lock();
        if (!timers) return;
        Work work;
        {
            MutexLock guard(timers->lock);
            const auto found = timers->pending.find(token);
            if (found == timers->pending.end()) return;
            work = std::move(found->second.work);
            timers->pending.erase(found);
        }
        work();
    });
    MutexLock guard(timers_->lock);
    if (const auto found = timers_->pending.find(token); found != timers_->pending.end()) found->second.item = item;
    return token;
}

bool ChildLoop::remove(std::int64_t token) {
    Pending removed;
    {
        MutexLock guard(timers_->lock);
        const auto found = timers_->pending.find(token);
        if (found == timers_->pending.end()) return false;
        removed = std::move(found->second);
        timers_->pending.erase(found);
    }
    // The queue's item would find nothing; dropping it lets the thread end.
    if (removed.item != 0) queue_.cancel(removed.item);
    return true;
}

void ChildLoop::async(Work work) { queue_.async(std::move(work)); }

void ChildLoop::sync(const Work& work) { queue_.sync(work); }

}  // namespace orvane
