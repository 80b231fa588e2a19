/*
 * Pulls Opus packets out of a WebM byte source in file order and turns their tick counts into
 * milliseconds. run checks the EBML header, finds the Segment and walks its elements, handing each
 * Cluster to cluster, which passes blocks to readBlock and so to the packet callback. The walk
 * shares one reader, whose position moves forward, and the ended flag, which stops both loops when
 * data runs out. Malformed structure throws, while data cut short inside a Cluster ends the run
 * quietly. Neither position nor ended is reset, so one demuxer serves one run.
 */
#include "CoreDomain/AudioFormats/WebMOpusDemuxer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string_view>

#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "CoreDomain/AudioFormats/WebMElementIDs.hpp"

namespace orvane {

namespace {

// Serves both as the smallest read request and as the amount of used data that must pile up before
// the window is trimmed.
constexpr std::int64_t windowChunk = 1'048'576;
// These limits are checked before take, so a huge declared size is refused before its payload is
// buffered.
constexpr std::uint64_t maximumInfoOrTracks = 1'048'576;
constexpr std::uint64_t maximumEBMLHeader = 4'096;
constexpr std::uint64_t maximumSimpleBlock = 1'048'640;
constexpr std::uint64_t maximumBlockGroup = 1'048'704;
// Keeps a timecode small enough to become a signed 64-bit value and take a 16-bit offset without
// overflow.
constexpr std::uint64_t largestTimecode = std::uint64_t{1} << 62;

// Element IDs that may appear inside a Cluster; any other ends an unknown-size Cluster.
constexpr std::uint32_t clusterChildren[] = {0xE7, 0xA3, 0xA0, 0xA7, 0xAB, 0xEC, 0xBF, 0x5854, 0xAF};

[[noreturn]] void unreadable() { throw MeetingAudioRemuxError("This recording's WebM container could not be read."); }
[[noreturn]] void notSingleTrackOpus() {
    throw MeetingAudioRemuxError("Seekable playback supports single-track Opus WebM audio.");
}
[[noreturn]] void unsupportedConfiguration() { throw MeetingAudioRemuxError("Unsupported WebM audio configuration."); }
[[noreturn]] void overBudget() {
    throw MeetingAudioRemuxError("This audio exceeds the bounded playback parser budget.");
}
[[noreturn]] void beyondTimeline() {
    throw MeetingAudioRemuxError("This audio exceeds the supported playback timeline or packet budget.");
}
[[noreturn]] void sourceChanged() {
    throw MeetingAudioRemuxError("The original recording changed during playback preparation.");
}

// Length of an EBML ID or size from its first byte's leading zero bits.
int vintLength(std::uint8_t first) { return std::countl_zero(first) + 1; }

bool isClusterChild(std::uint32_t id) {
    return std::find(std::begin(clusterChildren), std::end(clusterChildren), id) != std::end(clusterChildren);
}

// Adds without overflowing: a sum beyond the signed 64-bit range becomes the largest value.
// Position 100 with size 50 gives 150, and with size 2^64-1 it gives the maximum.
std::int64_t cappedEnd(std::int64_t position, std::uint64_t size) {
    constexpr auto largest = std::numeric_limits<std::int64_t>::max();
    const auto capped = static_cast<std::int64_t>(std::min<std::uint64_t>(size, largest));
    return capped > largest - position ? largest : position + capped;
}

bool textIs(std::span<const std::uint8_t> bytes, std::string_view text) {
    // Invalid UTF-8 would decode to U+FFFD, which no ASCII text equals, so bytes compare exactly.
    return bytes.size() == text.size() && std::memcmp(bytes.data(), text.data(), text.size()) == 0;
}

// Empty input gives 0. More than eight bytes would push the first ones out, so callers limit the
// length beforehand.
std::uint64_t bigEndian(std::span<const std::uint8_t> bytes) {
    std::uint64_t value = 0;
    for (auto b : bytes) value = (value << 8) | b;
    return value;
}

// Looks for exactly one TrackEntry, then reads its fields in whatever order they come. The result
// owns its data, so it outlives the payload view, which the next read may invalidate.
WebMOpusTrack readTrack(std::span<const std::uint8_t> payload) {
    std::optional<std::span<const std::uint8_t>> entry;
    int entries = 0;
    for (const auto& [id, child] : EBMLSlice::children(payload)) {
        if (id == webm::idTrackEntry) {
            ++entries;
            entry = child;
        }
    }
    if (entries != 1) notSingleTrackOpus();

    // Plain values with presence flags: a later duplicate replaces the earlier value.
    std::uint64_t number = 0, type = 0, channels = 1;
    // These flags tell a field that is missing from one that is present with value 0.
    bool hasNumber = false, hasType = false, hasFrequency = false;
    double frequency = 0;
    std::optional<std::uint64_t> uid;
    bool opus = false;
    std::optional<std::vector<std::uint8_t>> codecPrivate;
    for (const auto& [id, child] : EBMLSlice::children(*entry)) {
        switch (id) {
            case webm::idTrackNumber:
                number = EBMLSlice::uint(child);
                hasNumber = true;
                break;
            case webm::idTrackUID:
                uid = EBMLSlice::uint(child);
                break;
            case webm::idTrackType:
                type = EBMLSlice::uint(child);
                hasType = true;
                break;
            case webm::idCodecID:
                opus = textIs(child, "A_OPUS");
                break;
            case webm::idCodecPrivate:
                codecPrivate.emplace(child.begin(), child.end());
                break;
            case webm::idAudio:
                // A repeated Audio element starts again from the defaults, so nothing carries over
                // from the earlier one.
                channels = 1;
                hasFrequency = false;
                for (const auto& [audioID, value] : EBMLSlice::children(child)) {
                    if (audioID == webm::idChannels) {
                        channels = EBMLSlice::uint(value);
                    } else if (audioID == webm::idSamplingFrequency) {
                        hasFrequency = true;
                        if (value.size() == 4) {
                            // The payload width selects the format: four bytes are a float, eight
                            // a double. An empty payload means 0.0, which the 48 kHz test below
                            // refuses.
                            frequency = std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(value)));
                        } else if (value.size() == 8) {
                            frequency = std::bit_cast<double>(bigEndian(value));
                        } else if (value.empty()) {
                            frequency = 0.0;
                        } else {
                            unreadable();
                        }
                    }
                }
                break;
            default:
                break;
        }
    }
    // Type 2 is audio. Track number 0 is refused as well as a missing one.
    if (!hasNumber || number == 0 || !hasType || type != 2 || !opus) notSingleTrackOpus();
    if (channels != 1 && channels != 2) unsupportedConfiguration();
    // A missing frequency is accepted; one that is present must be exactly 48,000.
    if (hasFrequency && frequency != 48000.0) unsupportedConfiguration();
    return WebMOpusTrack{number, uid, std::move(codecPrivate), channels};
}

