#pragma once

#include <optional>

#include "CorePlatform/Audio/PCMBuffer.hpp"

struct soxr;

namespace orvane {

// Streaming libsoxr resampler from one input rate to 48 kHz mono. The stream
// is never ended: each buffer continues where the previous one stopped, and
// the resampler keeps its own delay line in between.
class StreamResampler {
public:
    // Nothing when libsoxr cannot make a resampler for the rate.
    static std::optional<StreamResampler> make(double inputRate);

    StreamResampler(StreamResampler&& other) noexcept;
    StreamResampler& operator=(StreamResampler&& other) noexcept;
    ~StreamResampler();

    double inputRate() const { return rate; }

    // The 48 kHz frames this buffer completes (possibly none).
    PCMBuffer process(const PCMBuffer& input);

private:
    StreamResampler(soxr* state, double rate) : state(state), rate(rate) {}
    soxr* state;
    double rate;
};

}  // namespace orvane
