#pragma once

#include <functional>
#include <utility>

#include "CoreDomain/UI/RecordingWindowPreparations.hpp"
#include "CoreJS/JSValue.hpp"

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

    // --- the recording family's state ---
    // Language preparations in flight, one per locale; they guard themselves.
    RecordingWindowPreparations prepares{now};

    // Every revision the renderer sees is the session's plus `base`, so a
    // restarted core never shows the renderer an older revision.
    // A state reply: its "revision" shifted in place, or appended last when
    // missing; anything but an object unchanged.
    JSValue state(const JSValue& value) const;
    // An update notification: its own "revision" and that of its "state"
    // object, when it has one.
    JSValue update(const JSValue& value) const;
};

}  // namespace orvane
