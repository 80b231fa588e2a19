#pragma once

#include <exception>
#include <string>

namespace orvane {

// The error of the recording area: a user-facing message and the JSON-RPC code
// it reaches the caller with (-32602 for invalid requests and data, -32000 for
// everything else).
struct RecordingError : std::exception {
  RecordingError(std::string message, int rpcCode) : message(std::move(message)), rpcCode(rpcCode) {}

  std::string message;
  int rpcCode;

  const char* what() const noexcept override { return message.c_str(); }
  friend bool operator==(const RecordingError& a, const RecordingError& b) {
    return a.message == b.message && a.rpcCode == b.rpcCode;
  }
};

}  // namespace orvane
