#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The refusal of brief jobs, their store, queue and preferences.
struct BriefJobsError : CoreRPCFailure {
    explicit BriefJobsError(std::string message) : CoreRPCFailure(std::move(message), -32000) {}

    friend bool operator==(const BriefJobsError& a, const BriefJobsError& b) { return a.message() == b.message(); }
};

}  // namespace orvane
