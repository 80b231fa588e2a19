#include "CoreDomain/Recovery/RecoveredAudio.hpp"

#include <algorithm>

#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "CoreDomain/AudioFormats/OpusPacketClock.hpp"
#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/AudioFormats/WebMElementIDs.hpp"
#include "CoreDomain/AudioFormats/WebMOpusDemuxer.hpp"

namespace orvane {

namespace {

// No element the recording writes comes near this; a larger one is not ours.
constexpr std::uint64_t recoveryElementBytes = 16'777'216;
constexpr std::int64_t recoveryReadBytes = 1'048'576;
// Past this a cluster's time is beyond what playback reads.
constexpr std::uint64_t recoveryLargestTimecode = std::uint64_t{1} << 62;

}  // namespace

std::optional<RecoveredAudio> RecoveredAudio::ofWave(std::span<const std::uint8_t> header, std::int64_t size,
                                                     int channels, int sampleRate) {
    if (size < PcmWaveFormat::headerBytes || header.size() < PcmWaveFormat::headerBytes) return std::nullopt;
    std::optional<PcmWaveFormat> format;
    try {
        format.emplace(channels, sampleRate);
    } catch (...) {
        return std::nullopt;
    }
    // Everything but the two sizes must be the header the recording wrote.
    const auto expected = format->header(0);
    for (std::size_t at = 0; at < expected.size(); ++at) {
        if ((at >= 4 && at < 8) || at >= 40) continue;
        if (header[at] != expected[at]) return std::nullopt;
    }
    const std::int64_t data = size - PcmWaveFormat::headerBytes;
    const std::int64_t whole = data - data % format->frameBytes();
    if (whole > PcmWaveFormat::maximumDataBytes) return std::nullopt;
    const double frames = static_cast<double>(whole / format->frameBytes());
    return RecoveredAudio{PcmWaveFormat::headerBytes + whole, frames * 1000.0 / sampleRate};
}

std::optional<RecoveredAudio> RecoveredAudio::ofWebM(std::int64_t size, const Read& read, std::string* refusal) {
    // The reader asks for the bytes after those it holds, or jumps ahead past
    // an element it skips: the file is read forward once.
    std::int64_t consumed = 0;
    WebMByteReader reader(size, [&](std::int64_t offset, std::int64_t count) {
        while (consumed < offset) {
            const auto skipped = read(std::min(offset - consumed, recoveryReadBytes));
            if (skipped.empty()) return std::vector<std::uint8_t>();
            consumed += static_cast<std::int64_t>(skipped.size());
        }
        if (consumed != offset) return std::vector<std::uint8_t>();
        std::vector<std::uint8_t> piece = read(count);
        consumed += static_cast<std::int64_t>(piece.size());
        return piece;
    });
    // The end of the last whole element: what the file keeps.
    std::int64_t kept = 0;
    bool header = false;
    bool tracks = false;
    bool inSegment = false;
    bool inCluster = false;
    std::optional<std::int64_t> clusterEnd;
    std::optional<std::uint64_t> clusterTimecode;
    // Nanoseconds a tick, as the header says; a millisecond unless it does.
    double scale = 1'000'000;
    // The end of the last block by its time, and the length of every packet.
    double endMs = 0;
    double heldMs = 0;
    try {
        while (reader.position < size) {
            const std::int64_t at = reader.position;
            const auto element = reader.header();
            if (!element) break;
            const std::uint32_t id = element->id;
            if (inCluster && (id == webm::idCluster || id == webm::idTracks || id == webm::idSegment ||
                              id == webm::idEBML || (clusterEnd && at >= *clusterEnd))) {
                inCluster = false;
            }
            if (!header) {
                if (id != webm::idEBML || !element->size) return std::nullopt;
            } else if (!inSegment) {
                if (id != webm::idSegment) return std::nullopt;
                inSegment = true;
                continue;
            } else if (id == webm::idCluster) {
                if (!tracks) return std::nullopt;
                inCluster = true;
                clusterTimecode.reset();
                clusterEnd.reset();
                if (element->size && *element->size <= static_cast<std::uint64_t>(size))
                    clusterEnd = reader.position + static_cast<std::int64_t>(*element->size);
                continue;
            }
            if (!element->size || *element->size > recoveryElementBytes) return std::nullopt;
            const auto length = static_cast<std::int64_t>(*element->size);
            if (length > size - reader.position) break;
            if (header && !inCluster && id == webm::idTracks) tracks = true;
            const bool info = !inCluster && id == webm::idInfo;
            const bool wanted = !header || info || (inCluster && (id == webm::idTimecode || id == webm::idSimpleBlock));
            if (!wanted) {
                reader.position += length;
                kept = reader.position;
                continue;
            }
            const auto taken = reader.take(length);
            if (!taken) break;
            const std::span<const std::uint8_t> data = *taken;
            if (!header) {
                header = true;
            } else if (info) {
                try {
                    for (const auto& [child, value] : EBMLSlice::children(data)) {
                        if (child != webm::idTimecodeScale) continue;
                        const std::uint64_t ticks = EBMLSlice::uint(value);
                        if (ticks == 0 || ticks > 1'000'000'000) return std::nullopt;
                        scale = static_cast<double>(ticks);
                    }
                } catch (const MeetingAudioRemuxError&) {
                    return std::nullopt;
                }
            } else if (id == webm::idTimecode) {
                if (length < 1 || length > 8) return std::nullopt;
                std::uint64_t value = 0;
                for (const std::uint8_t byte : data) value = (value << 8) | byte;
                if (value >= recoveryLargestTimecode) {
                    if (refusal) *refusal = "a cluster's time is past what playback reads";
                    return std::nullopt;
                }
                clusterTimecode = value;
            } else {
                // Track number (a one-byte vint here), 16-bit relative time, flags, packet.
                if (length < 5 || (data[0] & 0x80) == 0) return std::nullopt;
                const auto relative = static_cast<std::int16_t>(static_cast<std::uint16_t>((data[1] << 8) | data[2]));
                int frames = 0;
                try {
                    frames = OpusPacketClock::frames(data.subspan(4));
                } catch (...) {
                    // A packet whose length cannot be read still starts where it says.
                }
                heldMs += frames / 48.0;
                if (clusterTimecode) {
                    const double startMs = scale * (static_cast<double>(*clusterTimecode) + relative) / 1'000'000;
                    endMs = std::max(endMs, startMs + frames / 48.0);
                }
            }
            kept = reader.position;
        }
    } catch (const MeetingAudioRemuxError&) {
        // Bytes that are no element, or a file that ended early: the torn end.
    }
    if (!header || !tracks || size - kept > maximumTornBytes) return std::nullopt;
    // A time far past what the packets last is a damaged one.
    return RecoveredAudio{kept, std::min(endMs, heldMs)};
}

}  // namespace orvane
