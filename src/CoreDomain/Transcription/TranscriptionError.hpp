#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The user-facing failure of transcription, echo measurement and
// reconciliation (JSON-RPC code -32000).
struct TranscriptionError : CoreRPCFailure {
    explicit TranscriptionError(std::string message) : CoreRPCFailure(std::move(message), -32000) {}
};

}  // namespace orvane
