#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The calendar domain's error: a user-facing message and the JSON-RPC code it
// reaches the caller with (-32000 for calendar failures, -32602 for params
// that do not validate). Core-to-shell requests fail with it too.
struct CalendarError : CoreRPCFailure {
    CalendarError(std::string message, int rpcCode) : CoreRPCFailure(std::move(message), rpcCode) {}

    friend bool operator==(const CalendarError& a, const CalendarError& b) {
        return a.message() == b.message() && a.rpcCode() == b.rpcCode();
    }
};

}  // namespace orvane
