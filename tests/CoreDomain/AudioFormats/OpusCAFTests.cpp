/*
 * Checks the two passes that put Opus packets into a CAF file. In the first pass the layout takes
 * each packet with its time in milliseconds and plans packets, silence and priming, from which it
 * builds the complete header. In the second pass the writer gets the same packets in the same
 * order, fills in the planned silence and refuses anything that departs from the plan. The header
 * holds a table of packet sizes ahead of the audio, so the plan must be finished before the writer
 * starts.
 */
#include "CoreDomain/AudioFormats/OpusCAFLayout.hpp"
#include "CoreDomain/AudioFormats/OpusCAFWriter.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "CoreDomain/Playback/WebMFixtures.hpp"

namespace orvane {
namespace {

using namespace test;
using Step = OpusCAFLayout::Step;

// The tests compare whole messages, so a change of wording in the layout or the writer must be
// repeated here.
const std::string budget = "This audio exceeds the supported playback timeline or packet budget.";
const std::string backInTime = "This recording's audio packets go back in time.";
const std::string changeLength = "This recording's audio packets change length.";
const std::string badDuration = "Invalid Opus packet duration.";
const std::string cafUnsupported = "Unsupported WebM audio configuration.";
const std::string cafSourceChanged = "The original recording changed during playback preparation.";

// The channel count goes into both the OpusHead and the track entry, because a track where the two
// disagree is refused.
WebMOpusTrack cafTrack(int channels = 1, std::uint16_t preSkip = 312) {
    return WebMOpusTrack{1, std::nullopt, WebMOpusMuxer::opusHead(static_cast<std::uint8_t>(channels), preSkip, 48000),
                         static_cast<std::uint64_t>(channels)};
}

// A 20 ms mono packet of `size` bytes.
Bytes packet20(std::size_t size, std::uint8_t fill = 0x11) {
    Bytes p(size, fill);
    // The first byte tells an Opus decoder the length and channels: F8 is one 20 ms full-band mono
    // frame, or 960 frames at 48 kHz. Setting it needs a size of at least 1.
    p[0] = 0xF8;
    return p;
}

// Returns the message of a remux error, or nullopt when the body finishes. Exceptions of other
// types pass through and fail the test.
std::optional<std::string> failure(auto&& body) {
    try {
        body();
        return std::nullopt;
    } catch (const MeetingAudioRemuxError& error) {
        return error.message;
    }
}

TEST(OpusCAFLayout, Varint) {
    // Seven bits go in each byte, highest group first, and every byte but the last has its top bit
    // set. 300 is 2 * 128 + 44, which gives 82 2C.
    const std::vector<std::pair<std::int64_t, Bytes>> cases = {
        {0, {0x00}},         {100, {0x64}},       {127, {0x7F}},
        {128, {0x81, 0x00}}, {300, {0x82, 0x2C}}, {16384, {0x81, 0x80, 0x00}},
    };
    for (const auto& [value, bytes] : cases) EXPECT_EQ(OpusCAFLayout::varint(value), bytes) << value;
}

TEST(OpusCAFLayout, SilencePackets) {
    struct Case {
        std::int64_t frames;
        int channels;
        Bytes packet;
    };
    // One silent frame is a first byte followed by FF FE, and stereo adds 4 to the first byte.
    // Longer packets set its low two bits and add a count byte: 1920 is two 20 ms frames, hence FB
    // 02 and two FF FE pairs. The result is empty for 5880, which is above the 120 ms maximum of
    // 5760, and for 100, which is no Opus frame length.
    const std::vector<Case> cases = {
        {960, 1, {0xF8, 0xFF, 0xFE}},
        {960, 2, {0xFC, 0xFF, 0xFE}},
        {1920, 1, {0xFB, 0x02, 0xFF, 0xFE, 0xFF, 0xFE}},
        {480, 1, {0xF0, 0xFF, 0xFE}},
        {240, 2, {0xEC, 0xFF, 0xFE}},
        {120, 1, {0xE0, 0xFF, 0xFE}},
        {360, 1, {0xE3, 0x03, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFE}},
        {2880, 1, {0xFB, 0x03, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFE}},
        {5760, 2, {0xFF, 0x06, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFE, 0xFF, 0xFE}},
        {5880, 1, {}},
        {100, 1, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(OpusCAFLayout::silence(c.frames, c.channels), c.packet) << c.frames;
}

TEST(OpusCAFLayout, RefusedTracks) {
    // Starts from a valid mono track and alters only its OpusHead, so each refusal below comes
    // from that one change.
    auto withHead = [](auto change) {
        auto track = cafTrack();
        change(*track.codecPrivate);
        return track;
    };
    // Refused are three channels, a missing head, a head cut short, a wrong signature, version 2,
    // a channel count that differs from the track's, and a channel mapping family other than 0.
    std::vector<WebMOpusTrack> refused = {
        WebMOpusTrack{1, std::nullopt, WebMOpusMuxer::opusHead(3, 0, 48000), 3},
        WebMOpusTrack{1, std::nullopt, std::nullopt, 1},
        withHead([](Bytes& h) { h.pop_back(); }),
        withHead([](Bytes& h) { h[0] = 'o'; }),
        withHead([](Bytes& h) { h[8] = 2; }),
        withHead([](Bytes& h) { h[9] = 2; }),
        withHead([](Bytes& h) { h[18] = 1; }),
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        // The constructor itself must throw, before a packet is added.
        EXPECT_EQ(failure([&] { OpusCAFLayout(refused[i], 100, 1000); }), cafUnsupported) << i;
    }
    // A longer OpusHead is accepted.
    auto longer = withHead([](Bytes& h) { h.push_back(0); });
    EXPECT_EQ(failure([&] { OpusCAFLayout(longer, 100, 1000); }), std::nullopt);
}

TEST(OpusCAFLayout, Planning) {
    // Packets are pairs of bytes and a start time in milliseconds. Priming is in 48 kHz frames,
    // and steps and priming count only where no error is expected.
    struct Case {
        std::string name;
        std::vector<std::pair<Bytes, double>> packets;
        std::vector<Step> steps;
        std::int64_t priming;
        std::optional<std::string> error = std::nullopt;
    };
    const Bytes p = packet20(10);
    const Bytes p10ms = {0xF0, 1};
    std::vector<std::pair<Bytes, double>> thirtyOne;
    for (int n = 0; n < 31; ++n) thirtyOne.push_back({p, n * 20.0});
    // Silence comes in whole packets. A first packet at 10 ms needs 480 frames but gets a silence
    // of 960, and the surplus 480 joins the priming so that playback still starts on time. A
    // negative start adds to the priming in the same way: -20 ms adds 960. Later gaps are rounded:
    // from 20 ms to 50 ms is 1.5 packets, which becomes 2.
    const std::vector<Case> cases = {
        {"20 ms packets in a row",
         {{p, 0}, {p, 20}, {p, 40}},
         {Step::packet(10), Step::packet(10), Step::packet(10)},
         312},
        {"first packet at one second", {{p, 1000}}, {Step::silence(50), Step::packet(10)}, 312},
        {"first packet at 10 ms", {{p, 10}}, {Step::silence(1), Step::packet(10)}, 312 + 480},
        {"first packet at -20 ms", {{p, -20}}, {Step::packet(10)}, 312 + 960},
        {"a gap of five packets",
         {{p, 0}, {p, 20}, {p, 140}},
         {Step::packet(10), Step::packet(10), Step::silence(5), Step::packet(10)},
         312},
        {"jitter keeps the anchor",
         {{p, 0}, {p, 21}, {p, 40}},
         {Step::packet(10), Step::packet(10), Step::packet(10)},
         312},
        {"a gap rounds to whole packets",
         {{p, 0}, {p, 50}},
         {Step::packet(10), Step::silence(2), Step::packet(10)},
         312},
        {"silence runs merge", {{p, 100}}, {Step::silence(5), Step::packet(10)}, 312},
        {"the same time again", {{p, 0}, {p, 20}, {p, 20}}, {}, 0, backInTime},
        {"an earlier time", {{p, 0}, {p, 20}, {p, 19}}, {}, 0, budget},
        {"a shorter packet", {{p, 0}, {p10ms, 20}}, {}, 0, changeLength},
        {"an empty packet", {{Bytes{}, 0}}, {}, 0, budget},
        {"a packet above 1 MiB", {{packet20(1'048'577), 0}}, {}, 0, budget},
        {"a packet of 1 MiB", {{packet20(1'048'576), 0}}, {Step::packet(1'048'576)}, 312},
        {"an unreadable TOC", {{Bytes{0xFB, 0x07}, 0}}, {}, 0, badDuration},
        {"not a number", {{p, std::numeric_limits<double>::quiet_NaN()}}, {}, 0, budget},
        {"infinite", {{p, std::numeric_limits<double>::infinity()}}, {}, 0, budget},
        {"before -120 ms", {{p, -120.5}}, {}, 0, budget},
        {"at -120 ms", {{p, -120}}, {Step::packet(10)}, 312 + 5760},
        {"past the longest timeline", {{p, 60'000.5}}, {}, 0, budget},
        {"too many source packets", thirtyOne, {}, 0, budget},
        {"too many planned packets", {{p, 0}, {p, 1200}}, {}, 0, budget},
        {"as many planned packets as allowed",
         {{p, 0}, {p, 1180}},
         {Step::packet(10), Step::silence(58), Step::packet(10)},
         312},
    };
    for (const auto& c : cases) {
        // The 31st source packet is refused here, while the plan with its silence may reach 60
        // packets. A second packet at 1180 ms gives 1 + 58 + 1 = 60 and passes, and at 1200 ms it
        // gives 61 and fails.
        OpusCAFLayout layout(cafTrack(), 30, 60'000);
        std::optional<std::string> error;
        for (const auto& [packet, t] : c.packets) {
            error = failure([&, &packet = packet, &t = t] { layout.add(packet, t); });
            if (error) break;
        }
        EXPECT_EQ(error, c.error) << c.name;
        // Adding stopped at the refused packet, so there is no finished plan to compare.
        if (c.error) continue;
        EXPECT_EQ(layout.steps, c.steps) << c.name;
        EXPECT_EQ(layout.priming, c.priming) << c.name;
        std::int64_t planned = 0;
        // The value of a silence step is a number of packets, but that of a packet step is its
        // size in bytes, so the latter counts as one.
        for (const auto& s : c.steps) planned += s.kind == Step::Kind::packet ? 1 : s.value;
        EXPECT_EQ(layout.packets, planned) << c.name;
        EXPECT_EQ(layout.validFrames(), 960 * planned - c.priming) << c.name;
    }
}

TEST(OpusCAFLayout, ValidFramesBeyondTheLimitAreRefused) {
    // Two seconds allowed: the 101st 20 ms packet ends past it.
    OpusCAFLayout layout(cafTrack(1, 0), 1000, 2000);
    // With no pre-skip each packet adds its full 960 frames, so 100 of them reach 96,000 frames,
    // exactly 2000 ms.
    const Bytes p = packet20(4);
    for (int n = 0; n < 100; ++n) layout.add(p, n * 20.0);
    EXPECT_EQ(failure([&] { layout.add(p, 2000); }), budget);
}

TEST(OpusCAFLayout, OnePacketHeader) {
    OpusCAFLayout layout(cafTrack(1, 312), 10, 1000);
    layout.add(packet20(100), 0);
    const Bytes h = layout.header();
    // The sum is 8 for the file header, 12 + 32 for desc, 12 + 24 + 1 for pakt with its one table
    // byte, and 12 + 4 for the start of data.
    ASSERT_EQ(h.size(), 105U);
    EXPECT_EQ(Bytes(h.begin(), h.begin() + 8), (Bytes{'c', 'a', 'f', 'f', 0, 1, 0, 0}));
    EXPECT_EQ(Bytes(h.begin() + 8, h.begin() + 12), (Bytes{'d', 'e', 's', 'c'}));
    EXPECT_EQ(readBigEndian(h, 12, 8), 32U);
    EXPECT_EQ(std::bit_cast<double>(readBigEndian(h, 20, 8)), 48000.0);
    EXPECT_EQ(Bytes(h.begin() + 28, h.begin() + 32), (Bytes{'o', 'p', 'u', 's'}));
    EXPECT_EQ(readBigEndian(h, 32, 4), 0U);
    // Zero bytes per packet marks the size as variable, which is why the file needs the pakt
    // table.
    EXPECT_EQ(readBigEndian(h, 36, 4), 0U);
    EXPECT_EQ(readBigEndian(h, 40, 4), 960U);
    EXPECT_EQ(readBigEndian(h, 44, 4), 1U);
    EXPECT_EQ(readBigEndian(h, 48, 4), 0U);
    EXPECT_EQ(Bytes(h.begin() + 52, h.begin() + 56), (Bytes{'p', 'a', 'k', 't'}));
    EXPECT_EQ(readBigEndian(h, 56, 8), 25U);
    EXPECT_EQ(readBigEndian(h, 64, 8), 1U);
    // Valid frames leave out the priming: 960 - 312 = 648. The priming itself follows in the next
    // field.
    EXPECT_EQ(readBigEndian(h, 72, 8), 648U);
    EXPECT_EQ(readBigEndian(h, 80, 4), 312U);
    EXPECT_EQ(readBigEndian(h, 84, 4), 0U);
    EXPECT_EQ(h[88], 0x64);
    EXPECT_EQ(Bytes(h.begin() + 89, h.begin() + 93), (Bytes{'d', 'a', 't', 'a'}));
    // The data size includes the 4-byte edit count ahead of the audio: 4 + 100 = 104.
    EXPECT_EQ(readBigEndian(h, 93, 8), 104U);
    EXPECT_EQ(readBigEndian(h, 101, 4), 0U);

    MemoryFile file;
    OpusCAFWriter writer(layout, file.output());
    EXPECT_TRUE(file.writes.empty());  // a small header waits for the packets
    writer.add(packet20(100));
    writer.finish();
    ASSERT_EQ(file.bytes.size(), 205U);
    EXPECT_EQ(Bytes(file.bytes.begin(), file.bytes.begin() + 105), h);
    EXPECT_EQ(Bytes(file.bytes.begin() + 105, file.bytes.end()), packet20(100));
}

TEST(OpusCAFWriter, WritesPacketsWithPlannedSilence) {
    // The first packet at 40 ms needs two silent packets before it. The second ends at 80 ms, so
    // the third at 140 ms needs three.
    const std::vector<std::pair<Bytes, double>> source = {
        {packet20(300, 0xA1), 40}, {packet20(7, 0xA2), 60}, {packet20(9, 0xA3), 140}};
    OpusCAFLayout layout(cafTrack(2, 0), 100, 10'000);
    for (const auto& [p, t] : source) {
        auto stereo = p;
        stereo[0] = 0xFC;
        layout.add(stereo, t);
    }
    EXPECT_EQ(layout.steps, (std::vector<Step>{Step::silence(2), Step::packet(300), Step::packet(7), Step::silence(3),
                                               Step::packet(9)}));
    MemoryFile file;
    OpusCAFWriter writer(layout, file.output());
    for (const auto& [p, t] : source) {
        // The writer must get the same bytes and order as the layout did, so the change to a
        // stereo first byte is made again on a copy.
        auto stereo = p;
        stereo[0] = 0xFC;
        writer.add(stereo);
    }
    writer.finish();
    const Bytes silence = {0xFC, 0xFF, 0xFE};
    auto stereo = [](Bytes p) {
        p[0] = 0xFC;
        return p;
    };
    const Bytes data = concat({silence, silence, stereo(packet20(300, 0xA1)), stereo(packet20(7, 0xA2)), silence,
                               silence, silence, stereo(packet20(9, 0xA3))});
    const Bytes h = layout.header();
    EXPECT_EQ(file.bytes, concat({h, data}));
    // Table: 3, 3, 300 in two bytes, 7, 3, 3, 3, 9.
    EXPECT_EQ(Bytes(h.begin() + 88, h.begin() + 97), (Bytes{3, 3, 0x82, 0x2C, 7, 3, 3, 3, 9}));
    EXPECT_EQ(readBigEndian(h, 64, 8), 8U);
    EXPECT_EQ(readBigEndian(h, 72, 8), 8U * 960);
}

TEST(OpusCAFWriter, SecondPassMismatches) {
    const Bytes p = packet20(20);
    auto layoutOf = [&](int packets) {
        OpusCAFLayout layout(cafTrack(), 100, 10'000);
        for (int n = 0; n < packets; ++n) layout.add(p, n * 20.0);
        return layout;
    };
    {
        MemoryFile file;
        OpusCAFWriter writer(layoutOf(3), file.output());
        writer.add(p);
        writer.add(p);
        // A missing packet shows only at the end, so finish must be called to detect it.
        EXPECT_EQ(failure([&] { writer.finish(); }), cafSourceChanged);  // the last packet went missing
    }
    {
        MemoryFile file;
        OpusCAFWriter writer(layoutOf(3), file.output());
        writer.add(p);
        // The packet has 21 bytes where the plan says 20; writing it would make the size table
        // wrong.
        EXPECT_EQ(failure([&] { writer.add(packet20(21)); }), cafSourceChanged);
    }
    {
        MemoryFile file;
        OpusCAFWriter writer(layoutOf(1), file.output());
        writer.add(p);
        EXPECT_EQ(failure([&] { writer.add(p); }), cafSourceChanged);  // one packet more than planned
    }
}

TEST(OpusCAFWriter, WritesForwardInLargePieces) {
    // 300,000 one-byte table entries: the header alone passes 256 KiB and is written at once.
    OpusCAFLayout layout(cafTrack(1, 0), 400'000, 7'000'000);
    const Bytes p = packet20(50);
    // The last packet ends at 6,000,000 ms, within the limit of 7,000,000. Each size of 50 fits
    // one table byte, so the header is 104 + 300,000 bytes long.
    for (int n = 0; n < 300'000; ++n) layout.add(p, n * 20.0);
    MemoryFile file;
    OpusCAFWriter writer(layout, file.output());
    ASSERT_EQ(file.writes.size(), 1U);
    EXPECT_EQ(file.writes[0], (std::pair<std::int64_t, std::size_t>{0, 300'104}));
    for (int n = 0; n < 300'000; ++n) writer.add(p);
    writer.finish();
    std::int64_t expectedOffset = 0;
    // Each write must begin where the previous one ended, so the output never has to seek back.
    // Only the last piece may be smaller than flushBytes.
    for (std::size_t i = 0; i < file.writes.size(); ++i) {
        EXPECT_EQ(file.writes[i].first, expectedOffset);
        if (i + 1 < file.writes.size()) {
            EXPECT_GE(file.writes[i].second, OpusCAFWriter::flushBytes);
        }
        expectedOffset += static_cast<std::int64_t>(file.writes[i].second);
    }
    EXPECT_EQ(expectedOffset, 300'104 + 300'000 * 50);
}

TEST(OpusCAFWriter, OutputFailuresPassThrough) {
    struct Full : std::exception {};
    OpusCAFLayout layout(cafTrack(), 10, 1000);
    layout.add(packet20(10), 0);
    // The output throws a type that the writer doesn't know. This small file stays buffered
    // through add, so the output is first called, and throws, in finish.
    OpusCAFWriter writer(layout, [](auto, std::int64_t) { throw Full(); });
    writer.add(packet20(10));
    EXPECT_THROW(writer.finish(), Full);
}

}  // namespace
}  // namespace orvane
