#pragma once

#include <string>
#include <utility>

#include "CoreDomain/CoreRPCFailure.hpp"

namespace orvane {

// The error of the recording area: a user-facing message and the JSON-RPC code
// it reaches the caller with (-32602 for invalid requests and data, -32000 for
// everything else). The fields mirror the failure's own message and code.
struct RecordingError : CoreRPCFailure {
  RecordingError(std::string message, int rpcCode)
      : CoreRPCFailure(message, rpcCode), message(std::move(message)), rpcCode(rpcCode) {}

  // A request whose parameters are invalid (-32602).
  static RecordingError invalid(std::string message) { return RecordingError(std::move(message), -32602); }

  std::string message;
  int rpcCode;

  friend bool operator==(const RecordingError& a, const RecordingError& b) {
    return a.message == b.message && a.rpcCode == b.rpcCode;
  }
};

}  // namespace orvane
