#include "CoreDomain/Recording/RecordingSafeguardClock.hpp"
#include "CoreJS/MutexLock.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <utility>

namespace orvane {

namespace safeguard_clock_detail {

double milliseconds(clockid_t clock) {
    timespec time{};
    clock_gettime(clock, &time);
    return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_nsec) / 1e6;
}

}  // namespace safeguard_clock_detail

double RecordingSafeguardClock::systemWallMs() { return safeguard_clock_detail::milliseconds(CLOCK_REALTIME); }

double RecordingSafeguardClock::systemMonotonicMs() { return safeguard_clock_detail::milliseconds(CLOCK_MONOTONIC); }

RecordingSafeguardClock::RecordingSafeguardClock(Reading wallNow, Reading monotonicNow)
    : wallNow_(wallNow ? std::move(wallNow) : Reading(systemWallMs)),
      monotonicNow_(monotonicNow ? std::move(monotonicNow) : Reading(systemMonotonicMs)) {
    wall_ = wallNow_();
    monotonic_ = monotonicNow_();
    epochStartedAtMs_ = wall_;
    recordingStartedAtMs_ = wall_;
}

double RecordingSafeguardClock::advanceLocked() {
    double wall = wallNow_();
    double monotonic = monotonicNow_();
    double wallStep = wall - wall_;
    double monotonicStep = monotonic - monotonic_;
    // A NaN step (a broken reading) counts as no progress.
    double step = wallStep >= 0 ? std::max(wallStep, monotonicStep) : std::max(monotonicStep, 0.0);
    if (std::isfinite(step) && step > 0) elapsedMs_ += step;
    wall_ = wall;
    monotonic_ = monotonic;
    return epochStartedAtMs_ + elapsedMs_;
}

RecordingSafeguardClock::Now RecordingSafeguardClock::now() {
    MutexLock guard(lock_);
    double now = advanceLocked();
    return {now, wall_};
}

void RecordingSafeguardClock::markRecordingStart(double wallMs) {
    MutexLock guard(lock_);
    double now = advanceLocked();
    if (std::isfinite(wallMs) && wallMs >= epochStartedAtMs_ && wallMs <= wall_)
        recordingStartedAtMs_ = std::min(wallMs, now);
}

double RecordingSafeguardClock::recordingStartedAtMs() {
    MutexLock guard(lock_);
    return recordingStartedAtMs_;
}

}  // namespace orvane
