/*
 * Converts float samples to little-endian PCM16 in one pass, clamping out-of-range input and
 * tracking the loudest magnitude as the peak.
 */
#include "CorePlatform/Audio/MicrophonePCM16.hpp"

#include <algorithm>
#include <cmath>

namespace orvane {

MicrophonePCM16::Encoded MicrophonePCM16::encode(std::span<const float> samples) {
    Encoded out;
    out.pcm.resize(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        const float x = samples[i];
        std::int16_t value = 0;
        // NaN and infinities become silence and leave the peak alone, so one bad sample cannot
        // distort the level.
        if (!std::isfinite(x)) {
            value = 0;
        } else if (x >= 1.0f) {
            value = 32767;
            out.peak = std::max(out.peak, 1.0f);
        } else if (x < -1.0f) {
            value = -32767;
            out.peak = std::max(out.peak, 1.0f);
        } else {
            // For example, 0.5 becomes 16383 and -1.0 becomes -32767, so -32768 never occurs.
            value = static_cast<std::int16_t>(x * 32767.0f);  // truncated toward zero
            out.peak = std::max(out.peak, std::fabs(x));
        }
        const auto bits = static_cast<std::uint16_t>(value);
        out.pcm[2 * i] = static_cast<std::uint8_t>(bits & 0xff);
        out.pcm[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    return out;
}

}  // namespace orvane
