#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "CoreDomain/Log/CoreBoundaryLog.hpp"

namespace orvane {

// Gives back what a scope took (a lease, a slot, a lock file) once, on every
// exit, unless dismissed first. release() gives it back now and lets a failure
// reach the caller, as a success path reports it; the destructor's run is on a
// path already leaving with its own outcome, so a failure there is logged as
// `event` with `activity` (fixed texts) and swallowed.
template <typename Release>
class CoreReleaseGuard {
public:
    CoreReleaseGuard(std::string_view event, std::string_view activity,
                     Release release) noexcept(std::is_nothrow_move_constructible_v<Release>)
        : event_(event), activity_(activity), release_(std::move(release)) {}
    ~CoreReleaseGuard() {
        if (!std::exchange(armed_, false)) return;
        try {
            release_();
        } catch (...) {
            CoreBoundaryLog::caught(event_, activity_);
        }
    }
    CoreReleaseGuard(const CoreReleaseGuard&) = delete;
    CoreReleaseGuard& operator=(const CoreReleaseGuard&) = delete;

    // Runs the release now, once; it is not run again even when it throws.
    void release() {
        if (std::exchange(armed_, false)) release_();
    }
    // What was taken is kept (or was handed on): nothing runs at the end.
    void dismiss() noexcept { armed_ = false; }
    bool armed() const noexcept { return armed_; }

private:
    std::string_view event_;
    std::string_view activity_;
    Release release_;
    bool armed_ = true;
};

}  // namespace orvane
