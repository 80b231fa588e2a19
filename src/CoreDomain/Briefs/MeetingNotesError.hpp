#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// A refusal of the saved meeting notes and of brief requests, shown to the user as it is.
struct MeetingNotesError : CoreRPCFailure {
    explicit MeetingNotesError(std::string message) : CoreRPCFailure(std::move(message), -32000) {}

    friend bool operator==(const MeetingNotesError& a, const MeetingNotesError& b) {
        return a.message() == b.message();
    }
};

}  // namespace orvane
