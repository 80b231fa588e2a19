#pragma once

#include <cstdint>

namespace orvane {

// The two signals sent to a child's process group.
struct ChildSignal {
    static constexpr std::int32_t terminate = 15;
    static constexpr std::int32_t kill = 9;
};

}  // namespace orvane
