#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "CoreDomain/AudioFormats/WebMOpusDemuxer.hpp"
#include "CoreDomain/AudioFormats/EBMLBuffer.hpp"

namespace orvane {

// Writes bytes at a file offset; the container writers' only way to the file.
using ContainerOutput = std::function<void(std::span<const std::uint8_t> bytes, std::int64_t offset)>;

// Writes Opus packets into a single-track WebM file that players can seek:
// SeekHead, Info with Duration, Tracks, Clusters of under a second, Cues. One
// forward pass, then three fixed-width fields are patched in place.
class SeekableWebMWriter {
public:
    struct CuePoint {
        std::int64_t time;
        std::int64_t position;
    };

    // Writes everything up to and including Tracks at offset 0.
    SeekableWebMWriter(const WebMOpusTrack& track, ContainerOutput output);

    void add(std::span<const std::uint8_t> packet, double timestampMs);
    // Writes the last Cluster and the Cues, patches Segment size, SeekHead and
    // Duration, and returns the file length.
    std::int64_t finish(double durationMs);

    static constexpr std::int64_t segmentSizeAt = 40;
    static constexpr std::int64_t segmentDataStart = 48;
    static constexpr std::int64_t seekHeadAt = 48;
    static constexpr std::int64_t infoAt = 116;
    static constexpr std::int64_t tracksAt = 157;
    static constexpr std::int64_t durationAt = 149;

private:
    void flushCluster();

    ContainerOutput output_;
    std::int64_t position_ = 0;
    std::optional<EBMLBuffer> cluster_;
    std::int64_t clusterTimecode_ = 0;
    std::vector<CuePoint> cues_;
};

// The duration in seconds of one Opus packet; throws MeetingAudioRemuxError.
double opusPacketDurationSeconds(std::span<const std::uint8_t> packet);

}  // namespace orvane
