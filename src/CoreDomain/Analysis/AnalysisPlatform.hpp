#pragma once

#include <optional>

namespace orvane {

// The platform facts of the running process that decide which on-device
// features and AI connections may run here.
struct AnalysisPlatform {
    bool isMacOS = false;
    // The Darwin kernel's major version; none off macOS.
    std::optional<int> darwinMajor;
    bool isArm64 = false;

    friend bool operator==(const AnalysisPlatform&, const AnalysisPlatform&) = default;
};

}  // namespace orvane
