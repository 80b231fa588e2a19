/*
 * Cuts a stream of float buffers of any length into fixed 960-frame Opus packets. Each buffer
 * passes through the pending handoff into a staging vector, from which whole packets are encoded
 * while the remainder waits. Two running counts, frames accepted and frames encoded, tell the
 * final drain how much padding the stream still needs.
 */
#include "CorePlatform/Audio/OpusPacketEncoder.hpp"

#include <opus.h>

#include "CoreDomain/Errors/RecordingError.hpp"

namespace orvane {

namespace {
constexpr int kMaxPacketBytes = 4000;
const char* const kFailed = "The microphone audio encoder failed.";
}  // namespace

OpusPacketEncoder::OpusPacketEncoder(int bitRate) {
    int error = OPUS_OK;
    converter = opus_encoder_create(sampleRate, 1, OPUS_APPLICATION_AUDIO, &error);
    // The look-ahead is read here because the final drain needs it. A failed setup frees the
    // encoder itself, since a throwing constructor never runs the destructor.
    if (converter == nullptr || error != OPUS_OK || opus_encoder_ctl(converter, OPUS_SET_BITRATE(bitRate)) != OPUS_OK ||
        opus_encoder_ctl(converter, OPUS_GET_LOOKAHEAD(&lookahead)) != OPUS_OK) {
        if (converter != nullptr) opus_encoder_destroy(converter);
        converter = nullptr;
        throw RecordingError("The microphone audio encoder is unavailable.", -32000);
    }
}

OpusPacketEncoder::~OpusPacketEncoder() {
    if (converter != nullptr) opus_encoder_destroy(converter);
}

std::vector<std::vector<std::uint8_t>> OpusPacketEncoder::encode(const PCMBuffer& buffer) {
    if (buffer.frames() == 0) return {};
    if (buffer.sampleRate != sampleRate) throw RecordingError(kFailed, -32000);
    pending.put(buffer);
    return drain(false);
}

std::vector<std::vector<std::uint8_t>> OpusPacketEncoder::drain(bool endOfStream) {
    std::vector<std::vector<std::uint8_t>> packets;
    while (std::optional<PCMBuffer> buffer = pending.take()) {
        staged.insert(staged.end(), buffer->samples.begin(), buffer->samples.end());
        acceptedFrames += static_cast<std::int64_t>(buffer->frames());
    }
    size_t used = 0;
    // With 2000 staged frames this encodes two packets and leaves 80 for the next call.
    while (staged.size() - used >= size_t{packetFrames}) {
        encodePacket(staged.data() + used, packets);
        used += packetFrames;
    }
    staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(used));
    if (endOfStream && acceptedFrames > 0) {
        // libopus delays its output by the look-ahead; without the padding the
        // last few milliseconds of the recording would never come out.
        while (encodedFrames < acceptedFrames + lookahead) {
            // Pads the remainder to a full packet, or makes a wholly silent one. With 1000 frames
            // accepted and a look-ahead of 312, one packet is already out, and the 40 left over
            // fill a second; 1920 then exceeds 1312 and the loop ends.
            staged.resize(packetFrames, 0.0f);
            encodePacket(staged.data(), packets);
            staged.clear();
        }
    }
    return packets;
}

void OpusPacketEncoder::encodePacket(const float* samples, std::vector<std::vector<std::uint8_t>>& packets) {
    std::vector<std::uint8_t> packet(kMaxPacketBytes);
    const opus_int32 bytes = opus_encode_float(converter, samples, packetFrames, packet.data(), kMaxPacketBytes);
    // A negative count is a libopus error code; throwing here leaves the encoded count unchanged.
    if (bytes < 0) throw RecordingError(kFailed, -32000);
    packet.resize(static_cast<size_t>(bytes));
    packets.push_back(std::move(packet));
    encodedFrames += packetFrames;
}

}  // namespace orvane
