/*
 * Checks how many 48 kHz frames stand for the gap between a previous end and a new start, both in
 * seconds and both optional.
 */
#include "CoreDomain/AudioFormats/MicrophoneTimeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace orvane {
namespace {

TEST(MicrophoneTimeline, GapFrames) {
    struct Case {
        std::optional<double> previousEnd;
        std::optional<double> start;
        std::int64_t frames;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // A gap of up to 30 ms counts as none, while 0.031 s gives 0.031 * 48000 = 1488. The result is
    // capped at 720,000 frames, or 15 seconds, even for infinity, and NaN gives 0.
    const std::vector<Case> cases = {
        {std::nullopt, 10.0, 0}, {10.0, std::nullopt, 0}, {std::nullopt, std::nullopt, 0},
        {10.0, 10.03, 0},        {10.0, 9.0, 0},          {0.0, 0.03, 0},
        {10.0, 10.031, 1488},    {0.0, 0.031, 1488},      {0.0, 1.0, 48000},
        {0.0, 0.0500104, 2400},  // 2400.4992 rounds down
        {0.0, 0.0500105, 2401},  // 2400.504 rounds up
        {0.0, 14.9999, 719'995}, {0.0, 15.0, 720'000},    {0.0, 3600.0, 720'000},
        {0.0, inf, 720'000},     {0.0, nan, 0},           {nan, 1.0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MicrophoneTimeline::gapFrames(c.previousEnd, c.start), c.frames)
            << c.previousEnd.value_or(-1) << " " << c.start.value_or(-1);
    }
}

}  // namespace
}  // namespace orvane
