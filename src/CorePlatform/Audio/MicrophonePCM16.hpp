#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane {

// Float samples to little-endian PCM16 with the peak level of the run.
struct MicrophonePCM16 {
    struct Encoded {
        std::vector<std::uint8_t> pcm;
        float peak = 0;
    };
    static Encoded encode(std::span<const float> samples);
};

}  // namespace orvane
