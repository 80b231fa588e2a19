#pragma once

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// The original recording no longer matches what a cleanup used or recorded.
struct AudioCleanupSourceError : CoreRPCFailure {
    static constexpr int code = -32001;
    AudioCleanupSourceError() : CoreRPCFailure("The original recording could not be verified for cleanup.", code) {}
};

}  // namespace orvane
