#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane {

// What a track a recording left open keeps: its length in bytes and the end
// of its audio in milliseconds from the track's start, at most what its
// frames or packets last. Nothing when its header cannot be read, its numbers
// make no sense or more than `maximumTornBytes` would go.
struct RecoveredAudio {
    // The most a torn end may drop: a crash tears at most the write in flight.
    static constexpr std::int64_t maximumTornBytes = 1'048'576;

    // The next bytes of a file from where the last call ended; empty at its end.
    using Read = std::function<std::vector<std::uint8_t>(std::int64_t maximumBytes)>;

    // A 16-bit PCM WAV of `size` bytes whose first 44 are `header`.
    static std::optional<RecoveredAudio> ofWave(std::span<const std::uint8_t> header, std::int64_t size, int channels,
                                                int sampleRate);
    // A WebM of Opus as the recording writes it: clusters of open-ended size
    // after the header, timed by the header's timecode scale; the last block
    // cut inside is dropped.
    // `refusal`, when given, is told why a file whose header reads is refused.
    static std::optional<RecoveredAudio> ofWebM(std::int64_t size, const Read& read, std::string* refusal = nullptr);

    std::int64_t bytes = 0;
    double endMs = 0;
    friend bool operator==(const RecoveredAudio&, const RecoveredAudio&) = default;
};

}  // namespace orvane
