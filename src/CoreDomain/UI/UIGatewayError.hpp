#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The error the renderer's gateway and the assistant window answer with:
// -32000 for a sentence the user reads, -32602 for "Invalid params.".
struct UIGatewayError : CoreRPCFailure {
    static constexpr int userCode = -32000;
    static constexpr int invalidParamsCode = -32602;

    UIGatewayError(std::string message, int rpcCode = userCode) : CoreRPCFailure(std::move(message), rpcCode) {}

    friend bool operator==(const UIGatewayError& a, const UIGatewayError& b) {
        return a.message() == b.message() && a.rpcCode() == b.rpcCode();
    }
};

}  // namespace orvane
