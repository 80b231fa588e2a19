#pragma once

#include <exception>

namespace orvane {

// The attempt was aborted (cancelled or timed out) while the provider worked.
struct AnalysisAborted : std::exception {
    const char* what() const noexcept override { return "analysis aborted"; }
};

}  // namespace orvane
