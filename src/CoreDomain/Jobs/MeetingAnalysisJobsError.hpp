#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The failure of the analysis job runtime: a sentence for the user, code -32000.
struct MeetingAnalysisJobsError : CoreRPCFailure {
    explicit MeetingAnalysisJobsError(std::string message) : CoreRPCFailure(std::move(message), -32000) {}

    friend bool operator==(const MeetingAnalysisJobsError& a, const MeetingAnalysisJobsError& b) {
        return a.message() == b.message();
    }
};

}  // namespace orvane
