#pragma once

#include <exception>
#include <string>

namespace orvane {

// The user-facing failure of audio cleanup (JSON-RPC code -32000).
struct AudioCleanupError : std::exception {
  static constexpr int code = -32000;

  explicit AudioCleanupError(std::string message) : message(std::move(message)) {}

  int rpcCode() const noexcept { return code; }
  const char* what() const noexcept override { return message.c_str(); }

  std::string message;
};

}  // namespace orvane
