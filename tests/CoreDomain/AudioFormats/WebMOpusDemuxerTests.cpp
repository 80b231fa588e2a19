/*
 * Builds small WebM files in memory, runs them through the demuxer and compares the error text,
 * the reported track and the delivered packets with what is expected. A large table covers
 * truncated, malformed and unusual files, and each row states both an error and a packet count
 * because packets may be delivered before a run fails. The tests after it cover the track
 * callback, timestamps, block groups, the size of the read window and exceptions thrown by
 * callbacks or the source. The last test calls the EBML slice parser directly, without a demuxer.
 */
#include "CoreDomain/AudioFormats/WebMOpusDemuxer.hpp"

#include <gtest/gtest.h>

#include "CoreDomain/Playback/WebMFixtures.hpp"

namespace orvane {
namespace {

using namespace test;

// These six texts are compared for equality with the error of a run, so a change of wording or
// punctuation in the demuxer has to be repeated here.
const std::string unreadable = "This recording's WebM container could not be read.";
const std::string notSingleOpus = "Seekable playback supports single-track Opus WebM audio.";
const std::string unsupported = "Unsupported WebM audio configuration.";
// Expected when a single block or block group is too large. A Cluster time that is too large gives
// the timeline text below instead.
const std::string parserBudget = "This audio exceeds the bounded playback parser budget.";
const std::string timeline = "This audio exceeds the supported playback timeline or packet budget.";
const std::string changed = "The original recording changed during playback preparation.";

// The two packets share their first byte and differ in the second, so comparing payloads shows
// which of them arrived and in which order.
const Bytes a = {0xF8, 0xAA};
const Bytes b = {0xF8, 0xBB};

// The count must not exceed the size, because the subtraction is unsigned and would wrap to a huge
// length.
Bytes withoutLast(Bytes bytes, std::size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
}

Bytes withFrequency(Bytes frequency) {
    EntryOptions o;
    o.frequency = std::move(frequency);
    return webmStart(1'000'000, o);
}

// The parameter is auto so that each row can pass its own lambda. It edits the default entry
// before webmStart builds the file, with the same scale as withFrequency.
Bytes withEntry(auto change) {
    EntryOptions o;
    change(o);
    return webmStart(1'000'000, o);
}

TEST(WebMOpusDemuxer, EdgeCases) {
    // Running out of file and breaking a container rule are different outcomes. An element of the
    // Segment that claims more bytes than the file holds ends the run normally, but a child that
    // claims more than its known-size Cluster holds is unreadable. The row for the second case
    // puts 8 more bytes after the Cluster, so the block's claimed 8 bytes do exist and the
    // Cluster's end is what refuses them. Tracks are stricter: a file cut inside them has no
    // usable track and gives notSingleOpus.
    struct Case {
        std::string name;
        Bytes bytes;
        // No value means that the run ended without an error, which some truncated files do as
        // well as complete ones.
        std::optional<std::string> error;
        // Counted even when the run fails: the row whose source is shorter than its size expects 2
        // packets and then the error.
        std::size_t packets = 0;
        std::int64_t claimedExtra = 0;  // the size handed to the reader beyond the bytes it holds
        int failingCheck = 0;           // the check call that throws; 0: never
    };
    // Rows below cut 1, 5 and 6 bytes off the end. Each cut damages the second block, so that
    // packet is dropped whole, the first is still delivered and the run reports no error.
    const Bytes twoPackets = concat({webmStart(), openCluster(0, {simpleBlock(0, a), simpleBlock(20, b)})});
    // A block body holds 4 bytes before the payload: the track, two bytes of relative time and the
    // flags. With 1,048,636 payload bytes the body is 1,048,640 bytes long, the largest accepted;
    // one more byte is refused.
    const Bytes exactBlock = concat({webmStart(), openCluster(0, {simpleBlock(0, Bytes(1'048'636, 0xF8))})});
    const Bytes overBlock = concat({webmStart(), openCluster(0, {simpleBlock(0, Bytes(1'048'637, 0xF8))})});
    // An unknown-size Cluster has no stored end, so it lasts until an element that belongs to the
    // Segment, such as the next Cluster or Cues. In the flags byte the bits 0x06 select lacing:
    // 0x82 and 0x86 set some of them and are refused, while 0x09 sets only the invisible and
    // discardable bits and passes. A Cluster time of 2^62 is refused and 2^62 - 1 is accepted. A
    // block needs a Timecode in its Cluster first, but a frame with no bytes still counts as a
    // packet.
    const std::vector<Case> cases = {
        {"complete file", twoPackets, std::nullopt, 2},
        {"cut inside the last SimpleBlock", withoutLast(twoPackets, 1), std::nullopt, 1},
        {"cut inside a block header", withoutLast(twoPackets, 5), std::nullopt, 1},
        {"cut inside the second block's element header", withoutLast(twoPackets, 6), std::nullopt, 1},
        {"Tracks and then the end", webmStart(), std::nullopt, 0},
        {"unknown-size Clusters end where the next Cluster starts",
         concat({webmStart(), openCluster(0, {simpleBlock(0, a)}), openCluster(1000, {simpleBlock(0, b)})}),
         std::nullopt, 2},
        {"a known-size Cluster, then an unknown-size one",
         concat({webmStart(), cluster(0, {simpleBlock(0, a)}), openCluster(1000, {simpleBlock(0, b)})}), std::nullopt,
         2},
        {"Cues after an unknown-size Cluster are skipped",
         concat({webmStart(), openCluster(0, {simpleBlock(0, a)}), element(0x1C53BB6B, Bytes(5, 0)),
                 openCluster(1000, {simpleBlock(0, b)})}),
         std::nullopt, 2},
        {"SimpleBlock at the budget", exactBlock, std::nullopt, 1},
        {"SimpleBlock one byte over the budget", overBlock, parserBudget},
        {"BlockGroup over its budget", concat({webmStart(), openCluster(0, {element(0xA0, Bytes(1'048'705, 0))})}),
         parserBudget},
        {"laced block", concat({webmStart(), openCluster(0, {simpleBlock(0, a, 0x82)})}), notSingleOpus},
        {"EBML-laced block", concat({webmStart(), openCluster(0, {simpleBlock(0, a, 0x86)})}), notSingleOpus},
        {"invisible and discardable bits are ignored", concat({webmStart(), openCluster(0, {simpleBlock(0, a, 0x09)})}),
         std::nullopt, 1},
        {"block of another track", concat({webmStart(), openCluster(0, {simpleBlock(0, a, 0x80, 0x82)})}),
         notSingleOpus},
        {"check fails at once", twoPackets, "<check>", 0, 0, 1},
        {"check fails inside the cluster", twoPackets, "<check>", 1, 0, 6},
        {"source shorter than its size", twoPackets, changed, 2, 100},
        {"two TrackEntries", concat({ebmlHeader(), openElement(0x18538067), tracks({trackEntry(), trackEntry()})}),
         notSingleOpus},
        {"a second Tracks", concat({webmStart(), tracks({trackEntry()})}), notSingleOpus},
        {"Tracks of unknown size", concat({ebmlHeader(), openElement(0x18538067), openElement(0x1654AE6B)}),
         notSingleOpus},
        {"Tracks cut short", withoutLast(webmStart(), 1), notSingleOpus},
        {"Matroska", concat({ebmlHeader("matroska"), openElement(0x18538067), tracks({trackEntry()})}), notSingleOpus},
        {"no DocType", concat({element(0x1A45DFA3, uintElement(0x4286, 1)), openElement(0x18538067)}), notSingleOpus},
        {"no track at the end", concat({ebmlHeader(), openElement(0x18538067), info(1'000'000)}), notSingleOpus},
        {"TrackNumber 0", withEntry([](auto& o) { o.number = 0; }), notSingleOpus},
        {"no TrackNumber", withEntry([](auto& o) { o.number.reset(); }), notSingleOpus},
        {"video track", withEntry([](auto& o) { o.type = 1; }), notSingleOpus},
        {"Vorbis", withEntry([](auto& o) { o.codec = "A_VORBIS"; }), notSingleOpus},
        {"three channels", withEntry([](auto& o) { o.channels = 3; }), unsupported},
        {"44.1 kHz", withFrequency({0x47, 0x2C, 0x44, 0x00}), unsupported},
        {"48 kHz as a double", withFrequency({0x40, 0xE7, 0x70, 0, 0, 0, 0, 0}), std::nullopt},
        {"SamplingFrequency of 2 bytes", withFrequency({0x47, 0x3B}), unreadable},
        {"TrackNumber over 8 bytes",
         concat({ebmlHeader(), openElement(0x18538067), tracks({element(0xAE, element(0xD7, Bytes(9, 1)))})}),
         unreadable},
        {"TimecodeScale 0", webmStart(0), unsupported},
        {"TimecodeScale above a second", webmStart(1'000'000'001), unsupported},
        {"Info of unknown size", concat({ebmlHeader(), openElement(0x18538067), openElement(0x1549A966)}), unreadable},
        {"Cluster before Tracks", concat({ebmlHeader(), openElement(0x18538067), openCluster(0, {simpleBlock(0, a)})}),
         unreadable},
        {"no EBML header", concat({openElement(0x18538067), tracks({trackEntry()})}), unreadable},
        {"EBML header above 4096 bytes",
         concat({element(0x1A45DFA3, concat({textElement(0x4282, "webm"), element(0xEC, Bytes(4100, 0))})),
                 openElement(0x18538067)}),
         unreadable},
        {"Void before the Segment",
         concat({ebmlHeader(), element(0xEC, Bytes(3, 0)), openElement(0x18538067), tracks({trackEntry()})}),
         std::nullopt},
        {"another element before the Segment",
         concat({ebmlHeader(), element(0x1549A966, Bytes{}), openElement(0x18538067)}), unreadable},
        {"bad ID byte", concat({webmStart(), Bytes{0x08, 0x81, 0x00}}), unreadable},
        {"size byte 0", concat({webmStart(), Bytes{0xEC, 0x00}}), unreadable},
        {"unknown-size element in the Segment", concat({webmStart(), openElement(0x1C53BB6B)}), unreadable},
        {"element in the Segment longer than the file", concat({webmStart(), Bytes{0xEC, 0x85, 0x00}}), std::nullopt},
        {"unknown-size child of a Cluster", concat({webmStart(), openCluster(0, {}), openElement(0xA0)}), unreadable},
        {"child crossing the end of its Cluster",
         concat({webmStart(), element(0x1F43B675, concat({uintElement(0xE7, 0), Bytes{0xA3, 0x88, 0x81, 0, 0, 0x80}})),
                 Bytes(8, 0)}),
         unreadable},
        {"block before any Timecode", concat({webmStart(), openCluster(0, {}), simpleBlock(0, a)}), std::nullopt, 1},
        {"block without a cluster Timecode", concat({webmStart(), openElement(0x1F43B675), simpleBlock(0, a)}),
         unreadable},
        {"empty block", concat({webmStart(), openCluster(0, {element(0xA3, Bytes{})})}), unreadable},
        {"block too short", concat({webmStart(), openCluster(0, {element(0xA3, Bytes{0x81, 0, 0})})}), unreadable},
        {"block with a 0 first byte", concat({webmStart(), openCluster(0, {element(0xA3, Bytes{0, 0, 0, 0x80})})}),
         unreadable},
        {"Timecode over 8 bytes",
         concat({webmStart(), openElement(0x1F43B675), element(0xE7, Bytes(9, 0)), simpleBlock(0, a)}), unreadable},
        {"Timecode at 2^62", concat({webmStart(), openCluster(std::uint64_t{1} << 62, {simpleBlock(0, a)})}), timeline},
        {"Timecode just below 2^62",
         concat({webmStart(), openCluster((std::uint64_t{1} << 62) - 1, {simpleBlock(0, a)})}), std::nullopt, 1},
        {"empty frame", concat({webmStart(), openCluster(0, {simpleBlock(0, {})})}), std::nullopt, 1},
        {"anything after a known-size Segment is ignored",
         concat({ebmlHeader(), element(0x18538067, concat({tracks({trackEntry()}), cluster(0, {simpleBlock(0, a)})})),
                 Bytes{0x08, 0x00}}),
         std::nullopt, 1},
    };
    for (const auto& c : cases) {
        MemorySource source{c.bytes, {}};
        int checks = 0;
        // The counter is raised before it is compared, so 1 stops the first call and 0 never
        // matches.
        const auto result = demux(source, static_cast<std::int64_t>(c.bytes.size()) + c.claimedExtra, [&] {
            if (++checks == c.failingCheck) throw StopCheck();
        });
        EXPECT_EQ(result.error, c.error) << c.name;
        EXPECT_EQ(result.packets.size(), c.packets) << c.name;
        // An exception from the check has to end the run at that call. If the demuxer caught it
        // and went on, the counter would move past failingCheck.
        if (c.failingCheck != 0) {
            EXPECT_EQ(checks, c.failingCheck) << c.name << ": check called again after failing";
        }
    }
}

// The entry has track number 3, so the blocks carry 0x83, the marker bit 0x80 plus 3. Two Clusters
// follow the Tracks, which would expose a track callback made once per Cluster.
TEST(WebMOpusDemuxer, TrackIsReportedOnceBeforeTheFirstCluster) {
    EntryOptions o;
    o.number = 3;
    o.uid = 77;
    o.channels = 2;
    o.frequency = {};
    o.codecPrivate = WebMOpusMuxer::opusHead(2, 312, 48000);
    const auto result = demux(concat({webmStart(1'000'000, o), openCluster(0, {simpleBlock(0, a, 0x80, 0x83)}),
                                      openCluster(1000, {simpleBlock(0, b, 0x80, 0x83)})}));
    ASSERT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.trackCalls, 1);
    EXPECT_EQ(result.track, (WebMOpusTrack{3, 77, WebMOpusMuxer::opusHead(2, 312, 48000), 2}));
}

// A missing channel count is reported as 1, while a missing codecPrivate stays without a value, so
// callers can tell it from one that is present but empty.
TEST(WebMOpusDemuxer, TrackDefaults) {
    EntryOptions o;
    o.channels.reset();
    o.codecPrivate.reset();
    auto result = demux(concat({webmStart(1'000'000, o), openCluster(0, {simpleBlock(0, a)})}));
    EXPECT_EQ(result.track, (WebMOpusTrack{1, std::nullopt, std::nullopt, 1}));
    // Present with no bytes is kept as empty bytes.
    o.codecPrivate = Bytes{};
    result = demux(concat({webmStart(1'000'000, o), openCluster(0, {simpleBlock(0, a)})}));
    ASSERT_TRUE(result.track.has_value());
    EXPECT_EQ(result.track->codecPrivate, Bytes{});
}

// The block time is added to the Cluster time before scaling: 5000 - 20 = 4980 ticks. At 1,000,000
// ns per tick that is 4980 ms, at 500,000 ns it is 2490 ms, and at 1 ns it is 0.00498 ms, so
// fractions of a millisecond must survive.
TEST(WebMOpusDemuxer, TimestampsFollowTheTimecodeScale) {
    for (const auto& [scale, expected] : {std::pair{1'000'000ULL, 4980.0}, {500'000ULL, 2490.0}, {1ULL, 0.00498}}) {
        const auto result = demux(concat({webmStart(scale), openCluster(5000, {simpleBlock(-20, a)})}));
        ASSERT_EQ(result.packets.size(), 1U);
        EXPECT_DOUBLE_EQ(result.packets[0].timestampMs, expected) << scale;
    }
}

TEST(WebMOpusDemuxer, BlockGroupDeliversItsBlockOnly) {
    // The block's time of 40 counts from the Cluster's 1000, giving 1040. The second child, a
    // duration of 20, must neither become a packet nor shift that time.
    const Bytes group = element(0xA0, concat({element(0xA1, blockBody(40, a)), uintElement(0x9B, 20)}));
    const auto result = demux(concat({webmStart(), openCluster(1000, {simpleBlock(0, b), group})}));
    ASSERT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.packets, (std::vector<DemuxPacket>{{b, 1000}, {a, 1040}}));
}

TEST(WebMOpusDemuxer, ReadsThroughABoundedWindow) {
    // About 6 MB of 1,000-byte packets, then a 20 MB element that is skipped without reading it.
    WebMOpusMuxer muxer(2000);
    Bytes file = WebMOpusMuxer::header(1, 9, "Orvane");
    Bytes frame(1000, 0x11);
    frame[0] = 0xF8;
    // At 20 ms a frame, 100 frames fill a 2000 ms cluster. Here append returns a finished cluster
    // only when a later frame opens the next one, so 59 of the 60 clusters come out of this loop.
    for (int n = 0; n < 6000; ++n) {
        if (auto done = muxer.append(frame, n * 20)) file.insert(file.end(), done->begin(), done->end());
    }
    // The last 100 frames are still in the open cluster and would be missing from the file without
    // this call.
    const auto last = muxer.flush();
    file.insert(file.end(), last->begin(), last->end());
    // Marks where the audio ends, so that the read total below can be judged without the 20 MB
    // element.
    const auto packetsEnd = static_cast<std::int64_t>(file.size());
    EBMLBuffer skipped;
    skipped.id(0xEC);
    skipped.size(20'000'000);
    file = concat({file, skipped.data, Bytes(20'000'000, 0)});

    MemorySource source{file, {}};
    WebMOpusDemuxer demuxer(static_cast<std::int64_t>(file.size()), source.function());
    std::size_t largestWindow = 0;
    int packets = 0;
    demuxer.run([](const WebMOpusTrack&) {},
                [&](std::span<const std::uint8_t> f, double) {
                    // The window is measured inside the callback, while the demuxer is in the
                    // middle of its work. The frame is compared as well, so a small window that
                    // delivered wrong bytes would not pass.
                    ++packets;
                    EXPECT_TRUE(std::equal(f.begin(), f.end(), frame.begin(), frame.end()));
                    largestWindow = std::max(largestWindow, demuxer.reader.buffer.size());
                },
                [] {});
    EXPECT_EQ(packets, 6000);
    EXPECT_LE(largestWindow, 3U * 1'048'576);
    std::int64_t readBytes = 0;
    for (const auto& [offset, count] : source.reads) {
        // Each request asks for at least 1 MiB, which keeps the number of reads low for packets of
        // about 1,000 bytes.
        EXPECT_GE(count, 1'048'576);
        // A request may reach past the end of the file, so only the part that exists is counted.
        readBytes += std::min<std::int64_t>(count, static_cast<std::int64_t>(file.size()) - offset);
    }
    // Two extra windows are allowed for reading ahead. Reading the whole skipped element would add
    // 20,000,000 bytes and exceed this limit.
    EXPECT_LT(readBytes, packetsEnd + 2 * 1'048'576);
}

TEST(WebMOpusDemuxer, CallbackAndReadErrorsPassThroughUnchanged) {
    // The type is unknown to the demuxer, so it can reach EXPECT_THROW only if it is neither
    // replaced nor turned into one of the demuxer's own errors.
    struct Own : std::exception {};
    const Bytes file = concat({webmStart(), openCluster(0, {simpleBlock(0, a), simpleBlock(20, b)})});
    MemorySource source{file, {}};
    const auto size = static_cast<std::int64_t>(file.size());
    int packets = 0;
    EXPECT_THROW(WebMOpusDemuxer(size, source.function())
                     .run([](const WebMOpusTrack&) { throw Own(); }, [&](auto, double) { ++packets; }, [] {}),
                 Own);
    EXPECT_THROW(WebMOpusDemuxer(size, source.function())
                     .run([](const WebMOpusTrack&) {}, [&](auto, double) { throw Own(); }, [] {}),
                 Own);
    EXPECT_THROW(WebMOpusDemuxer(size, [](std::int64_t, std::int64_t) -> Bytes { throw Own(); })
                     .run([](const WebMOpusTrack&) {}, [](auto, double) {}, [] {}),
                 Own);
    // Only the first run counts packets, so 0 shows that its track callback ran, and threw, before
    // a packet was delivered.
    EXPECT_EQ(packets, 0);
}

// An empty slice has no children and an empty value reads as 0; neither is an error.
TEST(EBMLSlice, ChildrenAndUnsignedValues) {
    EXPECT_TRUE(EBMLSlice::children({}).empty());
    const Bytes two = concat({uintElement(0xD7, 1), textElement(0x86, "A_OPUS")});
    const auto children = EBMLSlice::children(two);
    ASSERT_EQ(children.size(), 2U);
    EXPECT_EQ(children[0].first, 0xD7U);
    EXPECT_EQ(EBMLSlice::uint(children[0].second), 1U);
    EXPECT_EQ(children[1].first, 0x86U);
    EXPECT_EQ(EBMLSlice::uint({}), 0U);
    // Eight bytes fill all 64 bits, with the first byte the most significant. The nine zero bytes
    // at the end of this test are refused for their length, although their value would fit.
    EXPECT_EQ(EBMLSlice::uint(Bytes{0xFF, 0, 0, 0, 0, 0, 0, 1}), 0xFF00'0000'0000'0001ULL);
    const std::vector<Bytes> broken = {
        {0xD7, 0x82, 0x01},  // payload past the slice
        {0x42},              // ID cut short
        {0xD7},              // no size
        {0xD7, 0x00},        // size byte 0
        {0x05, 0x81, 0x00},  // ID byte below 0x10
        {0xD7, 0xFF},        // all-ones size taken as 127: does not fit
    };
    for (const auto& slice : broken) {
        EXPECT_THROW(EBMLSlice::children(slice), MeetingAudioRemuxError);
    }
    EXPECT_THROW(EBMLSlice::uint(Bytes(9, 0)), MeetingAudioRemuxError);
}

}  // namespace
}  // namespace orvane
