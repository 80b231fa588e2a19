/*
 * Checks the bytes that SeekableWebMWriter produces for one Opus track and the durations that
 * opusPacketDurationSeconds reads from packets. The writer puts a header with reserved fields at
 * offset 0 when it is constructed, adds clusters as packets come in, and on finish appends the
 * cues and fills in the reserved fields. Most tests write to a file in memory and look at it by
 * fixed offset, by walking its EBML elements or by demuxing it. Positions stored in the file count
 * from byte 48, where the Segment's data begins.
 */
#include "CoreDomain/AudioFormats/SeekableWebMWriter.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "CoreDomain/Playback/WebMFixtures.hpp"

namespace orvane {
namespace {

using namespace test;

// A mono OpusHead of 19 bytes with a pre-skip of 312 samples, which the writer also uses to work
// out SeekPreRoll.
const Bytes head312 = WebMOpusMuxer::opusHead(1, 312, 48000);

WebMOpusTrack opusTrack(std::optional<Bytes> codecPrivate = head312, std::optional<std::uint64_t> uid = 9) {
    return WebMOpusTrack{1, uid, std::move(codecPrivate), 1};
}

using Children = std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>>;

// The Segment's children of a finished file.
Children segmentChildren(const Bytes& file) { return EBMLSlice::children(std::span(file).subspan(48)); }

// Returns each cue's time and Cluster position, and checks on the way that the elements come in
// the order the indexes assume. The position still needs 48 added to become a file offset.
std::vector<std::pair<std::uint64_t, std::uint64_t>> cuePoints(const Bytes& file) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& [id, cues] : segmentChildren(file)) {
        if (id != 0x1C53BB6B) continue;
        for (const auto& [pointID, point] : EBMLSlice::children(cues)) {
            EXPECT_EQ(pointID, 0xBBU);
            auto fields = EBMLSlice::children(point);
            EXPECT_EQ(fields[0].first, 0xB3U);
            auto positions = EBMLSlice::children(fields[1].second);
            EXPECT_EQ(EBMLSlice::uint(positions[0].second), 1U);
            out.emplace_back(EBMLSlice::uint(fields[0].second), EBMLSlice::uint(positions[1].second));
        }
    }
    return out;
}

// Runs a whole recording in the required order: construct, add, finish. It also checks that the
// length finish returns is the real file size.
Bytes written(const std::vector<std::pair<Bytes, double>>& packets, double durationMs = 0,
              WebMOpusTrack track = opusTrack()) {
    MemoryFile file;
    SeekableWebMWriter writer(track, file.output());
    for (const auto& [packet, t] : packets) writer.add(packet, t);
    const auto length = writer.finish(durationMs);
    EXPECT_EQ(length, static_cast<std::int64_t>(file.bytes.size()));
    return file.bytes;
}

