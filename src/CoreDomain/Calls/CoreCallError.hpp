#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The in-process call layer's own failure, answered as any core failure with
// its message and code: a call of a method nothing serves.
struct CoreCallError : CoreRPCFailure {
    CoreCallError(std::string message, int rpcCode) : CoreRPCFailure(std::move(message), rpcCode) {}

    // "The core has no method <method>." (-32000).
    static CoreCallError noMethod(std::string_view method);
};

}  // namespace orvane
