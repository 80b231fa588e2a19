/*
 * Feeds packets and times to the muxer and compares the resulting WebM bytes. The header is a
 * single static call, while clusters build up inside a muxer: append returns the previous cluster
 * when a packet starts a new one, and flush hands out the one still open. The tests also fix where
 * a cluster must end and that a refused packet leaves the state as it was.
 */
#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"

#include <gtest/gtest.h>

#include "CoreDomain/Errors/RecordingError.hpp"
#include "HexBytes.hpp"

namespace orvane {
namespace {

using test::hexBytes;
using Bytes = std::vector<std::uint8_t>;

TEST(WebMOpusMuxerHeader, MonoOrvaneHeaderByteForByte) {
    const auto expected = hexBytes(
        "1A 45 DF A3 9F 42 86 81 01 42 F7 81 01 42 F2 81 04 42 F3 81 08 42 82 84 77 65 62 6D 42 87 81 04 42 85 81 02 "
        "18 53 80 67 01 FF FF FF FF FF FF FF 15 49 A9 66 99 2A D7 B1 83 0F 42 40 4D 80 86 4F 72 76 61 6E 65 57 41 86 "
        "4F 72 76 61 6E 65 16 54 AE 6B B9 AE B7 D7 81 01 73 C5 81 05 83 81 02 86 86 41 5F 4F 50 55 53 63 A2 93 4F 70 "
        "75 73 48 65 61 64 01 01 00 00 80 BB 00 00 00 00 00 E1 8D B5 84 47 3B 80 00 9F 81 01 62 64 81 20");
    // Checks the typed bytes themselves, so a byte lost from the long literal is reported apart
    // from a muxer mistake.
    ASSERT_EQ(expected.size(), 140U);
    EXPECT_EQ(WebMOpusMuxer::header(1, 5, "Orvane"), expected);
}

// A UID whose low 56 bits are all zero is written as 1, so the stored value is never 0. For
// example 0xFF00'0000'0000'0000 loses its top byte, becomes 0 and is stored as 1.
TEST(WebMOpusMuxerHeader, TrackUIDKeepsTheLow56Bits) {
    struct Case {
        std::uint64_t uid;
        std::string element;
    };
    const std::vector<Case> cases = {
        {0, "73 C5 81 01"},
        {0xFF00'0000'0000'0000ULL, "73 C5 81 01"},
        {0xFFFF'FFFF'FFFF'FFFFULL, "73 C5 87 FF FF FF FF FF FF FF"},
        {0x0100'0000'0000'0002ULL, "73 C5 81 02"},
    };
    for (const auto& c : cases) {
        const auto header = WebMOpusMuxer::header(1, c.uid, "Orvane");
        const auto element = hexBytes(c.element);
        EXPECT_NE(std::search(header.begin(), header.end(), element.begin(), element.end()), header.end()) << c.uid;
    }
}

// Numbers in this block are little-endian, unlike the EBML around it: 312 is 0x0138 and appears as
// 38 01, and 44100 is 0xAC44 and appears as 44 AC 00 00.
TEST(WebMOpusMuxerHeader, OpusHead) {
    EXPECT_EQ(WebMOpusMuxer::opusHead(2, 312, 44100),
              hexBytes("4F 70 75 73 48 65 61 64 01 02 38 01 44 AC 00 00 00 00 00"));
}

TEST(WebMOpusMuxerAppend, ClusterAtTwoSecondsByteForByte) {
    WebMOpusMuxer muxer(2000);
    EXPECT_FALSE(muxer.append(Bytes{0x01}, 0).has_value());
    // The packet at 2000 closes the first cluster but is not part of the bytes returned. It
    // becomes the first block of the next cluster, with relative time 0.
    const auto first = muxer.append(hexBytes("AA AA AA"), 2000);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, hexBytes("1F 43 B6 75 01 FF FF FF FF FF FF FF E7 81 00 A3 85 81 00 00 80 01"));
    EXPECT_FALSE(muxer.append(hexBytes("BB BB BB"), 2020).has_value());
    // The cluster's Timecode is 07 D0, which is 2000, and the packet at 2020 is stored as 00 14,
    // which is 20 after it.
    EXPECT_EQ(muxer.flush(), hexBytes("1F 43 B6 75 01 FF FF FF FF FF FF FF E7 82 07 D0 "
                                      "A3 87 81 00 00 80 AA AA AA A3 87 81 00 14 80 BB BB BB"));
    EXPECT_EQ(muxer.packets(), 3);
}

TEST(WebMOpusMuxerAppend, HundredBlocksPerTwoSecondCluster) {
    WebMOpusMuxer muxer(2000);
    int clusters = 0;
    for (int n = 0; n < 250; ++n) {
        if (muxer.append(Bytes{0xF8, 0x00}, n * 20)) ++clusters;
    }
    // Packets 100 and 200, at 2000 and 4000 ms, each return a finished cluster. Packets 200 to 249
    // remain open.
    EXPECT_EQ(clusters, 2);
    EXPECT_EQ(muxer.clusterMs(), 2000);
    const auto open = muxer.flush();
    ASSERT_TRUE(open.has_value());
    // Each block takes 2 bytes of ID and size, 4 bytes of block header and 2 bytes of payload, so
    // the total is 12 + 4 + 400 = 416.
    EXPECT_EQ(open->size(), 12 + 4 + 50 * 8U);  // ID and size, Timecode 4000, 50 blocks
}

// A block's relative time is a signed 16-bit number, so 32767 is the largest that fits. At 32768 a
// new cluster has to open even though the limit of 40000 ms is not reached.
TEST(WebMOpusMuxerAppend, ClusterBoundaries) {
    struct Case {
        std::int64_t clusterMs;
        std::int64_t second;
        bool opensCluster;
    };
    const std::vector<Case> cases = {
        {2000, 1980, false}, {2000, 1999, false}, {2000, 2000, true}, {40000, 32767, false}, {40000, 32768, true},
    };
    for (const auto& c : cases) {
        WebMOpusMuxer muxer(c.clusterMs);
        muxer.append(Bytes{1}, 0);
        EXPECT_EQ(muxer.append(Bytes{2}, c.second).has_value(), c.opensCluster) << c.clusterMs << " " << c.second;
    }
}

TEST(WebMOpusMuxerAppend, OutOfOrderLeavesTheMuxerUnchanged) {
    const std::vector<std::vector<std::int64_t>> sequences = {{-1}, {-5}, {0, 0}, {20, 10}};
    for (const auto& times : sequences) {
        WebMOpusMuxer muxer(2000);
        // Appends all but the last time, which is the one that must be refused. An equal time
        // counts as out of order, and so does a negative first time.
        for (std::size_t i = 0; i + 1 < times.size(); ++i) muxer.append(Bytes{1}, times[i]);
        const auto before = muxer.packets();
        try {
            muxer.append(Bytes{2}, times.back());
            FAIL() << "accepted " << times.back();
        } catch (const RecordingError& error) {
            EXPECT_EQ(error, RecordingError("Microphone audio packets arrived out of order.", -32602));
        }
        EXPECT_EQ(muxer.packets(), before);
    }
    // The refused packet left no block behind.
    WebMOpusMuxer muxer(2000);
    // The packet count alone would not reveal a block written before the refusal, so the cluster's
    // bytes are compared here.
    muxer.append(Bytes{1}, 0);
    EXPECT_THROW(muxer.append(Bytes{2}, 0), RecordingError);
    EXPECT_EQ(muxer.flush(), hexBytes("1F 43 B6 75 01 FF FF FF FF FF FF FF E7 81 00 A3 85 81 00 00 80 01"));
}

TEST(WebMOpusMuxerFlush, ReturnsTheOpenClusterOnce) {
    WebMOpusMuxer muxer(2000);
    EXPECT_FALSE(muxer.flush().has_value());
    muxer.append(Bytes{1}, 0);
    EXPECT_TRUE(muxer.flush().has_value());
    EXPECT_FALSE(muxer.flush().has_value());
    // The next packet opens a fresh cluster at its own time and returns nothing.
    EXPECT_FALSE(muxer.append(Bytes{2}, 20).has_value());
    EXPECT_EQ(muxer.flush(), hexBytes("1F 43 B6 75 01 FF FF FF FF FF FF FF E7 81 14 A3 85 81 00 00 80 02"));
}

}  // namespace
}  // namespace orvane
