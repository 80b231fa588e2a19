#pragma once

#include <functional>
#include <mutex>

#include "CoreJS/Mutex.hpp"

namespace orvane {

// The time of one recording's safeguards, in milliseconds: counts on across
// sleep (the wall clock moves, the monotonic one does not) and ignores a wall
// clock set back (then only monotonic progress counts).
class RecordingSafeguardClock {
public:
    using Reading = std::function<double()>;

    struct Now {
        // Epoch milliseconds on the safeguard clock.
        double nowMs;
        // The wall clock as last read.
        double wallMs;
    };

    // Defaults: the system time and CLOCK_MONOTONIC.
    explicit RecordingSafeguardClock(Reading wallNow = {}, Reading monotonicNow = {});

    Now now();
    // Moves the recording start back to `wallMs` when it is finite and lies
    // between the clock's creation and the last wall reading.
    void markRecordingStart(double wallMs);
    double recordingStartedAtMs();

    static double systemWallMs();
    static double systemMonotonicMs();

private:
    double advanceLocked() ORVANE_REQUIRES(lock_);

    const Reading wallNow_;
    const Reading monotonicNow_;
    Mutex lock_;
    double epochStartedAtMs_ ORVANE_GUARDED_BY(lock_);
    double recordingStartedAtMs_ ORVANE_GUARDED_BY(lock_);
    double wall_ ORVANE_GUARDED_BY(lock_);
    double monotonic_ ORVANE_GUARDED_BY(lock_);
    double elapsedMs_ ORVANE_GUARDED_BY(lock_) = 0;
};

}  // namespace orvane
