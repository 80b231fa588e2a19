#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "CoreDomain/AudioFormats/SavedAudioDecodeError.hpp"

namespace orvane {

// The TOC byte rules of an Opus packet, shared by every rule that needs a
// packet's length: samples per frame at 48 kHz by configuration, and the
// number of frames by the frame-count code (0 when a code-3 packet has no
// count byte or a count of 0).
namespace OpusTOC {
int frameSamples(std::uint8_t toc);
int frameCount(std::span<const std::uint8_t> packet);
// The longest packet Opus allows: 120 ms at 48 kHz.
inline constexpr int maximumPacketFrames = 5760;
}  // namespace OpusTOC

// Places the Opus packets of one WebM track on a continuous 48 kHz timeline,
// absorbing timestamp jitter below one packet.
class OpusPacketClock {
public:
    struct Placement {
        std::int64_t startFrame;
        int frames;
        friend bool operator==(const Placement&, const Placement&) = default;
    };

    explicit OpusPacketClock(double offsetMs) : offsetMs(offsetMs) {}

    Placement place(std::span<const std::uint8_t> packet, double timestampMs);

    // The packet's length in 48 kHz frames.
    static int frames(std::span<const std::uint8_t> packet);

    double offsetMs;
    std::optional<std::int64_t> nextFrame;
    double lastTimestampMs = -std::numeric_limits<double>::infinity();
    int packets = 0;
};

}  // namespace orvane
