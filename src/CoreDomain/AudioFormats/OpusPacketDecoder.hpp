#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane {

// Decodes the packets of one Opus track in order, keeping decoder state from
// packet to packet. Used from one thread at a time.
class OpusPacketDecoder {
public:
    virtual ~OpusPacketDecoder() = default;

    // One packet and its length in 48 kHz frames → exactly frames × channels × 2
    // bytes of interleaved little-endian PCM16 at 48 kHz. Throws SavedAudioDecodeError.
    virtual std::vector<std::uint8_t> decode(std::span<const std::uint8_t> packet, int frames) = 0;
};

}  // namespace orvane
