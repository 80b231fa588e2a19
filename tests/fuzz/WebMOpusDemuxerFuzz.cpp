// The WebM Opus demuxer on arbitrary files. It may only fail with its own
// error, reads only inside the file it was given and never a byte twice, keeps
// its window bounded, reports the track once before any packet, and hands out
// packets with finite times that lie inside the file.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "CoreDomain/AudioFormats/WebMOpusDemuxer.hpp"
#include "fuzz/FuzzCheck.hpp"

using namespace orvane;
using orvane::fuzz::require;

namespace {

// A read window of 1 MiB plus the largest element the demuxer takes whole
// (a BlockGroup of just over 1 MiB), with room for one refill.
constexpr std::size_t windowBudget = 3 * 1'048'576 + 1'048'704;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fileSize = static_cast<std::int64_t>(size);
    std::int64_t readUpTo = 0;
    std::int64_t bytesRead = 0;
    WebMOpusDemuxer demuxer(fileSize, [&](std::int64_t offset, std::int64_t count) {
        require(offset >= 0 && offset <= fileSize, "reads start inside the file");
        require(count > 0, "reads ask for bytes");
        require(offset >= readUpTo, "no byte of the file is read twice");
        const std::int64_t end = std::min(fileSize, offset + std::min(count, fileSize));
        readUpTo = end;
        bytesRead += end - offset;
        return std::vector<std::uint8_t>(data + offset, data + end);
    });

    int tracks = 0;
    auto track = [&](const WebMOpusTrack& found) {
        ++tracks;
        require(tracks == 1, "the track is reported once");
        require(found.number != 0, "the track has a number");
        require(found.channels == 1 || found.channels == 2, "the track has one or two channels");
    };
    auto packet = [&](std::span<const std::uint8_t> frame, double timestampMs) {
        require(tracks == 1, "packets follow the track");
        require(std::isfinite(timestampMs), "packet times are finite");
        const auto* buffer = demuxer.reader.buffer.data();
        require(frame.empty() ||
                    (frame.data() >= buffer && frame.data() + frame.size() <= buffer + demuxer.reader.buffer.size()),
                "packets lie inside the read window");
    };
    auto check = [&] {
        require(demuxer.reader.buffer.size() <= windowBudget, "the read window stays within its budget");
        require(demuxer.reader.position >= 0 && demuxer.reader.position <= fileSize,
                "the position stays inside the file");
    };
    try {
        demuxer.run(track, packet, check);
    } catch (const MeetingAudioRemuxError&) {
    }
    check();
    require(bytesRead <= fileSize, "the demuxer reads no more than the file");
    return 0;
}