// A block holds the track number as a variable-length integer, a signed 16-bit offset, a flags
// byte and then the frame. The offset is relative to the Cluster's timecode, so a block that comes
// before any timecode is refused.
void readBlock(std::span<const std::uint8_t> bytes, std::optional<std::uint64_t> timecode, const WebMOpusTrack& track,
               double scale, const WebMOpusDemuxer::PacketCallback& packet) {
    if (!timecode || bytes.empty() || bytes[0] == 0) unreadable();
    const int length = vintLength(bytes[0]);
    if (bytes.size() < static_cast<std::size_t>(length) + 3) unreadable();
    // The marker bit is masked off: 0x81 has length 1 and mask 0x7F, which gives track 1.
    std::uint64_t number = bytes[0] & (0xFFu >> length);
    for (int i = 1; i < length; ++i) number = (number << 8) | bytes[i];
    const std::uint8_t flags = bytes[length + 2];
    // Bits 0x06 select lacing, which packs several frames into a block. Refusing it lets the
    // remaining bytes be passed on as one packet.
    if ((flags & 0x06) != 0 || number != track.number) notSingleTrackOpus();
    const auto relative = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[length] << 8 | bytes[length + 1]));
    // The timecode is made signed before the addition so that a negative offset cannot wrap. With
    // a scale of 1,000,000 ns, timecode 5000 and offset FF EC (-20) give 4980 ms.
    const double ticks = static_cast<double>(static_cast<std::int64_t>(*timecode) + relative);
    packet(bytes.subspan(length + 3), scale * ticks / 1'000'000);
}

}  // namespace

