#pragma once

#include <cstdint>
#include <vector>

#include "CorePlatform/Audio/BufferHandoff.hpp"
#include "CorePlatform/Audio/PCMBuffer.hpp"

struct OpusEncoder;

namespace orvane {

// libopus encoder of 48 kHz mono float PCM into 20 ms (960-frame) packets.
class OpusPacketEncoder {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int packetFrames = 960;

    // Throws RecordingError "The microphone audio encoder is unavailable.".
    explicit OpusPacketEncoder(int bitRate);
    ~OpusPacketEncoder();
    OpusPacketEncoder(const OpusPacketEncoder&) = delete;
    OpusPacketEncoder& operator=(const OpusPacketEncoder&) = delete;

    // The packets completed by this buffer (possibly none); the rest waits for
    // the next buffer. Throws RecordingError "The microphone audio encoder failed.".
    std::vector<std::vector<std::uint8_t>> encode(const PCMBuffer& buffer);

    // Encodes what is pending; with endOfStream also the partial last packet and
    // the encoder's look-ahead, padded with silence.
    std::vector<std::vector<std::uint8_t>> drain(bool endOfStream);

private:
    void encodePacket(const float* samples, std::vector<std::vector<std::uint8_t>>& packets);

    OpusEncoder* converter = nullptr;
    BufferHandoff pending;
    std::vector<float> staged;  // taken from pending, short of a whole packet
    std::int64_t acceptedFrames = 0;
    std::int64_t encodedFrames = 0;
    int lookahead = 0;
};

}  // namespace orvane
