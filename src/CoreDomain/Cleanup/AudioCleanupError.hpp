#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The user-facing failure of audio cleanup (JSON-RPC code -32000).
struct AudioCleanupError : CoreRPCFailure {
    explicit AudioCleanupError(std::string message) : CoreRPCFailure(std::move(message), -32000) {}
};

}  // namespace orvane
