/*
 * Makes and compares sound for the audio tests: a sine tone, the samples of one channel out of
 * 16-bit PCM bytes, and a score of how alike two signals are when the second may start late.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace orvane::testing {

inline std::vector<float> sineTone(size_t frames, double rate, double hz, float amplitude, size_t from = 0) {
    std::vector<float> out(frames);
    // Counting from `from` lets blocks made one after another join into one unbroken tone.
    for (size_t i = 0; i < frames; ++i) out[i] = amplitude * float(std::sin(2.0 * M_PI * hz * double(i + from) / rate));
    return out;
}

inline std::vector<float> samplesOf(const std::vector<std::uint8_t>& pcm16, int channels = 1, int channel = 0) {
    std::vector<float> out(pcm16.size() / 2 / size_t(channels));
    for (size_t i = 0; i < out.size(); ++i) {
        // Channels are interleaved, two bytes a sample, low byte first: sample 3 of channel 1 in
        // stereo is at 2 * (3 * 2 + 1) = 14.
        const size_t at = 2 * (i * size_t(channels) + size_t(channel));
        out[i] = float(std::int16_t(std::uint16_t(pcm16[at] | (pcm16[at + 1] << 8)))) / 32768.0f;
    }
    return out;
}

// The best normalised correlation of b against a over lags 0..maxLag (b late).
inline double bestCorrelation(const std::vector<float>& a, const std::vector<float>& b, size_t maxLag) {
    double best = -1;
    for (size_t lag = 0; lag <= maxLag; ++lag) {
        double ab = 0, aa = 0, bb = 0;
        // The inner minimum keeps the unsigned subtraction from wrapping when the lag exceeds the
        // length of b.
        const size_t n = std::min(a.size(), b.size() - std::min(b.size(), lag));
        for (size_t i = 0; i < n; ++i) {
            ab += double(a[i]) * b[i + lag];
            aa += double(a[i]) * a[i];
            bb += double(b[i + lag]) * b[i + lag];
        }
        // A silent stretch has no defined correlation and is skipped; if no lag counts, the result
        // stays -1.
        if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
    }
    return best;
}

}  // namespace orvane::testing
