/*
 * Turns the pause between two host-clock times into a count of 48 kHz silence frames, or 0 when a
 * time is missing or the pause is too short.
 */
#include "CoreDomain/AudioFormats/MicrophoneTimeline.hpp"

#include <algorithm>
#include <cmath>

namespace orvane {

std::int64_t MicrophoneTimeline::gapFrames(std::optional<double> previousEndHostSeconds,
                                           std::optional<double> startHostSeconds) {
    if (!previousEndHostSeconds || !startHostSeconds) return 0;
    const double gap = *startHostSeconds - *previousEndHostSeconds;
    if (!(gap > minimumGapSeconds)) return 0;  // also a gap that is not a number
    // A 0.05 s gap gives 2400 frames; comparing as double below keeps an infinite gap away from
    // the integer cast.
    const double frames = std::round(gap * 48'000);
    return frames >= static_cast<double>(maximumGapFrames) ? maximumGapFrames : static_cast<std::int64_t>(frames);
}

}  // namespace orvane
