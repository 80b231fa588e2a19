/*
 * Builds a live Opus-in-WebM stream as byte vectors for the caller to write out. The header is
 * stateless and is meant to come first. After it, append collects packets into one open cluster
 * and hands back the previous cluster when a packet starts a new one, and flush hands back
 * whatever is still open. The cluster buffer, its start time and the last timestamp are shared
 * between append and flush, so the returned clusters must be written in the order they come back.
 */
#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"

#include <utility>

#include "CoreDomain/Errors/RecordingError.hpp"

namespace orvane {

namespace {

// The reserved all-ones size of length 8: the element runs to the end of its parent.
constexpr std::uint8_t unknownSize[8] = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

std::vector<std::uint8_t> WebMOpusMuxer::opusHead(std::uint8_t channels, std::uint16_t preSkip,
                                                  std::uint32_t inputSampleRate) {
    std::vector<std::uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, channels};
    // Multi-byte fields of this header are little-endian, unlike the big-endian block timecode in
    // append: a preSkip of 312 (0x0138) is stored as 38 01.
    head.push_back(static_cast<std::uint8_t>(preSkip));
    head.push_back(static_cast<std::uint8_t>(preSkip >> 8));
    for (int i = 0; i < 4; ++i) head.push_back(static_cast<std::uint8_t>(inputSampleRate >> (8 * i)));
    head.push_back(0);  // output gain
    head.push_back(0);
    head.push_back(0);  // channel mapping family 0: no mapping table
    return head;
}

std::vector<std::uint8_t> WebMOpusMuxer::header(std::uint8_t channels, std::uint64_t trackUID,
                                                std::string_view writingApp) {
    EBMLBuffer ebml;
    ebml.uint(0x4286, 1);
    ebml.uint(0x42F7, 1);
    ebml.uint(0x42F2, 4);
    ebml.uint(0x42F3, 8);
    ebml.string(0x4282, "webm");
    ebml.uint(0x4287, 4);
    ebml.uint(0x4285, 2);

    EBMLBuffer info;
    // A tick of 1,000,000 nanoseconds makes every cluster and block time a count of milliseconds,
    // which is what append writes.
    info.uint(0x2AD7B1, 1'000'000);
    info.string(0x4D80, writingApp);
    info.string(0x5741, writingApp);

    EBMLBuffer audio;
    audio.float32(0xB5, 48000.0F);
    audio.uint(0x9F, channels);
    audio.uint(0x6264, 32);

    // The uid is cut to its low 56 bits, and the zero test follows the cut because a value with
    // only high bits set becomes 0, which Matroska does not allow as a track UID.
    std::uint64_t uid = trackUID & 0x00FF'FFFF'FFFF'FFFFULL;
    if (uid == 0) uid = 1;
    EBMLBuffer entry;
    entry.uint(0xD7, 1);
    entry.uint(0x73C5, uid);
    entry.uint(0x83, 2);
    entry.string(0x86, "A_OPUS");
    entry.bytes(0x63A2, opusHead(channels, 0, 48000));
    entry.master(0xE1, audio);

    EBMLBuffer tracks;
    tracks.master(0xAE, entry);

    EBMLBuffer out;
    out.master(0x1A45DFA3, ebml);
    // The segment is written as a bare id and size rather than with master(), since its length is
    // unknown while recording; the clusters that follow become its children.
    out.id(0x18538067);
    out.append(unknownSize);
    out.master(0x1549A966, info);
    out.master(0x1654AE6B, tracks);
    return std::move(out.data);
}

std::optional<std::vector<std::uint8_t>> WebMOpusMuxer::append(std::span<const std::uint8_t> packet,
                                                               std::int64_t timestampMs) {
    // The initial last timestamp of -1 lets a first packet at 0 through and refuses negative
    // times, so the unsigned cast of the cluster time below cannot wrap.
    if (timestampMs <= lastTimestampMs_) {
        throw RecordingError("Microphone audio packets arrived out of order.", -32602);
    }
    std::optional<std::vector<std::uint8_t>> finished;
    std::int64_t relative = 0;
    // A block stores its time as a signed 16-bit offset from the cluster, hence the 32768 bound
    // whatever clusterMs_ is. With clusterMs_ 5000 and a cluster at 1000, a packet at 5999 gets
    // offset 4999, and one at 6000 opens a new cluster.
    if (clusterTimecode_ && timestampMs - *clusterTimecode_ < 32768 && timestampMs - *clusterTimecode_ < clusterMs_) {
        relative = timestampMs - *clusterTimecode_;
    } else {
        // The old bytes must be moved out before the buffer is cleared and reused.
        if (clusterTimecode_) finished = std::move(cluster_.data);
        clusterTimecode_ = timestampMs;
        cluster_.data.clear();
        cluster_.id(0x1F43B675);
        cluster_.append(unknownSize);
        cluster_.uint(0xE7, static_cast<std::uint64_t>(timestampMs));
    }
    cluster_.id(0xA3);
    // The 4 counts the track byte, two timecode bytes and the flags byte in front of the packet.
    cluster_.size(4 + packet.size());
    cluster_.data.push_back(0x81);  // track number 1
    // The offset goes high byte first: 300 (0x012C) becomes 01 2C.
    cluster_.data.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(relative) >> 8));
    cluster_.data.push_back(static_cast<std::uint8_t>(relative));
    cluster_.data.push_back(0x80);  // keyframe, no lacing
    cluster_.append(packet);
    lastTimestampMs_ = timestampMs;
    packets_ += 1;
    return finished;
}

std::optional<std::vector<std::uint8_t>> WebMOpusMuxer::flush() {
    if (!clusterTimecode_) return std::nullopt;
    // Without a start time the next append opens a fresh cluster and returns nothing. The last
    // timestamp is kept, so time must still rise after a flush.
    clusterTimecode_.reset();
    return std::exchange(cluster_.data, {});
}

}  // namespace orvane
