#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The failure of every analysis record store, handler and service: a whole
// sentence for the user, code -32000.
class MeetingAnalysisError : public CoreRPCFailure {
public:
    explicit MeetingAnalysisError(std::string message) : CoreRPCFailure(std::move(message), -32000) {}

    friend bool operator==(const MeetingAnalysisError& a, const MeetingAnalysisError& b) {
        return a.message() == b.message();
    }
};

}  // namespace orvane
