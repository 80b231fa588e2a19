#pragma once

#include <mutex>

#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// The shell's context for reminders. Until the shell first reports it, the
// session counts as locked and busy, so nothing is shown.
class CalendarSession final {
public:
    bool sessionLocked() const {
        MutexLock guard(lock_);
        return locked_;
    }
    bool recordingIdle() const {
        MutexLock guard(lock_);
        return idle_;
    }
    void set(bool sessionLocked, bool recordingIdle) {
        MutexLock guard(lock_);
        locked_ = sessionLocked;
        idle_ = recordingIdle;
    }

private:
    mutable Mutex lock_;
    bool locked_ ORVANE_GUARDED_BY(lock_) = true;
    bool idle_ ORVANE_GUARDED_BY(lock_) = false;
};

}  // namespace orvane
