#pragma once

#include <cstdint>

namespace orvane {

// How the Claude Code tool is signed in, as its status report tells.
enum class ClaudeAuth : std::uint8_t {
    claudeSubscription,
    apiKey,
    signedOut,
    // Anything that cannot be classified.
    unknown,
};

}  // namespace orvane
