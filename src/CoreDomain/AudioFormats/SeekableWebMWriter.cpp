/*
 * Builds a WebM file in one forward pass through a callback that takes bytes and a file offset.
 * The constructor emits the headers with zero placeholders, add gathers packets in an in-memory
 * Cluster, and flushCluster writes that Cluster and remembers where it began. finish turns the
 * remembered places into Cues and then overwrites the placeholders. The fixed offsets declared in
 * the class must match the bytes really written, so nothing ahead of Tracks can change length
 * unless those offsets change too.
 */
#include "CoreDomain/AudioFormats/SeekableWebMWriter.hpp"

#include <array>
#include <bit>
#include <string_view>
#include <cmath>
#include <limits>

#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "CoreDomain/AudioFormats/WebMElementIDs.hpp"
#include "CoreDomain/AudioFormats/OpusPacketClock.hpp"

namespace orvane {

namespace {

// Big-endian at a constant eight bytes, so a later value can overwrite an earlier one without
// moving what follows; 0x0102 becomes six zero bytes, then 01 02.
std::array<std::uint8_t, 8> fixedUInt(std::uint64_t value) {
    std::array<std::uint8_t, 8> out{};
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (7 - i)));
    return out;
}

// 0x01 and seven big-endian bytes: an 8-byte EBML size that can be patched in place.
std::array<std::uint8_t, 8> fixedSize(std::uint64_t value) {
    // The first byte is given up to the length marker, so the value has to fit in the other 56
    // bits.
    auto out = fixedUInt(value);
    out[0] = 0x01;
    return out;
}

// Positions count from the start of the Segment data, not of the file. Their constant width makes
// the constructor's zero-filled version as long as the final one, 68 bytes, so finish can
// overwrite it.
std::vector<std::uint8_t> seekHead(std::int64_t info, std::int64_t tracks, std::int64_t cues) {
    EBMLBuffer head;
    const std::pair<std::uint32_t, std::int64_t> targets[] = {
        {webm::idInfo, info}, {webm::idTracks, tracks}, {webm::idCues, cues}};
    for (const auto& [target, position] : targets) {
        EBMLBuffer seek;
        // The target IDs are four bytes long, so the upper half of the eight is zero and is cut
        // off.
        const auto id = fixedUInt(target);
        seek.bytes(0x53AB, std::span(id).subspan(4));
        seek.bytes(0x53AC, fixedUInt(static_cast<std::uint64_t>(position)));
        head.master(0x4DBB, seek);
    }
    EBMLBuffer out;
    out.master(webm::idSeekHead, head);
    return std::move(out.data);
}

// Pre-skip is a little-endian count of 48 kHz samples; bytes 38 01 give 312. Private data that is
// absent, too short or differently tagged gives nothing, and the constructor then falls back to 80
// ms.
std::optional<std::uint16_t> opusPreSkip(const std::optional<std::vector<std::uint8_t>>& codecPrivate) {
    if (!codecPrivate || codecPrivate->size() < 19) return std::nullopt;
    if (std::string_view(reinterpret_cast<const char*>(codecPrivate->data()), 8) != "OpusHead") return std::nullopt;
    return static_cast<std::uint16_t>((*codecPrivate)[10] | (*codecPrivate)[11] << 8);
}

}  // namespace

SeekableWebMWriter::SeekableWebMWriter(const WebMOpusTrack& track, ContainerOutput output)
    : output_(std::move(output)) {
    EBMLBuffer ebml;
    ebml.uint(0x4286, 1);
    ebml.uint(0x42F7, 1);
    ebml.uint(0x42F2, 4);
    ebml.uint(0x42F3, 8);
    ebml.string(0x4282, "webm");
    ebml.uint(0x4287, 2);
    ebml.uint(0x4285, 2);

    EBMLBuffer info;
    info.uint(0x2AD7B1, 1'000'000);
    info.string(0x4D80, "Orvane");
    info.string(0x5741, "Orvane");
    info.bytes(0x4489, fixedUInt(0));  // Duration, patched by finish

    EBMLBuffer audio;
    audio.float32(0xB5, 48000.0F);
    audio.uint(0x9F, track.channels);

    const auto preSkip = opusPreSkip(track.codecPrivate);
    // Half away from zero; every operand is non-negative.
    const std::uint64_t seekPreRoll =
        preSkip ? (std::uint64_t{*preSkip} * 1'000'000'000 + 24'000) / 48'000 : 80'000'000;
    EBMLBuffer entry;
    entry.uint(0xD7, 1);
    // A UID that is missing, 0 or 1 is written as 1.
    entry.uint(0x73C5, track.uid && *track.uid >= 2 ? *track.uid : 1);
    entry.uint(0x83, 2);
    entry.uint(0x9C, 0);
    entry.string(0x22B59C, "und");
    entry.string(0x86, "A_OPUS");
    if (track.codecPrivate) entry.bytes(0x63A2, *track.codecPrivate);
    entry.uint(0x56AA, 0);
    // In nanoseconds: a pre-skip of 312 samples becomes 6,500,000.
    entry.uint(0x56BB, seekPreRoll);
    entry.master(0xE1, audio);

    EBMLBuffer tracks;
    tracks.master(0xAE, entry);

    EBMLBuffer out;
    out.master(0x1A45DFA3, ebml);
    out.id(webm::idSegment);
    out.append(fixedSize(0));
    out.append(seekHead(0, 0, 0));
    out.master(webm::idInfo, info);
    out.master(webm::idTracks, tracks);
    output_(out.data, 0);
    position_ = static_cast<std::int64_t>(out.data.size());
}

