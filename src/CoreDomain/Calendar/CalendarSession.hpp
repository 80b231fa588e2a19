#pragma once

#include <mutex>

namespace orvane {

// The shell's context for reminders. Until the shell first reports it, the
// session counts as locked and busy, so nothing is shown.
class CalendarSession final {
public:
    bool sessionLocked() const {
        std::lock_guard guard(lock_);
        return locked_;
    }
    bool recordingIdle() const {
        std::lock_guard guard(lock_);
        return idle_;
    }
    void set(bool sessionLocked, bool recordingIdle) {
        std::lock_guard guard(lock_);
        locked_ = sessionLocked;
        idle_ = recordingIdle;
    }

private:
    mutable std::mutex lock_;
    bool locked_ = true;
    bool idle_ = false;
};

}  // namespace orvane
