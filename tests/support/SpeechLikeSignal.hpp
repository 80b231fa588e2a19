#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace orvane::test {

// Coloured noise in syllable-like bursts with pauses at 48 kHz, closer to
// speech than a steady tone or noise; `toneLevel` adds a steady 220 Hz voice.
inline std::vector<float> speechLikeSignal(std::size_t samples, unsigned seed, float toneLevel = 0.0f) {
    constexpr float rate = 48000;
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> out(samples);
    float low = 0;
    for (std::size_t i = 0; i < samples; ++i) {
        low += 0.3f * (noise(random) - low);
        const float envelope = std::max(0.0f, std::sin(2.0f * 3.14159265f * 2.0f * float(i) / rate));
        out[i] = 0.2f * envelope * low;
        if (toneLevel != 0.0f) out[i] += toneLevel * std::sin(2.0f * 3.14159265f * 220.0f * float(i) / rate);
    }
    return out;
}

}  // namespace orvane::test
