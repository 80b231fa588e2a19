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

    // What a feature sees whose companion a test fixture replaced, so that it
    // runs on any machine.
    static const AnalysisPlatform standIn;

    friend bool operator==(const AnalysisPlatform&, const AnalysisPlatform&) = default;
};

inline constexpr AnalysisPlatform AnalysisPlatform::standIn{true, 25, true};

}  // namespace orvane
