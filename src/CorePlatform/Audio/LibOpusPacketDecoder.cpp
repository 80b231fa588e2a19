#include "CorePlatform/Audio/LibOpusPacketDecoder.hpp"

#include <opus.h>

#include <climits>

#include "CoreDomain/AudioFormats/SavedAudioDecodeError.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"

namespace orvane {

namespace {

constexpr int kMaxPacketFrames = 5760;  // 120 ms at 48 kHz

SavedAudioDecodeError cannotDecode() {
    return SavedAudioDecodeError(
        SavedAudioDecodeError::Code::sourceInitFailed,
        "This app cannot decode the saved audio. Your recording and original transcript are unchanged.");
}

SavedAudioDecodeError decodeFailed() {
    return SavedAudioDecodeError(
        SavedAudioDecodeError::Code::decodeFailed,
        "The saved audio could not be decoded for processing. Your original recording is unchanged.");
}

}  // namespace

std::unique_ptr<OpusPacketDecoder> LibOpusDecoding::makeDecoder(int channels) const {
    return std::make_unique<LibOpusPacketDecoder>(channels);
}

LibOpusPacketDecoder::LibOpusPacketDecoder(int channels) : channels(channels) {
    if (channels != 1 && channels != 2) throw cannotDecode();
    int error = OPUS_OK;
    decoder = opus_decoder_create(48000, channels, &error);
    if (decoder == nullptr || error != OPUS_OK) {
        if (decoder != nullptr) opus_decoder_destroy(decoder);
        throw cannotDecode();
    }
    samples.resize(static_cast<size_t>(kMaxPacketFrames * channels));
}

LibOpusPacketDecoder::~LibOpusPacketDecoder() { opus_decoder_destroy(decoder); }

std::vector<std::uint8_t> LibOpusPacketDecoder::decode(std::span<const std::uint8_t> packet, int frames) {
    if (frames < 1 || frames > kMaxPacketFrames || packet.size() > size_t{INT_MAX}) throw decodeFailed();
    // An empty packet is a lost one to libopus: it conceals it with the
    // requested length (silence before any audio was decoded).
    const unsigned char* data = packet.empty() ? nullptr : packet.data();
    const int decoded = opus_decode(decoder, data, static_cast<opus_int32>(packet.size()), samples.data(), frames, 0);
    // libopus gives exactly the packet's own length; anything else means the
    // packet does not hold the frames the caller announced.
    if (decoded != frames) throw decodeFailed();
    std::vector<std::uint8_t> pcm(static_cast<size_t>(frames) * static_cast<size_t>(channels) * 2);
    for (size_t i = 0; i < pcm.size() / 2; ++i) {
        const auto bits = static_cast<std::uint16_t>(samples[i]);
        pcm[2 * i] = static_cast<std::uint8_t>(bits & 0xff);
        pcm[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
    return pcm;
}

}  // namespace orvane
