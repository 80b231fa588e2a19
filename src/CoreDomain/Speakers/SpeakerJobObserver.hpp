#pragma once

#include <functional>
#include <optional>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// What an in-process starter of a speaker job hears of it. `proceed` runs
// under the speakers handler's lock just before the job becomes the active
// one; when it throws, no job starts.
struct SpeakerJobObserver {
    std::function<void()> handedOff;
    std::function<void(const std::optional<JSValue>& attempt)> ended;
    std::function<void()> proceed;
};

}  // namespace orvane
