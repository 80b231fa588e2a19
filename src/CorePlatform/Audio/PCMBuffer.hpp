#pragma once

#include <cstddef>
#include <vector>

namespace orvane {

// A run of mono 32-bit float samples at one sample rate.
struct PCMBuffer {
    double sampleRate = 48000;
    std::vector<float> samples;

    std::size_t frames() const { return samples.size(); }
};

}  // namespace orvane