void SeekableWebMWriter::add(std::span<const std::uint8_t> packet, double timestampMs) {
    const double rounded = std::round(timestampMs);
    // Times the block layout cannot hold never become a block: not finite, outside
    // 64 bits, or too early for a 16-bit offset from a Cluster at 0.
    if (!std::isfinite(rounded) || rounded < -32768 || rounded >= 9.2e18) {
        throw MeetingAudioRemuxError("This audio exceeds the supported playback timeline or packet budget.");
    }
    const auto t = static_cast<std::int64_t>(rounded);
    std::int64_t d = t - clusterTimecode_;
    if (!cluster_ || d >= 1000 || d < -32768) {
        flushCluster();
        // Timecodes are unsigned, so a packet at -5 ms opens a Cluster at 0 and is stored with
        // offset -5. From a Cluster at 0, a packet at 999 ms still joins it and one at 1000 ms
        // opens the next.
        clusterTimecode_ = std::max<std::int64_t>(t, 0);
        cluster_.emplace();
        cluster_->uint(0xE7, static_cast<std::uint64_t>(clusterTimecode_));
        d = t - clusterTimecode_;
    }
    cluster_->id(0xA3);
    cluster_->size(4 + packet.size());
    cluster_->data.push_back(0x81);
    // Signed 16-bit offset, high byte first: 980 is stored as 03 D4.
    cluster_->data.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(d) >> 8));
    cluster_->data.push_back(static_cast<std::uint8_t>(d));
    // Marks a keyframe without lacing, so the rest of the block is one packet.
    cluster_->data.push_back(0x80);
    cluster_->append(packet);
}

// The cue has to be recorded before position_ advances, because it names the Cluster's first byte.
void SeekableWebMWriter::flushCluster() {
    if (!cluster_) return;
    EBMLBuffer element;
    element.master(webm::idCluster, *cluster_);
    cluster_.reset();
    cues_.push_back({clusterTimecode_, position_ - segmentDataStart});
    output_(element.data, position_);
    position_ += static_cast<std::int64_t>(element.data.size());
}

// Call it once, after the last add: a second call would append another Cues element.
std::int64_t SeekableWebMWriter::finish(double durationMs) {
    flushCluster();
    EBMLBuffer points;
    for (const auto& cue : cues_) {
        EBMLBuffer positions;
        positions.uint(0xF7, 1);
        positions.uint(0xF1, static_cast<std::uint64_t>(cue.position));
        EBMLBuffer point;
        point.uint(0xB3, static_cast<std::uint64_t>(cue.time));
        point.master(0xB7, positions);
        points.master(0xBB, point);
    }
    EBMLBuffer cues;
    cues.master(webm::idCues, points);
    const std::int64_t cuesAt = position_;
    output_(cues.data, cuesAt);
    position_ += static_cast<std::int64_t>(cues.data.size());

    // Bytes before the Segment data do not count, so a file of 10,048 bytes stores 10,000.
    output_(fixedSize(static_cast<std::uint64_t>(position_ - segmentDataStart)), segmentSizeAt);
    output_(seekHead(infoAt - segmentDataStart, tracksAt - segmentDataStart, cuesAt - segmentDataStart), seekHeadAt);
    output_(fixedUInt(std::bit_cast<std::uint64_t>(durationMs)), durationAt);
    return position_;
}

// Frames times samples per frame at 48 kHz: three frames of 960 samples give 0.06 s. The empty
// check must come first because packet[0] is read below.
double opusPacketDurationSeconds(std::span<const std::uint8_t> packet) {
    if (packet.empty()) throw MeetingAudioRemuxError("Invalid Opus packet.");
    const int count = OpusTOC::frameCount(packet);
    const int samples = OpusTOC::frameSamples(packet[0]) * count;
    // Over 120 ms is no valid Opus packet.
    if (count == 0 || samples > OpusTOC::maximumPacketFrames)
        throw MeetingAudioRemuxError("Invalid Opus packet duration.");
    return static_cast<double>(samples) / 48'000;
}

}  // namespace orvane
