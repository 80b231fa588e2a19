#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "CoreDomain/AudioFormats/EBMLBuffer.hpp"

namespace orvane {

// Writes the live microphone track as Opus in WebM: a header once, then one
// cluster after another. Segment and clusters carry the open-ended size, so the
// file is readable at every cluster boundary and nothing is ever rewritten.
class WebMOpusMuxer {
public:
    explicit WebMOpusMuxer(std::int64_t clusterMs) : clusterMs_(clusterMs) {}

    static std::vector<std::uint8_t> header(std::uint8_t channels, std::uint64_t trackUID, std::string_view writingApp);
    // The 19-byte Opus identification header.
    static std::vector<std::uint8_t> opusHead(std::uint8_t channels, std::uint16_t preSkip,
                                              std::uint32_t inputSampleRate);

    // Returns the finished cluster when this packet opened a new one after another.
    // Throws RecordingError when the timestamp does not rise.
    std::optional<std::vector<std::uint8_t>> append(std::span<const std::uint8_t> packet, std::int64_t timestampMs);
    // Returns the open cluster, once.
    std::optional<std::vector<std::uint8_t>> flush();

    std::int64_t clusterMs() const { return clusterMs_; }
    std::int64_t packets() const { return packets_; }

private:
    std::int64_t clusterMs_;
    EBMLBuffer cluster_;
    std::optional<std::int64_t> clusterTimecode_;
    std::int64_t lastTimestampMs_ = -1;
    std::int64_t packets_ = 0;
};

}  // namespace orvane