TEST(SeekableWebMWriter, FixedOffsetsOfTheHeader) {
    MemoryFile file;
    SeekableWebMWriter writer(opusTrack(), file.output());
    const Bytes& b = file.bytes;
    // The whole header goes out in a single write from the constructor, before any packet exists.
    ASSERT_EQ(file.writes.size(), 1U);
    EXPECT_EQ(file.writes[0].first, 0);
    // The sizes fix the later offsets. 0x9F is a one-byte size of 31, so the EBML header ends at 5
    // + 31 = 36, and 12 bytes of Segment ID and size lead to 48. The SeekHead's 0xBF is 63: 48 + 5
    // + 63 = 116. The Info's 0xA4 is 36: 116 + 5 + 36 = 157.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 5), (Bytes{0x1A, 0x45, 0xDF, 0xA3, 0x9F}));
    EXPECT_TRUE(contains(Bytes(b.begin(), b.begin() + 36), {0x42, 0x87, 0x81, 0x02}));  // DocTypeVersion 2
    EXPECT_EQ(Bytes(b.begin() + 36, b.begin() + 48), (Bytes{0x18, 0x53, 0x80, 0x67, 0x01, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 53), (Bytes{0x11, 0x4D, 0x9B, 0x74, 0xBF}));
    EXPECT_EQ(Bytes(b.begin() + 116, b.begin() + 121), (Bytes{0x15, 0x49, 0xA9, 0x66, 0xA4}));
    EXPECT_EQ(Bytes(b.begin() + 146, b.begin() + 157), (Bytes{0x44, 0x89, 0x88, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(b.begin() + 157, b.begin() + 161), (Bytes{0x16, 0x54, 0xAE, 0x6B}));
    const Bytes tracks(b.begin() + 157, b.end());
    // SeekPreRoll: 312 samples of pre-skip are 6,500,000 ns.
    EXPECT_TRUE(contains(tracks, {0x56, 0xBB, 0x83, 0x63, 0x2E, 0xA0}));
    EXPECT_TRUE(contains(tracks, {0x56, 0xAA, 0x81, 0x00}));  // CodecDelay 0
    EXPECT_TRUE(contains(tracks, {0x9C, 0x81, 0x00}));        // FlagLacing 0
    EXPECT_TRUE(contains(tracks, {0x22, 0xB5, 0x9C, 0x83, 'u', 'n', 'd'}));
    EXPECT_TRUE(contains(tracks, concat({{0x63, 0xA2, 0x93}, head312})));
    EXPECT_TRUE(contains(tracks, {0xB5, 0x84, 0x47, 0x3B, 0x80, 0x00, 0x9F, 0x81, 0x01}));
}

TEST(SeekableWebMWriter, FinishPatchesSegmentSizeSeekHeadAndDuration) {
    const Bytes b = written({{{0xF8, 1}, 0}, {{0xF8, 2}, 20}}, 1234.5);
    EXPECT_EQ(b[40], 0x01);
    // Byte 40 marks an eight-byte size, so the value is in the seven bytes after it. It leaves out
    // the 48 bytes before the Segment's data.
    EXPECT_EQ(readBigEndian(b, 41, 7), b.size() - 48);
    EXPECT_EQ(std::bit_cast<double>(readBigEndian(b, 149, 8)), 1234.5);
    const auto children = segmentChildren(b);
    ASSERT_EQ(children.size(), 5U);  // SeekHead, Info, Tracks, Cluster, Cues
    EXPECT_EQ(children[0].first, 0x114D9B74U);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seeks;
    for (const auto& [id, seek] : EBMLSlice::children(children[0].second)) {
        EXPECT_EQ(id, 0x4DBBU);
        const auto fields = EBMLSlice::children(seek);
        // The positions have a fixed width of 8 bytes, so finish can fill them in without moving
        // what follows.
        EXPECT_EQ(fields[1].second.size(), 8U);
        seeks.emplace_back(EBMLSlice::uint(fields[0].second), EBMLSlice::uint(fields[1].second));
    }
    // The Cues payload follows its 4-byte ID and 1-byte size.
    const auto cuesAt = static_cast<std::uint64_t>(children[4].second.data() - b.data()) - 5 - 48;
    // Info starts at file offset 116 and Tracks at 157; less 48 these are 68 and 109.
    EXPECT_EQ(seeks, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                         {0x1549A966, 68}, {0x1654AE6B, 109}, {0x1C53BB6B, cuesAt}}));
    EXPECT_EQ(children[4].first, 0x1C53BB6BU);
}

TEST(SeekableWebMWriter, FinishWithoutPackets) {
    const Bytes b = written({});
    const auto children = segmentChildren(b);
    ASSERT_EQ(children.size(), 4U);
    EXPECT_EQ(children[3].first, 0x1C53BB6BU);
    EXPECT_TRUE(children[3].second.empty());
    EXPECT_EQ(Bytes(b.end() - 5, b.end()), (Bytes{0x1C, 0x53, 0xBB, 0x6B, 0x80}));
    EXPECT_EQ(readBigEndian(b, 41, 7), b.size() - 48);
    // Each Seek takes 21 bytes, and its position value starts 13 bytes in, after 3 bytes of Seek
    // header, 7 of SeekID and 3 of SeekPosition header. The empty Cues are the last 5 bytes of the
    // file.
    EXPECT_EQ(readBigEndian(b, 48 + 5 + 2 * 21 + 13, 8), b.size() - 5 - 48);  // third SeekPosition
}

TEST(SeekableWebMWriter, ClustersAndCues) {
    struct Case {
        std::string name;
        std::vector<double> times;
        std::vector<double> readBack;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> cueTimes;  // (time, 0): positions checked apart
    };
    std::vector<double> second;
    for (int t = 0; t <= 1000; t += 20) second.push_back(t);
    // A Cluster spans less than 1000 ms, so a packet at 1000 opens a new one with its own cue,
    // while one at 999 does not. A slightly negative first packet goes into a Cluster at 0 with a
    // negative offset. Halves round away from zero: -0.5 becomes -1 and 12.5 becomes 13.
    const std::vector<Case> cases = {
        {"one second of 20 ms packets", second, second, {{0, 0}, {1000, 0}}},
        {"early first packet", {-20, 0}, {-20, 0}, {{0, 0}}},
        {"times round to whole milliseconds", {-0.5, 12.4, 12.5}, {-1, 12, 13}, {{0, 0}}},
        {"a long gap", {0, 5000}, {0, 5000}, {{0, 0}, {5000, 0}}},
        {"999 ms stays in the cluster", {0, 999}, {0, 999}, {{0, 0}}},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<Bytes, double>> packets;
        for (std::size_t i = 0; i < c.times.size(); ++i) {
            packets.push_back({{0xF8, static_cast<std::uint8_t>(i)}, c.times[i]});
        }
        const Bytes b = written(packets);
        const auto result = demux(b);
        ASSERT_EQ(result.error, std::nullopt) << c.name;
        ASSERT_EQ(result.packets.size(), c.readBack.size()) << c.name;
        for (std::size_t i = 0; i < c.readBack.size(); ++i) {
            EXPECT_EQ(result.packets[i].timestampMs, c.readBack[i]) << c.name << " " << i;
            EXPECT_EQ(result.packets[i].frame, packets[i].first) << c.name;
        }
        const auto cues = cuePoints(b);
        ASSERT_EQ(cues.size(), c.cueTimes.size()) << c.name;
        for (std::size_t i = 0; i < cues.size(); ++i) {
            EXPECT_EQ(cues[i].first, c.cueTimes[i].first) << c.name;
            // Each cue points at its Cluster, relative to the Segment's data.
            EXPECT_EQ(readBigEndian(b, 48 + cues[i].second, 4), 0x1F43B675U) << c.name;
        }
    }
}

TEST(SeekableWebMWriter, SimpleBlockBytes) {
    const Bytes b = written({{{0xF8, 0x01}, 0}, {{0xAA, 0xBB, 0xCC}, 5}});
    // The size 0x87 is 7: one byte of track number, two of relative time (5 ms), one of flags and
    // three of packet.
    EXPECT_TRUE(contains(b, {0xA3, 0x87, 0x81, 0x00, 0x05, 0x80, 0xAA, 0xBB, 0xCC}));
}

TEST(SeekableWebMWriter, TrackUIDAndSeekPreRoll) {
    struct Case {
        std::optional<std::uint64_t> uid;
        std::optional<Bytes> codecPrivate;
        Bytes uidElement;
        Bytes preRollElement;
    };
    const Bytes preRoll80ms = {0x56, 0xBB, 0x84, 0x04, 0xC4, 0xB4, 0x00};
    // A missing or zero UID is written as 1. The pre-roll is the pre-skip in nanoseconds, so 1
    // sample gives 20833, or 0x5161. A head that is absent or cut to 18 bytes gives 80 ms instead.
    const std::vector<Case> cases = {
        {std::nullopt, head312, {0x73, 0xC5, 0x81, 0x01}, {0x56, 0xBB, 0x83, 0x63, 0x2E, 0xA0}},
        {0, head312, {0x73, 0xC5, 0x81, 0x01}, {0x56, 0xBB, 0x83, 0x63, 0x2E, 0xA0}},
        {1, head312, {0x73, 0xC5, 0x81, 0x01}, {0x56, 0xBB, 0x83, 0x63, 0x2E, 0xA0}},
        {7, WebMOpusMuxer::opusHead(1, 0, 48000), {0x73, 0xC5, 0x81, 0x07}, {0x56, 0xBB, 0x81, 0x00}},
        {7, WebMOpusMuxer::opusHead(1, 1, 48000), {0x73, 0xC5, 0x81, 0x07}, {0x56, 0xBB, 0x82, 0x51, 0x61}},
        {7, Bytes(head312.begin(), head312.begin() + 18), {0x73, 0xC5, 0x81, 0x07}, preRoll80ms},
        {7, std::nullopt, {0x73, 0xC5, 0x81, 0x07}, preRoll80ms},
    };
    for (const auto& c : cases) {
        const Bytes b = written({}, 0, opusTrack(c.codecPrivate, c.uid));
        EXPECT_TRUE(contains(b, c.uidElement)) << c.uid.value_or(99);
        EXPECT_TRUE(contains(b, c.preRollElement)) << c.uid.value_or(99);
    }
    // CodecPrivate present with no bytes is written with size 0.
    EXPECT_TRUE(
        contains(written({}, 0, opusTrack(Bytes{})), {0x86, 0x86, 'A', '_', 'O', 'P', 'U', 'S', 0x63, 0xA2, 0x80}));
}

TEST(SeekableWebMWriter, UnrepresentableTimesWriteNoBlock) {
    // -32768.6 rounds to -32769, one below what a signed 16-bit offset can hold, and 1e19 is
    // beyond a 64-bit integer.
    for (double t :
         {-32768.6, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 1e19}) {
        MemoryFile file;
        SeekableWebMWriter writer(opusTrack(), file.output());
        EXPECT_THROW(writer.add(Bytes{0xF8}, t), MeetingAudioRemuxError) << t;
        writer.finish(0);
        // Four children mean no Cluster: the rejected packet left nothing behind, and the writer
        // could still be finished.
        EXPECT_EQ(segmentChildren(file.bytes).size(), 4U) << t;
    }
    // The earliest time that fits a 16-bit offset from a Cluster at 0.
    EXPECT_EQ(demux(written({{{0xF8}, -32768.4}})).packets.at(0).timestampMs, -32768);
}

TEST(SeekableWebMWriter, OutputFailuresPassThrough) {
    struct Full : std::exception {};
    // The header is written during construction, so a full output already shows up there.
    EXPECT_THROW(SeekableWebMWriter(opusTrack(), [](auto, std::int64_t) { throw Full(); }), Full);
    int writes = 0;
    SeekableWebMWriter writer(opusTrack(), [&](auto, std::int64_t) {
        // The first write, the header, succeeds and the next one fails.
        if (++writes > 1) throw Full();
    });
    // This packet is only held in memory. The one at 1000 ms ends its Cluster, and writing that
    // out is what fails.
    writer.add(Bytes{0xF8}, 0);
    EXPECT_THROW(writer.add(Bytes{0xF8}, 1000), Full);
}

TEST(OpusPacketDurationSeconds, FromTheTOCByte) {
    struct Case {
        Bytes packet;
        std::optional<double> seconds;
        std::string error = "Invalid Opus packet duration.";
    };
    // The top five bits of the first byte select the frame length and the low two the frame count:
    // 0 is one frame, 1 is two, and 3 puts the count in the next byte. Thus FB 06 is 6 * 20 = 120
    // ms, the longest allowed; FB 07 would be 140 and 1B 03 would be 180.
    const std::vector<Case> cases = {
        {{0xF8}, 0.02},
        {{0xF9, 0x00}, 0.04},
        {{0xE0}, 0.0025},
        {{0x18}, 0.06},
        {{0x78}, 0.02},
        {{0xFB, 0x06}, 0.12},
        {{0xFB, 0x07}, std::nullopt},
        {{0xFB, 0x00}, std::nullopt},
        {{0xFB}, std::nullopt},
        {{0x19}, 0.12},  // two 60 ms SILK frames
        {{0x1B, 0x03}, std::nullopt},
        {{}, std::nullopt, "Invalid Opus packet."},
    };
    for (const auto& c : cases) {
        try {
            const double seconds = opusPacketDurationSeconds(c.packet);
            // Where an error is expected, seconds is empty, so a duration returned by mistake
            // fails here as well.
            EXPECT_EQ(std::optional(seconds), c.seconds);
        } catch (const MeetingAudioRemuxError& error) {
            EXPECT_EQ(c.seconds, std::nullopt);
            EXPECT_EQ(error.message, c.error);
        }
    }
}

}  // namespace
}  // namespace orvane
