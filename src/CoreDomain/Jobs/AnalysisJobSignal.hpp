/*
 * A flag guarded by a mutex and a condition variable let threads block in wait() until another
 * calls fire(). The flag stays set, so a wait() begun after fire() returns at once.
 */
#pragma once

#include <condition_variable>
#include <mutex>

#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// A one-shot latch: fired once, never reset.
class AnalysisJobSignal {
public:
    void fire() {
        {
            MutexLock guard(lock_);
            fired_ = true;
        }
        condition_.notify_all();
    }
    void wait() {
        MutexLock guard(lock_);
        while (!fired_) guard.wait(condition_);
    }
    bool fired() {
        MutexLock guard(lock_);
        return fired_;
    }

private:
    Mutex lock_;
    std::condition_variable condition_;
    bool fired_ ORVANE_GUARDED_BY(lock_) = false;
};

}  // namespace orvane
