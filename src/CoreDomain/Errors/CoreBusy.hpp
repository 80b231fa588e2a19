#pragma once

#include "CoreDomain/Errors/CoreRPCFailure.hpp"

namespace orvane {

// A call refused for load: more calls wait than the core keeps. The same
// sentence whichever area refused it, and never the generic internal failure.
struct CoreBusy : CoreRPCFailure {
    static constexpr const char* text = "Orvane core is busy. Try again in a moment.";
    static constexpr int code = -32000;

    CoreBusy() : CoreRPCFailure(text, code) {}
};

}  // namespace orvane
