/*
 * Collects adjoining decoded audio in one held chunk and passes it to the sink when the next piece
 * cannot be joined. Each incoming chunk is placed with the spool's own frame rule, then appended,
 * held as a new start or sent straight on. Held audio goes out first, which keeps the order. The
 * caller must call flush() after the last chunk, or the held tail never reaches the sink.
 */
#include "CoreDomain/Speakers/SpeakerChunkMerger.hpp"

#include "CoreDomain/Speakers/SpeakerAudio.hpp"

#include <cmath>

namespace orvane {

SpeakerChunkMerger::SpeakerChunkMerger(double offsetMs, double durationMs, Sink sink)
    : offsetMs_(offsetMs), durationMs_(durationMs), sink_(std::move(sink)) {}

void SpeakerChunkMerger::add(const SavedAudioChunk& chunk) {
    // The position the spool gives the chunk, and its exactness, as it
    // computes them; a chunk that is not plainly valid is never joined.
    const int rate = chunk.sampleRate;
    const std::size_t frameBytes = static_cast<std::size_t>(chunk.channels) * 2;
    // The channel test comes before the modulo, so zero channels cannot divide by zero.
    const bool plain = (rate == 16'000 || rate == 48'000) && (chunk.channels == 1 || chunk.channels == 2) &&
                       chunk.pcm.size() >= frameBytes && chunk.pcm.size() % frameBytes == 0 &&
                       std::isfinite(chunk.startMs) && std::isfinite(offsetMs_) && std::isfinite(durationMs_);
    const std::optional<double> placed = SpeakerAudio::exactFrame(chunk.startMs, offsetMs_, rate);
    const double rounded = placed.value_or(NAN);
    const auto frames = static_cast<std::int64_t>(chunk.pcm.size() / (plain ? frameBytes : 1));
    // Rounded up: 1000.01 ms at 16,000 Hz gives 16,001 frames.
    const double end = std::ceil(durationMs_ * rate / 1000);
    const bool placeable = plain && placed && rounded >= 0 && rounded + static_cast<double>(frames) <= end;
    // At 48,000 Hz, fifty adjoining chunks of 960 frames fill 48,000 exactly; the next one fails
    // the last test and starts a new hold.
    const bool joins = holding_ && placeable && held_.source == chunk.source && held_.sampleRate == rate &&
                       held_.channels == chunk.channels && rounded == static_cast<double>(heldStart_ + heldFrames_) &&
                       heldFrames_ + frames <= rate;
    if (joins) {
        held_.pcm.insert(held_.pcm.end(), chunk.pcm.begin(), chunk.pcm.end());
        heldFrames_ += frames;
        return;
    }
    flush();
    if (!placeable || frames > rate) {
        sink_(chunk);
        return;
    }
    held_.source = chunk.source;
    held_.sampleRate = rate;
    held_.channels = chunk.channels;
    held_.startMs = chunk.startMs;
    held_.pcm.assign(chunk.pcm.begin(), chunk.pcm.end());
    holding_ = true;
    heldStart_ = static_cast<std::int64_t>(rounded);
    heldFrames_ = frames;
}

void SpeakerChunkMerger::flush() {
    if (!holding_) return;
    // Let go first, so a sink that fails is not handed the same audio again.
    holding_ = false;
    sink_(held_);
}

}  // namespace orvane