// Keeps buffer[0] at source offset bufferStart and extends the window until it covers the request.
// It may erase or reallocate the buffer, which invalidates spans from take. A request past the
// source's declared size returns false without reading.
bool WebMByteReader::available(std::int64_t count) {
    if (count < 0 || count > size - position) return false;
    const std::int64_t consumed = position - bufferStart;
    // Skipping an element can move position past the window. The window then restarts at position,
    // and the bytes between are not read.
    if (static_cast<std::int64_t>(buffer.size()) < consumed) {
        buffer.clear();
        bufferStart = position;
    } else if (consumed >= windowChunk) {
        // Trimming waits for a full chunk of used bytes, because each erase shifts the remaining
        // ones to the front.
        buffer.erase(buffer.begin(), buffer.begin() + consumed);
        bufferStart = position;
    }
    while (bufferStart + static_cast<std::int64_t>(buffer.size()) < position + count) {
        const std::int64_t end = bufferStart + static_cast<std::int64_t>(buffer.size());
        // Asks for at least one chunk even when fewer bytes are missing, so small elements do not
        // each cost a read. The request may reach past the end, where a shorter answer is normal.
        const std::int64_t want = std::max(position + count - end, windowChunk);
        auto bytes = read(end, want);
        // The declared size promises more data here, so an empty answer means the source no longer
        // matches it. Without this throw the loop would not end.
        if (bytes.empty()) sourceChanged();
        const auto used = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(want));
        buffer.insert(buffer.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(used));
    }
    return true;
}

// The span points into the window and is not a copy. When too little is left, position stays where
// it was.
std::optional<std::span<const std::uint8_t>> WebMByteReader::take(std::int64_t count) {
    if (!available(count)) return std::nullopt;
    std::span<const std::uint8_t> slice(buffer.data() + (position - bufferStart), static_cast<std::size_t>(count));
    position += count;
    return slice;
}

// Leaves position alone, so the caller can still decide who handles the element. The returned ID
// keeps its marker bits.
std::optional<std::uint32_t> WebMByteReader::peekID() {
    if (!available(1)) return std::nullopt;
    const std::uint8_t first = buffer[position - bufferStart];
    // A first byte below 0x10 would mean an ID longer than four bytes, which would not fit the
    // result.
    if (first < 0x10) unreadable();
    const int length = vintLength(first);
    if (!available(length)) return std::nullopt;
    std::uint32_t id = 0;
    for (int i = 0; i < length; ++i) id = (id << 8) | buffer[position - bufferStart + i];
    return id;
}

// Moves position past the ID and size only once both are complete. Buffer indexes are worked out
// again from position after each available call, since that call may shift the window.
std::optional<WebMByteReader::Header> WebMByteReader::header() {
    const auto id = peekID();
    if (!id) return std::nullopt;
    const int idLength = vintLength(buffer[position - bufferStart]);
    if (!available(idLength + 1)) return std::nullopt;
    const std::uint8_t first = buffer[position - bufferStart + idLength];
    // A zero first byte would mean a size field longer than eight bytes.
    if (first == 0) unreadable();
    const int sizeLength = vintLength(first);
    if (!available(idLength + sizeLength)) return std::nullopt;
    const std::uint8_t mask = 0xFFu >> sizeLength;
    std::uint64_t value = first & mask;
    // A size whose value bits are all ones means unknown: FF is unknown, while 41 00 is 256. With
    // an eight-byte size the first byte has no value bits, so the following seven decide.
    bool allOnes = (first & mask) == mask;
    for (int i = 1; i < sizeLength; ++i) {
        const std::uint8_t b = buffer[position - bufferStart + idLength + i];
        value = (value << 8) | b;
        allOnes = allOnes && b == 0xFF;
    }
    position += idLength + sizeLength;
    return Header{*id, allOnes ? std::nullopt : std::optional(value)};
}

