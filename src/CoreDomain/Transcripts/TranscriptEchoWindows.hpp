#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"
#include "CoreDomain/Transcripts/TranscriptEcho.hpp"

namespace orvane {

// The audio of one track around a batch of duplicate-speech candidates, kept
// only in short windows on a common 8 kHz grid so that a long meeting is never
// held whole in memory. Filled chunk by chunk as the track is decoded.
class TranscriptEchoWindows {
public:
    static constexpr std::int64_t maximumSampleLimit = 33'554'432;

    struct Window {
        double startMs = 0;  // on the grid
        std::int64_t count = 0;
        // Empty until a chunk first reaches the window, then `count` running means.
        std::vector<float> samples;
        // Source frames averaged into each sample; 0 is not covered.
        std::vector<std::uint8_t> coverage;

        double endMs() const;
    };

    // Stable by windowStartMs.
    static std::vector<TranscriptEcho::Candidate> sorted(const std::vector<TranscriptEcho::Candidate>& candidates);
    // Batches whose windows, held once per track, fit `limit` samples together;
    // throws TranscriptDataError.
    static std::vector<std::vector<TranscriptEcho::Candidate>> batches(
        const std::vector<TranscriptEcho::Candidate>& candidates, std::int64_t limit);

    // The windows of the candidates (touching ones merged), without samples.
    explicit TranscriptEchoWindows(const std::vector<TranscriptEcho::Candidate>& candidates);

    // Averages the chunk into every window it overlaps; throws
    // "Overlapping PCM evidence." when a sample would average more than 255
    // source frames.
    void retain(const SavedAudioChunk& chunk);
    // The candidate's samples, or nothing when part of its window was not decoded.
    std::optional<TranscriptEcho::PcmWindow> window(const TranscriptEcho::Candidate& candidate) const;

    const std::vector<Window>& windows() const noexcept { return windows_; }

private:
    static void retain(const SavedAudioChunk& chunk, std::int64_t frames, double endMs, Window& into);

    std::vector<Window> windows_;
};

}  // namespace orvane
