#pragma once

#include <exception>
#include <string>

namespace orvane {

// The error record of the recording area; the platform adapters always use -32000.
struct RecordingError : std::exception {
  RecordingError(std::string message, int rpcCode = -32000) : message(std::move(message)), rpcCode(rpcCode) {}

  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
  int rpcCode;
};

}  // namespace orvane
