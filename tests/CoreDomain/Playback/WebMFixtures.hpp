/*
 * Builds small WebM files byte by byte and stands in for the files that a demuxer reads and a
 * container writer fills. The element helpers nest from the inside out: children are built first,
 * concat joins siblings, and the parent wraps the result. webmStart gives what comes before the
 * first cluster, so a test appends clusters to it. demux reads such bytes through a MemorySource
 * and gathers the callbacks' results and a failure, if one came, in one DemuxResult.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "CoreDomain/AudioFormats/WebMOpusDemuxer.hpp"
#include "CoreDomain/AudioFormats/EBMLBuffer.hpp"
#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"

namespace orvane::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes element(std::uint32_t id, const Bytes& payload) {
    EBMLBuffer b;
    b.bytes(id, payload);
    return b.data;
}

inline Bytes uintElement(std::uint32_t id, std::uint64_t value) {
    EBMLBuffer b;
    b.uint(id, value);
    return b.data;
}

inline Bytes textElement(std::uint32_t id, const std::string& text) {
    EBMLBuffer b;
    b.string(id, text);
    return b.data;
}

// An element with the open-ended 8-byte size; its children follow it.
inline Bytes openElement(std::uint32_t id) {
    EBMLBuffer b;
    b.id(id);
    // The first byte marks an eight-byte size; the 56 value bits after it are all ones, which EBML
    // reserves for an unknown size.
    b.append(std::vector<std::uint8_t>{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    return b.data;
}

inline Bytes ebmlHeader(const std::string& docType = "webm") {
    return element(0x1A45DFA3, concat({uintElement(0x4286, 1), textElement(0x4282, docType)}));
}

// The scale is the length of one timecode tick in nanoseconds: 1'000'000 makes a tick 1 ms,
// 500'000 makes it half a millisecond.
inline Bytes info(std::uint64_t scale) { return element(0x1549A966, uintElement(0x2AD7B1, scale)); }

// An empty optional leaves its element out, so a test can drop or change one field and keep the
// other defaults. The codec is added whatever it holds, and a codecPrivate that holds an empty
// vector still adds an element, with an empty payload.
struct EntryOptions {
    std::optional<std::uint64_t> number = 1;
    std::optional<std::uint64_t> type = 2;
    std::string codec = "A_OPUS";
    std::optional<std::uint64_t> channels = 1;
    Bytes frequency = {0x47, 0x3B, 0x80, 0x00};  // 48000 as a float; empty: no SamplingFrequency
    std::optional<Bytes> codecPrivate = WebMOpusMuxer::opusHead(1, 0, 48000);
    std::optional<std::uint64_t> uid;
};

inline Bytes trackEntry(const EntryOptions& o = {}) {
    Bytes entry;
    auto add = [&](const Bytes& b) { entry.insert(entry.end(), b.begin(), b.end()); };
    if (o.number) add(uintElement(0xD7, *o.number));
    if (o.uid) add(uintElement(0x73C5, *o.uid));
    if (o.type) add(uintElement(0x83, *o.type));
    add(textElement(0x86, o.codec));
    if (o.codecPrivate) add(element(0x63A2, *o.codecPrivate));
    // Audio's children are gathered before it is wrapped, as an element's size covers its whole
    // payload. With neither frequency nor channels, Audio is still added, just empty.
    Bytes audio;
    if (!o.frequency.empty()) audio = concat({audio, element(0xB5, o.frequency)});
    if (o.channels) audio = concat({audio, uintElement(0x9F, *o.channels)});
    add(element(0xE1, audio));
    return element(0xAE, entry);
}

inline Bytes tracks(std::initializer_list<Bytes> entries) { return element(0x1654AE6B, concat(entries)); }

inline Bytes blockBody(std::int16_t relative, const Bytes& frame, std::uint8_t flags = 0x80,
                       std::uint8_t track = 0x81) {
    // The relative timecode is signed, 16 bits, high byte first. Going through uint16_t makes the
    // shift work on the bit pattern: -240 is 0xFF10, written as FF, then 10. The default track
    // byte 0x81 is track 1 as a one-byte EBML number, matching the default entry.
    Bytes body = {track, static_cast<std::uint8_t>(static_cast<std::uint16_t>(relative) >> 8),
                  static_cast<std::uint8_t>(relative), flags};
    body.insert(body.end(), frame.begin(), frame.end());
    return body;
}

inline Bytes simpleBlock(std::int16_t relative, const Bytes& frame, std::uint8_t flags = 0x80,
                         std::uint8_t track = 0x81) {
    return element(0xA3, blockBody(relative, frame, flags, track));
}

inline Bytes cluster(std::uint64_t timecode, std::initializer_list<Bytes> blocks) {
    return element(0x1F43B675, concat({uintElement(0xE7, timecode), concat(blocks)}));
}

// The size does not tell where this cluster ends, so a reader must find that from what follows the
// blocks.
inline Bytes openCluster(std::uint64_t timecode, std::initializer_list<Bytes> blocks) {
    return concat({openElement(0x1F43B675), uintElement(0xE7, timecode), concat(blocks)});
}

// The usual start of a file: EBML header, an open-ended Segment, Info and one Opus track.
inline Bytes webmStart(std::uint64_t scale = 1'000'000, const EntryOptions& entry = {}) {
    // As the Segment is open-ended, clusters can be joined on after this without rewriting a size.
    return concat({ebmlHeader(), openElement(0x18538067), info(scale), tracks({trackEntry(entry)})});
}

// An in-memory source; `length` may claim more bytes than it holds.
struct MemorySource {
    Bytes bytes;
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;

    // The returned function holds a pointer to this source, so the source must outlive it and stay
    // where it is.
    WebMReadFunction function() {
        return [this](std::int64_t offset, std::int64_t count) {
            reads.emplace_back(offset, count);
            // A read at or past the end gives no bytes, and one that crosses the end is cut short:
            // with 10 bytes held, 4 asked at offset 8 give 2.
            if (offset >= static_cast<std::int64_t>(bytes.size())) return Bytes{};
            const auto end = std::min<std::int64_t>(offset + count, static_cast<std::int64_t>(bytes.size()));
            return Bytes(bytes.begin() + offset, bytes.begin() + end);
        };
    }
};

// What a test's check callback throws to stop a run.
struct StopCheck : std::exception {};

struct DemuxPacket {
    Bytes frame;
    double timestampMs;
    friend bool operator==(const DemuxPacket&, const DemuxPacket&) = default;
};

// Packets delivered before a failure stay in the list. trackCalls counts the track callbacks, as
// track alone keeps just the last one.
struct DemuxResult {
    std::optional<WebMOpusTrack> track;
    int trackCalls = 0;
    std::vector<DemuxPacket> packets;
    std::optional<std::string> error;
};

inline DemuxResult demux(
    MemorySource& source, std::int64_t size, std::function<void()> check = [] {}) {
    DemuxResult result;
    WebMOpusDemuxer demuxer(size, source.function());
    try {
        demuxer.run(
            [&](const WebMOpusTrack& t) {
                result.track = t;
                ++result.trackCalls;
            },
            [&](std::span<const std::uint8_t> frame, double t) {
                // The frame is a view, so its bytes are copied to outlast the callback.
                result.packets.push_back({Bytes(frame.begin(), frame.end()), t});
            },
            check);
    } catch (const MeetingAudioRemuxError& error) {
        result.error = error.message;
    } catch (const StopCheck&) {
        // A marker in place of a message tells a run stopped by the check from one the demuxer
        // failed.
        result.error = "<check>";
    }
    return result;
}

inline DemuxResult demux(const Bytes& bytes) {
    MemorySource source{bytes, {}};
    return demux(source, static_cast<std::int64_t>(bytes.size()));
}

}  // namespace orvane::test

namespace orvane::test {

// A file in memory that the container writers write into at offsets.
struct MemoryFile {
    Bytes bytes;
    std::vector<std::pair<std::int64_t, std::size_t>> writes;

    std::function<void(std::span<const std::uint8_t>, std::int64_t)> output() {
        return [this](std::span<const std::uint8_t> data, std::int64_t offset) {
            writes.emplace_back(offset, data.size());
            // The file grows before the copy, and a gap is filled with zeros: 4 bytes at offset 10
            // of an empty file make it 14 long. A write at an earlier offset overwrites in place
            // and never shortens the file.
            if (bytes.size() < offset + data.size()) bytes.resize(offset + data.size());
            std::copy(data.begin(), data.end(), bytes.begin() + offset);
        };
    }
};

// Each step shifts the value up a byte, so 01 02 gives 258. at + count must stay within the bytes,
// and past a count of 8 the first bytes are shifted out.
inline std::uint64_t readBigEndian(const Bytes& bytes, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[at + i];
    return value;
}

inline bool contains(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

}  // namespace orvane::test
