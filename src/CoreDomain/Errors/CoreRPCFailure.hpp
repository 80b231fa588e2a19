#pragma once

#include <exception>
#include <string>
#include <utility>

namespace orvane {

// An error that carries its own JSON-RPC code and a message the user reads.
// The server answers it as {"code": rpcCode, "message": message} and logs
// nothing; every other error becomes the generic internal failure. Areas
// derive their own error records from it.
class CoreRPCFailure : public std::exception {
public:
    CoreRPCFailure(std::string message, int rpcCode) : message_(std::move(message)), rpcCode_(rpcCode) {}

    const std::string& message() const noexcept { return message_; }
    int rpcCode() const noexcept { return rpcCode_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    int rpcCode_;
};

}  // namespace orvane
