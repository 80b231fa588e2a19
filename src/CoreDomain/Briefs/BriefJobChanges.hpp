#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// Counts the job file's writes by this process that may end a wait, so that
// a waiter for a job looks at the file again as soon as this process ended a
// job instead of at its next poll. A waiter takes `count()` before it reads
// the file and then waits for a later count: a write that lands between its
// read and its wait is never missed. Nothing is kept per waiter.
class BriefJobChanges {
public:
    std::uint64_t count() {
        MutexLock guard(lock_);
        return count_;
    }

    // A write ended (or a waiter must look again, as when the queue closes).
    void ring() {
        {
            MutexLock guard(lock_);
            ++count_;
        }
        changed_.notify_all();
    }

    // Until the count passes `seen` or `seconds` go by; true on a change.
    bool waitPast(std::uint64_t seen, double seconds) {
        // A day is far beyond any poll, and keeps the deadline representable.
        const double bounded = seconds > 0 ? std::min(seconds, 86'400.0) : 0.0;
        const auto deadline =
            std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(bounded));
        MutexLock guard(lock_);
        while (count_ == seen)
            if (guard.waitUntil(changed_, deadline) == std::cv_status::timeout) return count_ != seen;
        return true;
    }

private:
    Mutex lock_;
    std::condition_variable changed_;
    std::uint64_t count_ ORVANE_GUARDED_BY(lock_) = 0;
};

}  // namespace orvane
