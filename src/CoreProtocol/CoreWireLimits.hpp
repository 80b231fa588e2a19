#pragma once

#include <cstdint>

namespace orvane {

// Size limits of the wire protocol.
struct CoreWireLimits {
    // Largest request or output frame, without its newline.
    static constexpr std::int64_t maximumFrameBytes = 4'194'304;
    // Largest decoded chunk of "core.transfer.append" and "core.transfer.read".
    static constexpr std::int64_t bytesMaximumByteLength = 2'097'152;
    // Largest single transfer, and largest ordered result moved into one.
    static constexpr std::int64_t transferMaximumByteLength = 67'108'864;
    // Most bytes all transfers may hold together.
    static constexpr std::int64_t transferMaximumHeldBytes = 134'217'728;

    CoreWireLimits() = delete;
};

}  // namespace orvane
