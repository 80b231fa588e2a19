#pragma once

#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Whether speaker analysis can run now: "ready", "models-required",
// "runtime-required" or "unsupported", with a whole user-facing sentence.
struct SpeakerAvailability {
    std::string status;
    std::string reason;

    JSValue json() const { return JSValue::obj({{"status", JSValue(status)}, {"reason", JSValue(reason)}}); }

    friend bool operator==(const SpeakerAvailability&, const SpeakerAvailability&) = default;
};

}  // namespace orvane
