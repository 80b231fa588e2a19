#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// A job that could not be prepared; `transient` says a later try may succeed.
struct BriefJobPreparationError : CoreRPCFailure {
    BriefJobPreparationError(std::string code, std::string message, bool transient)
        : CoreRPCFailure(std::move(message), -32000), code(std::move(code)), transient(transient) {}

    std::string code;
    bool transient;

    friend bool operator==(const BriefJobPreparationError& a, const BriefJobPreparationError& b) {
        return a.code == b.code && a.message() == b.message() && a.transient == b.transient;
    }
};

}  // namespace orvane
