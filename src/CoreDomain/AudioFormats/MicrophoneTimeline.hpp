#pragma once

#include <cstdint>
#include <optional>

namespace orvane {

// How many frames of silence stand in for a gap between two microphone buffers,
// always counted at 48 kHz.
namespace MicrophoneTimeline {

inline constexpr double minimumGapSeconds = 0.03;
inline constexpr std::int64_t maximumGapFrames = 720'000;

std::int64_t gapFrames(std::optional<double> previousEndHostSeconds, std::optional<double> startHostSeconds);

}  // namespace MicrophoneTimeline
}  // namespace orvane
