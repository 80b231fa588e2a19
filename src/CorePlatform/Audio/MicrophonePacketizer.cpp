/*
 * Feeds each captured buffer through resampling to 48 kHz, then through the Opus encoder and the
 * PCM16 conversion, and hands both results to the sink as one audio item. A frame counter that
 * also covers silent gaps gives each item its position. The first encoder failure stops further
 * encoding, and finish() must come last because it drops the encoder.
 */
#include "CorePlatform/Audio/MicrophonePacketizer.hpp"

#include <algorithm>

#include "CorePlatform/Audio/MicrophonePCM16.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"

namespace orvane {

namespace {
constexpr std::int64_t kSilenceChunkFrames = 4800;
const char* const kEncoderFailed = "The microphone audio encoder failed.";
}  // namespace

MicrophonePacketizer::MicrophonePacketizer(MicrophoneSink sink) : sink(std::move(sink)) {
    try {
        encoder = std::make_unique<OpusPacketEncoder>(bitRate);
    } catch (const RecordingError& error) {
        fail(error.message());
    } catch (...) {
        fail(kEncoderFailed);
    }
}

void MicrophonePacketizer::fail(const std::string& message) {
    failed = true;
    if (sink.failed) sink.failed(message);
}

void MicrophonePacketizer::encode(const PCMBuffer& buffer, std::int64_t gapFrames) {
    if (!encoder || failed) return;
    std::optional<PCMBuffer> resampled = resample(buffer);
    if (!resampled) return;

    MicrophoneAudio audio;
    try {
        // Silence goes in as chunks so that a long gap needs no single huge buffer: 10000 gap
        // frames become 4800, 4800 and 400.
        for (std::int64_t made = 0; made < gapFrames;) {
            const std::int64_t frames = std::min(gapFrames - made, kSilenceChunkFrames);
            PCMBuffer silence{48000, std::vector<float>(static_cast<size_t>(frames), 0.0f)};
            for (auto& packet : encoder->encode(silence)) audio.packets.push_back(std::move(packet));
            made += frames;
        }
        // The silence produces packets but no PCM, so the start position has to skip it here.
        if (gapFrames > 0) nextFrame += gapFrames;
        for (auto& packet : encoder->encode(*resampled)) audio.packets.push_back(std::move(packet));
    } catch (...) {
        fail(kEncoderFailed);
        return;
    }
    MicrophonePCM16::Encoded pcm = MicrophonePCM16::encode(resampled->samples);
    audio.pcm = std::move(pcm.pcm);
    audio.peak = pcm.peak;
    audio.pcmStartFrame = nextFrame;
    if (sink.audio) sink.audio(audio);
    nextFrame += static_cast<std::int64_t>(resampled->frames());
}

std::optional<PCMBuffer> MicrophonePacketizer::resample(const PCMBuffer& buffer) {
    if (buffer.sampleRate == 48000) return buffer;
    // The converter carries over between buffers and is replaced only when the input rate changes.
    // A rate without a converter, or a buffer that yields no output yet, gives nothing.
    if (!converterInput || *converterInput != buffer.sampleRate) {
        converter = StreamResampler::make(buffer.sampleRate);
        converterInput = buffer.sampleRate;
    }
    if (!converter) return std::nullopt;
    PCMBuffer output = converter->process(buffer);
    if (output.frames() == 0) return std::nullopt;
    return output;
}

void MicrophonePacketizer::finish() {
    if (encoder && !failed) {
        try {
            MicrophoneAudio audio;
            audio.packets = encoder->drain(true);
            audio.pcmStartFrame = nextFrame;
            if (!audio.packets.empty() && sink.audio) sink.audio(audio);
        } catch (...) {
            // A failure in this last flush is only recorded, not reported to the sink.
            failed = true;
        }
    }
    encoder.reset();
}

}  // namespace orvane
