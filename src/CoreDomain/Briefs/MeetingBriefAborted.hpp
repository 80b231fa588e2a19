#pragma once

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// Thrown wherever brief work notices that its cancellation token was cancelled.
struct MeetingBriefAborted : CoreRPCFailure {
    MeetingBriefAborted() : CoreRPCFailure("The brief request was cancelled.", -32000) {}
};

}  // namespace orvane
