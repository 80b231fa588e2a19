#pragma once

#include <cstdint>
#include <optional>

namespace orvane {

// How a companion process ended.
struct HelperExit {
    // The exit status when it exited by itself; nothing when a signal ended it.
    std::optional<std::int32_t> status;
    // A line broke the line limit, or the output ended in a non-blank fragment.
    bool malformedOutput = false;

    friend bool operator==(const HelperExit&, const HelperExit&) = default;
};

}  // namespace orvane
