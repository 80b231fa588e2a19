#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The error of the recording area: a user-facing message and the JSON-RPC code
// it reaches the caller with (-32602 for invalid requests and data, -32000 for
// everything else). Both live in CoreRPCFailure alone, which the server reads.
struct RecordingError : CoreRPCFailure {
    RecordingError(std::string message, int rpcCode) : CoreRPCFailure(std::move(message), rpcCode) {}

    // A request whose parameters are invalid (-32602).
    static RecordingError invalid(std::string message) { return RecordingError(std::move(message), -32602); }

    friend bool operator==(const RecordingError& a, const RecordingError& b) {
        return a.message() == b.message() && a.rpcCode() == b.rpcCode();
    }
};

}  // namespace orvane
