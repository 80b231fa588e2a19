#pragma once

#include <string>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The failure of the speaker store, service and jobs: whole sentences for the
// user, code -32000. `unavailable` marks a refusal because speaker analysis
// cannot run here; a failure made from a message alone never has it.
class MeetingSpeakersError : public CoreRPCFailure {
public:
    explicit MeetingSpeakersError(std::string message, bool unavailable = false)
        : CoreRPCFailure(std::move(message), -32000), unavailable_(unavailable) {}

    bool unavailable() const noexcept { return unavailable_; }

    friend bool operator==(const MeetingSpeakersError& a, const MeetingSpeakersError& b) {
        return a.message() == b.message() && a.unavailable_ == b.unavailable_;
    }

private:
    bool unavailable_;
};

}  // namespace orvane