// Splits a complete payload into views of its direct children without copying, so they live no
// longer than the slice. Unlike the streaming reader, it throws when a child is cut short, since
// the whole payload is already in memory.
std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> EBMLSlice::children(
    std::span<const std::uint8_t> slice) {
    std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> out;
    std::size_t at = 0;
    while (at < slice.size()) {
        const std::uint8_t idFirst = slice[at];
        if (idFirst < 0x10) unreadable();
        const auto idLength = static_cast<std::size_t>(vintLength(idFirst));
        if (slice.size() - at < idLength + 1) unreadable();
        const auto id = static_cast<std::uint32_t>(bigEndian(slice.subspan(at, idLength)));
        at += idLength;
        const std::uint8_t sizeFirst = slice[at];
        if (sizeFirst == 0) unreadable();
        const auto sizeLength = static_cast<std::size_t>(vintLength(sizeFirst));
        if (slice.size() - at < sizeLength) unreadable();
        std::uint64_t size = sizeFirst & (0xFFu >> sizeLength);
        for (std::size_t i = 1; i < sizeLength; ++i) size = (size << 8) | slice[at + i];
        at += sizeLength;
        // Compares with what is left instead of adding to the offset, so a huge size cannot
        // overflow the test.
        if (size > slice.size() - at) unreadable();
        out.emplace_back(id, slice.subspan(at, static_cast<std::size_t>(size)));
        at += static_cast<std::size_t>(size);
    }
    return out;
}

// An empty payload is valid and reads as 0.
std::uint64_t EBMLSlice::uint(std::span<const std::uint8_t> slice) {
    if (slice.size() > 8) unreadable();
    return bigEndian(slice);
}

