#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "CoreDomain/Recording/MicrophoneSink.hpp"
#include "CorePlatform/Audio/OpusPacketEncoder.hpp"
#include "CorePlatform/Audio/PCMBuffer.hpp"
#include "CorePlatform/Audio/StreamResampler.hpp"

namespace orvane {

// Turns captured microphone buffers into Opus packets, PCM16, a running 48 kHz
// frame position and the peak level for the recording's sink. One owner calls
// it from one serial queue.
class MicrophonePacketizer {
public:
    static constexpr int bitRate = 96000;

    // Never throws: an encoder that cannot be made is reported through the sink.
    explicit MicrophonePacketizer(MicrophoneSink sink);

    // A mono float buffer at any rate, after gapFrames 48 kHz frames of silence.
    void encode(const PCMBuffer& buffer, std::int64_t gapFrames);

    // Flushes the encoder and drops it; later calls do nothing.
    void finish();

private:
    std::optional<PCMBuffer> resample(const PCMBuffer& buffer);
    void fail(const std::string& message);

    MicrophoneSink sink;
    std::unique_ptr<OpusPacketEncoder> encoder;
    std::optional<StreamResampler> converter;
    std::optional<double> converterInput;
    std::int64_t nextFrame = 0;
    bool failed = false;
};

}  // namespace orvane
