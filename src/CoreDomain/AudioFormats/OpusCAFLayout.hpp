#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "CoreDomain/AudioFormats/WebMOpusDemuxer.hpp"

namespace orvane {

// Pass one of a CAF copy: places every source packet on a 48 kHz timeline,
// plans runs of silence packets for the gaps, the priming frames that put the
// first packet at its time, and the sums the header needs.
class OpusCAFLayout {
public:
    struct Step {
        enum class Kind { packet, silence };
        Kind kind;
        std::int64_t value;  // bytes of one source packet, or the number of silence packets

        static Step packet(std::int64_t bytes) { return {Kind::packet, bytes}; }
        static Step silence(std::int64_t count) { return {Kind::silence, count}; }
        friend bool operator==(const Step&, const Step&) = default;
    };

    // Throws MeetingAudioRemuxError unless the track is mono or stereo with a plain OpusHead.
    OpusCAFLayout(const WebMOpusTrack& track, std::int64_t maximumPackets, std::int64_t maximumDurationMs);

    void add(std::span<const std::uint8_t> packet, double timestampMs);
    // The header up to and including the data chunk's edit count.
    std::vector<std::uint8_t> header() const;
    // Frames a player keeps: the copy's duration at 48 kHz.
    std::int64_t validFrames() const { return framesPerPacket * packets - priming; }

    // An Opus packet that decodes to `frames` samples of silence; empty when no such packet exists.
    static std::vector<std::uint8_t> silence(std::int64_t frames, int channels);
    // A packet-table integer: groups of 7 bits, most significant first.
    static std::vector<std::uint8_t> varint(std::int64_t value);

    int channels = 1;
    int preSkip = 0;
    std::int64_t maximumPackets = 0;
    std::int64_t maximumFrames = 0;
    std::int64_t framesPerPacket = 0;
    std::int64_t priming = 0;
    std::vector<Step> steps;
    std::int64_t packets = 0;
    std::int64_t sourcePackets = 0;
    std::int64_t audioBytes = 0;
    std::int64_t tableBytes = 0;
    std::optional<std::int64_t> expected;
    double previousMs = -std::numeric_limits<double>::infinity();

private:
    void addSilence(std::int64_t count);
};

}  // namespace orvane
