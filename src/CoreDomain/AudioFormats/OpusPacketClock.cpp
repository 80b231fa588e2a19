/*
 * Derives packet lengths from the Opus TOC byte and places packets on a 48 kHz timeline. place()
 * checks the packet and its timestamp, then either continues at nextFrame or jumps forward over a
 * gap. State carries over between calls, so packets must arrive in stream order.
 */
#include "CoreDomain/AudioFormats/OpusPacketClock.hpp"

#include <array>
#include <cmath>

namespace orvane {

namespace {

constexpr std::string_view timingMessage =
    "This WebM recording uses unsupported packet timing or audio trimming. Reprocessing stopped "
    "without changing your original transcript.";

constexpr double longestTimelineMs = 28'800'000;
constexpr int maximumPackets = 2'000'000;
constexpr std::size_t maximumPacketBytes = 1'048'576;

[[noreturn]] void timingInvalid() {
    throw SavedAudioDecodeError(SavedAudioDecodeError::Code::timingInvalid, std::string(timingMessage));
}

// Samples per frame at 48 kHz for each of the 32 TOC configurations.
constexpr std::array<int, 32> frameSamplesByConfiguration = {
    480, 960, 1920, 2880,  // SILK narrow band
    480, 960, 1920, 2880,  // SILK medium band
    480, 960, 1920, 2880,  // SILK wide band
    480, 960,              // hybrid super-wide band
    480, 960,              // hybrid full band
    120, 240, 480,  960,   // CELT narrow band
    120, 240, 480,  960,   // CELT wide band
    120, 240, 480,  960,   // CELT super-wide band
    120, 240, 480,  960,   // CELT full band
};

}  // namespace

// The top five bits of the TOC select the configuration, so the index stays within 0...31.
int OpusTOC::frameSamples(std::uint8_t toc) { return frameSamplesByConfiguration[toc >> 3]; }

int OpusTOC::frameCount(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return 0;
    switch (packet[0] & 0x03) {
        case 0:
            return 1;
        case 1:
        case 2:
            return 2;
        default:
            // The low six bits of the second byte hold the count.
            return packet.size() < 2 ? 0 : (packet[1] & 0x3F);
    }
}

int OpusPacketClock::frames(std::span<const std::uint8_t> packet) {
    if (packet.empty()) timingInvalid();
    const int count = OpusTOC::frameCount(packet);
    if (count == 0) timingInvalid();
    const int total = OpusTOC::frameSamples(packet[0]) * count;
    if (total > OpusTOC::maximumPacketFrames) timingInvalid();
    return total;
}

OpusPacketClock::Placement OpusPacketClock::place(std::span<const std::uint8_t> packet, double timestampMs) {
    packets += 1;
    const int length = frames(packet);
    if (!std::isfinite(timestampMs) || timestampMs < -120 || timestampMs > longestTimelineMs) timingInvalid();
    // One millisecond is 48 frames, so 20 ms lands on 960.
    const double exact = timestampMs * 48;
    const auto t48 = static_cast<std::int64_t>(std::round(exact));
    if (packets > maximumPackets || packet.size() > maximumPacketBytes || timestampMs < lastTimestampMs) {
        timingInvalid();
    }
    // The timestamp must fall on a whole frame: 0.5 ms is 24 and passes, 20.01 ms is 960.48 and is
    // refused.
    if (std::fabs(exact - static_cast<double>(t48)) > 0.0001) timingInvalid();
    lastTimestampMs = timestampMs;
    const std::int64_t expected = nextFrame.value_or(t48);
    const std::int64_t drift = t48 - expected;
    std::int64_t start = expected;
    // With 960 expected and a length of 960, 21 ms (1008) still starts at 960, while 40 ms (1920)
    // starts at 1920 and leaves a gap. An equally large step back throws.
    if (!(drift < length && drift > -length)) {
        if (drift <= 0) timingInvalid();
        start = t48;
    }
    const std::int64_t next = start + length;
    // The limit applies to the packet's end with the track offset included.
    if (static_cast<double>(next) / 48 + offsetMs > longestTimelineMs) timingInvalid();
    nextFrame = next;
    return {start, length};
}

}  // namespace orvane
