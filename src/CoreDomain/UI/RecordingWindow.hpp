#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace orvane {

// The recording window's state, shared by the recording methods. The gateway
// builds it with its clock: `base` (the clock's reading when the gateway was
// made, added to every session revision the renderer sees) and `now`. What
// the recording family keeps between calls (its preparations and progress)
// is added below the clock part by that family.
class RecordingWindow {
public:
    using Now = std::function<double()>;

    RecordingWindow(double base, Now now) : base(base), now(std::move(now)) {}
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    // --- the clock part, set by the gateway ---
    const double base;
    const Now now;
    // Guards what the recording family keeps here.
    std::mutex lock;

    // --- the recording family's state ---
};

}  // namespace orvane