void WebMOpusDemuxer::run(const TrackCallback& track, const PacketCallback& packet, const CheckCallback& check) {
    const auto ebml = reader.header();
    if (!ebml || !ebml->size || ebml->id != webm::idEBML || *ebml->size > maximumEBMLHeader) unreadable();
    const auto ebmlPayload = reader.take(static_cast<std::int64_t>(*ebml->size));
    if (!ebmlPayload) unreadable();
    std::optional<std::span<const std::uint8_t>> docType;
    for (const auto& [id, child] : EBMLSlice::children(*ebmlPayload)) {
        if (id == webm::idDocType) {
            docType = child;
            break;
        }
    }
    // This has to happen before the next read, because docType still points into the reader's
    // window.
    if (!docType || !textIs(*docType, "webm")) notSingleTrackOpus();

    std::optional<std::uint64_t> segmentSize;
    while (true) {
        const auto top = reader.header();
        if (!top) unreadable();
        // Padding between the EBML header and the Segment is skipped, provided that its size is
        // known and fits in the source.
        if (top->id == webm::idVoid && top->size) {
            if (*top->size > static_cast<std::uint64_t>(reader.size - reader.position)) unreadable();
            reader.position += static_cast<std::int64_t>(*top->size);
            continue;
        }
        if (top->id != webm::idSegment) unreadable();
        segmentSize = top->size;
        break;
    }

    // A Segment of unknown size runs to the end of the source, and a declared end beyond the
    // source is cut back to it.
    const std::int64_t segmentEnd =
        segmentSize ? std::min(cappedEnd(reader.position, *segmentSize), reader.size) : reader.size;
    std::optional<WebMOpusTrack> opusTrack;
    bool reported = false;
    // Nanoseconds per tick; until an Info element says otherwise, one tick is 1 ms.
    double scale = 1'000'000.0;

    while (!ended && reader.position < segmentEnd) {
        check();
        const auto element = reader.header();
        if (!element) break;
        switch (element->id) {
            case webm::idCluster:
                // Tracks must come before the first Cluster, because blocks are checked against
                // the track number as they stream past.
                if (!opusTrack) unreadable();
                // The track callback runs once, before the first packet. A file with Tracks but no
                // Cluster finishes without it.
                if (!reported) {
                    reported = true;
                    track(*opusTrack);
                }
                cluster(element->size, *opusTrack, scale, packet, check);
                break;
            case webm::idTracks: {
                if (opusTrack || !element->size || *element->size > maximumInfoOrTracks) notSingleTrackOpus();
                const auto payload = reader.take(static_cast<std::int64_t>(*element->size));
                if (!payload) notSingleTrackOpus();
                opusTrack = readTrack(*payload);
                break;
            }
            case webm::idInfo: {
                if (!element->size || *element->size > maximumInfoOrTracks) unreadable();
                const auto payload = reader.take(static_cast<std::int64_t>(*element->size));
                if (!payload) unreadable();
                for (const auto& [id, child] : EBMLSlice::children(*payload)) {
                    if (id != webm::idTimecodeScale) continue;
                    const auto value = EBMLSlice::uint(child);
                    // A tick may last at most one second. The first scale in an Info counts, and
                    // it applies to the Clusters that follow.
                    if (value == 0 || value > 1'000'000'000) unsupportedConfiguration();
                    scale = static_cast<double>(value);
                    break;
                }
                break;
            }
            default:
                // Other elements are skipped by moving position alone. That needs a known size,
                // and one that reaches past the source ends the run.
                if (!element->size) unreadable();
                if (*element->size > static_cast<std::uint64_t>(reader.size - reader.position)) {
                    ended = true;
                    break;
                }
                reader.position += static_cast<std::int64_t>(*element->size);
                break;
        }
    }
    if (!opusTrack) notSingleTrackOpus();
}

// A Cluster of known size ends at its computed end. One of unknown size ends at the first ID that
// cannot belong to it, which is only peeked at so that run can read it as the next element.
void WebMOpusDemuxer::cluster(std::optional<std::uint64_t> size, const WebMOpusTrack& track, double scale,
                              const PacketCallback& packet, const CheckCallback& check) {
    const bool knownSize = size.has_value();
    const std::int64_t clusterEnd = knownSize ? cappedEnd(reader.position, *size) : 0;
    if (ended) return;
    // Starts empty for each Cluster, so a timecode cannot leak into the next one.
    std::optional<std::uint64_t> timecode;
    while (true) {
        if (!knownSize) {
            check();
            const auto next = reader.peekID();
            if (!next) {
                ended = true;
                return;
            }
            if (!isClusterChild(*next)) return;
        } else {
            if (reader.position >= clusterEnd) return;
            check();
        }
        const auto child = reader.header();
        if (!child) {
            ended = true;
            return;
        }
        if (!child->size) unreadable();
        const std::uint64_t childSize = *child->size;
        // A child that overruns its Cluster is malformed only when the Cluster itself fits in the
        // source. In a source of 4000 bytes, a Cluster ending at 5000 was cut short, so its last
        // child ends the run instead of throwing.
        if (knownSize && clusterEnd <= reader.size &&
            childSize > static_cast<std::uint64_t>(clusterEnd - reader.position)) {
            unreadable();
        }
        switch (child->id) {
            case webm::idBlockGroup: {
                if (childSize > maximumBlockGroup) overBudget();
                const auto payload = reader.take(static_cast<std::int64_t>(childSize));
                if (!payload) {
                    ended = true;
                    return;
                }
                // Blocks of a group are delivered in order, and its other children are ignored.
                for (const auto& [id, block] : EBMLSlice::children(*payload)) {
                    if (id == webm::idBlock) readBlock(block, timecode, track, scale, packet);
                }
                break;
            }
            case webm::idSimpleBlock: {
                if (childSize > maximumSimpleBlock) overBudget();
                const auto payload = reader.take(static_cast<std::int64_t>(childSize));
                if (!payload) {
                    ended = true;
                    return;
                }
                readBlock(*payload, timecode, track, scale, packet);
                break;
            }
            case webm::idTimecode: {
                if (childSize > 8) unreadable();
                const auto payload = reader.take(static_cast<std::int64_t>(childSize));
                if (!payload) {
                    ended = true;
                    return;
                }
                timecode = bigEndian(*payload);
                // Checked here, before readBlock converts the value to a signed type.
                if (*timecode >= largestTimecode) beyondTimeline();
                break;
            }
            default:
                if (childSize > static_cast<std::uint64_t>(reader.size - reader.position)) {
                    ended = true;
                    return;
                }
                reader.position += static_cast<std::int64_t>(childSize);
                break;
        }
    }
}

}  // namespace orvane
