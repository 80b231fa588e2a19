#pragma once

#include <cstdint>
#include <span>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreProtocol/Generated/PlaybackCleanup.hpp"

namespace orvane {

// A seekable copy opened read-only for the caller, who owns and closes the descriptor.
struct PreparedPlaybackAudio {
    std::int32_t descriptor = -1;
    CoreFileMetadata metadata;  // of that descriptor
    double durationMs = 0;
};

// Maker of seekable copies of recorded Opus WebM tracks, held by a meeting
// audio store. Any thread may call.
class WebmPlaybackCache {
public:
    virtual ~WebmPlaybackCache() = default;

    // `source` is an open read-only descriptor of the track, `sourceMetadata`
    // what the caller saw of it, and `sample` the bytes by which the caller
    // told it the track it granted (its header and last bytes), where a disk
    // moves its looks while nothing changes it; empty where only looks that
    // agree in full tell. The source descriptor stays the caller's.
    virtual PreparedPlaybackAudio prepare(std::int32_t source, const CoreFileMetadata& sourceMetadata,
                                          PlaybackContainer container, std::span<const std::uint8_t> sample) = 0;
    PreparedPlaybackAudio prepare(std::int32_t source, const CoreFileMetadata& sourceMetadata,
                                  PlaybackContainer container) {
        return prepare(source, sourceMetadata, container, {});
    }
    PreparedPlaybackAudio prepare(std::int32_t source, const CoreFileMetadata& sourceMetadata) {
        return prepare(source, sourceMetadata, PlaybackContainer::webm);
    }
    virtual void clear() = 0;
    virtual void dispose() = 0;
};

}  // namespace orvane
