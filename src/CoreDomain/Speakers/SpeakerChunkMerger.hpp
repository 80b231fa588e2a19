#pragma once

#include <cstdint>
#include <functional>

#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"

namespace orvane {

// Joins decoded chunks that follow each other without a gap into chunks of
// up to one second before they reach the spool, so it writes large pieces
// instead of one small write per Opus packet. Only chunks that the spool
// would place exactly at the end of the previous one, fully inside the
// track's saved duration, are joined; any other chunk first sends what is
// held and then goes on alone, so the spool's file and its refusals stay
// those of the chunks one by one. Holds one chunk's buffer, reused.
class SpeakerChunkMerger {
public:
    using Sink = std::function<void(const SavedAudioChunk&)>;

    // The track's "offsetMs" and "durationMs" as the spool was given them.
    SpeakerChunkMerger(double offsetMs, double durationMs, Sink sink);

    void add(const SavedAudioChunk& chunk);
    // Sends what is held; nothing when nothing is.
    void flush();

private:
    double offsetMs_;
    double durationMs_;
    Sink sink_;
    SavedAudioChunk held_;
    bool holding_ = false;
    std::int64_t heldStart_ = 0;
    std::int64_t heldFrames_ = 0;
};

}  // namespace orvane
