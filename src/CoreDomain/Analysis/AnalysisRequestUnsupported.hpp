#pragma once

#include <exception>

namespace orvane {

// The categories provider does not take this request.
struct AnalysisRequestUnsupported : std::exception {
    const char* what() const noexcept override { return "analysis request unsupported"; }
};

}  // namespace orvane
