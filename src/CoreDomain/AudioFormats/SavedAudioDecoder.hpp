#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/AudioFormats/OpusDecoding.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecodeError.hpp"

namespace orvane {

// One opened saved track handed to the decoder.
struct SavedAudioFile {
    std::string source;   // "microphone" or "system-audio"
    bool isWAV = false;   // false: single-track Opus WebM
    double offsetMs = 0;  // start on the meeting's saved timeline
    std::int64_t bytes = 0;
    // Up to `count` bytes at `offset`, fewer at the end of the file; throws on a read failure.
    std::function<std::vector<std::uint8_t>(std::int64_t offset, std::int64_t count)> read;
};

// At most 100 ms of interleaved little-endian PCM16 placed on the saved timeline.
struct SavedAudioChunk {
    std::string source;
    int sampleRate = 0;
    int channels = 0;
    double startMs = 0;
    std::vector<std::uint8_t> pcm;

    std::int64_t frames() const { return static_cast<std::int64_t>(pcm.size()) / (channels * 2); }
    double endMs() const { return startMs + static_cast<double>(frames()) * 1000.0 / sampleRate; }

    friend bool operator==(const SavedAudioChunk&, const SavedAudioChunk&) = default;
};

// The summary of one decoded track.
struct DecodedSavedAudio {
    std::string source;
    std::optional<double> firstStartMs;
    double endMs = 0;
    std::int64_t frameCount = 0;
    int sampleRate = 0;
    int channels = 0;

    friend bool operator==(const DecodedSavedAudio&, const DecodedSavedAudio&) = default;
};

// Decodes a saved track (PCM16 WAV at 16 or 48 kHz, or single-track Opus WebM)
// into timed chunks on the caller's thread. Errors thrown by `check` or `write`
// come back unchanged; every other failure is a SavedAudioDecodeError.
class SavedAudioDecoder {
public:
    static DecodedSavedAudio decode(const SavedAudioFile& file, const OpusDecoding* opus,
                                    const std::function<void()>& check,
                                    const std::function<void(const SavedAudioChunk&)>& write);
};

}  // namespace orvane
