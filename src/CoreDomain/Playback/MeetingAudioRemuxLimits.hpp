#pragma once

#include <cstdint>

namespace orvane {

// The bounds of one seekable-copy cache and of each copy it builds.
struct MeetingAudioRemuxLimits {
    std::int64_t maximumInputBytes = 268'435'456;
    std::int64_t maximumCacheBytes = 536'870'912;
    std::int64_t maximumPackets = 1'000'000;
    std::int64_t maximumDurationMs = 86'400'000;

    friend bool operator==(const MeetingAudioRemuxLimits&, const MeetingAudioRemuxLimits&) = default;
};

}  // namespace orvane
