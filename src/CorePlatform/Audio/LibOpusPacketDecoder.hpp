#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "CoreDomain/AudioFormats/OpusPacketDecoder.hpp"

struct OpusDecoder;

namespace orvane {

// One libopus decoder per track, 48 kHz, 1 or 2 channels. libopus takes
// packets of any duration on one decoder state, so a change of packet size
// keeps the same decoder and stays continuous.
class LibOpusPacketDecoder final : public OpusPacketDecoder {
public:
    // Throws SavedAudioDecodeError sourceInitFailed.
    explicit LibOpusPacketDecoder(int channels);
    ~LibOpusPacketDecoder() override;
    LibOpusPacketDecoder(const LibOpusPacketDecoder&) = delete;
    LibOpusPacketDecoder& operator=(const LibOpusPacketDecoder&) = delete;

    std::vector<std::uint8_t> decode(std::span<const std::uint8_t> packet, int frames) override;

private:
    int channels;
    OpusDecoder* decoder = nullptr;
    std::vector<std::int16_t> samples;
};

}  // namespace orvane
