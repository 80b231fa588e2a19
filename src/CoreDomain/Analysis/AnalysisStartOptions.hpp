#pragma once

#include <optional>
#include <string>

namespace orvane {

// The options of one analysis start; only chapters read the version.
struct AnalysisStartOptions {
    std::optional<std::string> analysisVersion;

    friend bool operator==(const AnalysisStartOptions&, const AnalysisStartOptions&) = default;
};

}  // namespace orvane
