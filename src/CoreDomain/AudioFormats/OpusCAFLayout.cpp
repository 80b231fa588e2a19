/*
 * Builds the plan and the header bytes for an Opus CAF file before any audio is written. Each add
 * call checks one packet, settles its start against the frame where the previous packet ended, and
 * extends both the step list and the running sums. The first packet fixes the packet length and
 * the priming, and later packets must have the same length. header() serializes those sums, so it
 * must run after the last add.
 */
#include "CoreDomain/AudioFormats/OpusCAFLayout.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <string_view>

#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "CoreDomain/AudioFormats/OpusPacketClock.hpp"

namespace orvane {

namespace {

constexpr std::size_t maximumPacketBytes = 1'048'576;

[[noreturn]] void unsupportedCAFConfiguration() {
    throw MeetingAudioRemuxError("Unsupported WebM audio configuration.");
}
[[noreturn]] void beyondBudget() {
    throw MeetingAudioRemuxError("This audio exceeds the supported playback timeline or packet budget.");
}

// Writes the low bytes of value in big-endian order: 1 in two bytes becomes 00 01.
void put(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void put(std::vector<std::uint8_t>& out, std::string_view fourCC) {
    for (char c : fourCC) out.push_back(static_cast<std::uint8_t>(c));
}

// Rounds up for positive operands: 1000 / 960 gives 2.
std::int64_t ceilDivide(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

OpusCAFLayout::OpusCAFLayout(const WebMOpusTrack& track, std::int64_t maximumPackets, std::int64_t maximumDurationMs)
    : maximumPackets(maximumPackets) {
    if (track.channels != 1 && track.channels != 2) unsupportedCAFConfiguration();
    channels = static_cast<int>(track.channels);
    const auto& head = track.codecPrivate;
    // The size test comes first, so the fixed offsets up to byte 18 can be read. Longer heads
    // pass, but the channel byte must agree with the track.
    if (!head || head->size() < 19 || std::memcmp(head->data(), "OpusHead", 8) != 0 || (*head)[8] != 1 ||
        (*head)[9] != channels || (*head)[18] != 0) {
        unsupportedCAFConfiguration();
    }
    preSkip = (*head)[10] | (*head)[11] << 8;
    // The 128-bit product keeps a large millisecond limit from overflowing before the division.
    maximumFrames = static_cast<std::int64_t>(static_cast<__int128>(maximumDurationMs) * 48'000 / 1'000);
}

void OpusCAFLayout::add(std::span<const std::uint8_t> packet, double timestampMs) {
    sourcePackets += 1;
    if (sourcePackets > maximumPackets || packet.empty() || packet.size() > maximumPacketBytes) beyondBudget();
    std::int64_t f = 0;
    try {
        f = OpusPacketClock::frames(packet);
    } catch (const SavedAudioDecodeError&) {
        throw MeetingAudioRemuxError("Invalid Opus packet duration.");
    }
    // Equal timestamps are accepted, while a decrease, a non-finite value or anything below -120
    // ms is refused.
    if (!std::isfinite(timestampMs) || timestampMs < -120 || timestampMs < previousMs) beyondBudget();
    const double position = timestampMs * 48'000 / 1'000;
    if (position > static_cast<double>(maximumFrames)) beyondBudget();
    previousMs = timestampMs;

    const auto s = static_cast<std::int64_t>(std::round(position));
    std::int64_t a = expected.value_or(s);
    // A shift shorter than one packet counts as jitter and is ignored. With f = 960 and 1920
    // expected, a timestamp at 2000 stays at 1920, one at 2880 moves the packet there, and one at
    // 960 throws.
    if (std::llabs(s - a) >= f) {
        if (s - a <= 0) throw MeetingAudioRemuxError("This recording's audio packets go back in time.");
        a = s;
    }
    expected = a + f;

    if (framesPerPacket == 0) {
        framesPerPacket = f;
        // Silence comes in whole packets, so the start is rounded up and the excess becomes
        // priming. For a = 1000 and f = 960, two silence packets cover 1920 frames and priming is
        // preSkip + 920. A negative start adds no silence and its size goes into priming.
        // framesPerPacket is set first because addSilence needs it.
        const std::int64_t leading = a >= 1 ? ceilDivide(a, f) : 0;
        priming = preSkip + leading * f - a;
        if (leading > 0) addSilence(leading);
    } else {
        if (f != framesPerPacket) throw MeetingAudioRemuxError("This recording's audio packets change length.");
        // Compares where the packet belongs in the file with the frames planned so far, silence
        // included, so rounding errors don't build up from gap to gap.
        const std::int64_t gap = a + (priming - preSkip) - framesPerPacket * packets;
        if (gap >= 1) {
            // Rounds to the nearest whole packet: at f = 960 a gap of 1400 adds one silence packet
            // and a gap of 400 adds none.
            const std::int64_t count = (gap + f / 2) / f;
            if (count > 0) addSilence(count);
        }
    }

    const auto size = static_cast<std::int64_t>(packet.size());
    steps.push_back(Step::packet(size));
    packets += 1;
    audioBytes += size;
    tableBytes += static_cast<std::int64_t>(varint(size).size());

    // Tested last so that the silence just planned counts toward both limits.
    if (packets > 2 * maximumPackets || validFrames() > maximumFrames) beyondBudget();
}

// A run takes one step, but the sums grow for each packet in it, because header() writes a table
// entry per packet.
void OpusCAFLayout::addSilence(std::int64_t count) {
    if (!steps.empty() && steps.back().kind == Step::Kind::silence) {
        steps.back().value += count;
    } else {
        steps.push_back(Step::silence(count));
    }
    const auto length = static_cast<std::int64_t>(silence(framesPerPacket, channels).size());
    packets += count;
    audioBytes += count * length;
    tableBytes += count * static_cast<std::int64_t>(varint(length).size());
}

std::vector<std::uint8_t> OpusCAFLayout::header() const {
    std::vector<std::uint8_t> out;
    // The fixed part is 8 bytes of file header, 44 of desc, 36 of pakt before its entries, and 16
    // of data up to the edit count.
    out.reserve(static_cast<std::size_t>(104 + tableBytes));
    put(out, "caff");
    put(out, 1, 2);
    put(out, 0, 2);

    put(out, "desc");
    put(out, 32, 8);
    put(out, std::bit_cast<std::uint64_t>(48000.0), 8);
    put(out, "opus");
    put(out, 0, 4);
    // Zero bytes per packet marks the size as variable, so readers depend on the pakt entries.
    put(out, 0, 4);
    put(out, static_cast<std::uint64_t>(framesPerPacket), 4);
    put(out, static_cast<std::uint64_t>(channels), 4);
    put(out, 0, 4);

    put(out, "pakt");
    // The 24 covers the two 8-byte counts and the two 4-byte frame fields before the entries.
    put(out, static_cast<std::uint64_t>(tableBytes + 24), 8);
    put(out, static_cast<std::uint64_t>(packets), 8);
    put(out, static_cast<std::uint64_t>(validFrames()), 8);
    put(out, static_cast<std::uint64_t>(priming), 4);
    put(out, 0, 4);
    const auto silenceEntry = varint(static_cast<std::int64_t>(silence(framesPerPacket, channels).size()));
    for (const auto& step : steps) {
        if (step.kind == Step::Kind::packet) {
            const auto entry = varint(step.value);
            out.insert(out.end(), entry.begin(), entry.end());
        } else {
            for (std::int64_t i = 0; i < step.value; ++i)
                out.insert(out.end(), silenceEntry.begin(), silenceEntry.end());
        }
    }

    put(out, "data");
    put(out, static_cast<std::uint64_t>(audioBytes + 4), 8);
    put(out, 0, 4);
    return out;
}

// Uses the longest of the 20, 10, 5 and 2.5 ms frames that divides the length. Mono 2880 becomes
// three 20 ms frames: FB 03, then FF FE three times. A single frame needs no count byte, so mono
// 960 is F8 FF FE.
std::vector<std::uint8_t> OpusCAFLayout::silence(std::int64_t frames, int channels) {
    if (frames <= 0 || frames > 5760 || frames % 120 != 0) return {};
    std::int64_t frameSize = 120;
    std::uint8_t toc = 0xE0;
    for (const auto& [size, byte] : {std::pair<std::int64_t, std::uint8_t>{960, 0xF8}, {480, 0xF0}, {240, 0xE8}}) {
        if (frames % size == 0) {
            frameSize = size;
            toc = byte;
            break;
        }
    }
    if (channels == 2) toc |= 0x04;
    const std::int64_t count = frames / frameSize;
    std::vector<std::uint8_t> out;
    if (count == 1) {
        out = {toc, 0xFF, 0xFE};
    } else {
        out = {static_cast<std::uint8_t>(toc | 0x03), static_cast<std::uint8_t>(count)};
        for (std::int64_t i = 0; i < count; ++i) {
            out.push_back(0xFF);
            out.push_back(0xFE);
        }
    }
    return out;
}

// The last byte has its high bit clear and the ones before it have it set: 300 becomes 82 2C, and
// 0 still takes one byte.
std::vector<std::uint8_t> OpusCAFLayout::varint(std::int64_t value) {
    std::vector<std::uint8_t> out;
    auto v = static_cast<std::uint64_t>(value);
    out.push_back(static_cast<std::uint8_t>(v & 0x7F));
    while ((v >>= 7) != 0) out.insert(out.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
    return out;
}

}  // namespace orvane
