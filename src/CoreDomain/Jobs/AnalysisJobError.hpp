#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The failure of the job records, the job store and the analysis preferences:
// a sentence for the user, always with the code -32000.
struct AnalysisJobError : CoreRPCFailure {
    explicit AnalysisJobError(std::string message, int rpcCode = -32000)
        : CoreRPCFailure(std::move(message), rpcCode) {}

    friend bool operator==(const AnalysisJobError& a, const AnalysisJobError& b) {
        return a.message() == b.message() && a.rpcCode() == b.rpcCode();
    }
};

}  // namespace orvane
