/*
 * Turns a WebM Opus recording into a seekable WebM or a CAF file, and works out its playable
 * duration in milliseconds. WebMRemux goes through the packets once, feeding the writer as it
 * reads, or only measures when given no output. CAFRemux goes through them twice, because its
 * writer is built from a layout that the first pass has to complete.
 */
#include "CoreDomain/Playback/WebMRemux.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "CoreDomain/AudioFormats/OpusCAFLayout.hpp"
#include "CoreDomain/AudioFormats/OpusCAFWriter.hpp"

namespace orvane {

namespace {

const char* const webmRemuxBudget = "This audio exceeds the supported playback timeline or packet budget.";
const char* const webmRemuxNoPackets = "This recording has no playable audio packets.";

}  // namespace

double WebMRemux::write(std::int64_t size, const WebMReadFunction& read, const ContainerOutput* output,
                        const MeetingAudioRemuxLimits& limits, const std::function<void()>& check) {
    std::unique_ptr<SeekableWebMWriter> writer;
    bool trackFound = false;
    std::int64_t count = 0;
    // Lets the first packet pass the test that timestamps do not go backwards.
    double lastMs = -std::numeric_limits<double>::infinity();
    std::vector<std::uint8_t> pending;
    std::optional<double> pendingMs;
    double timelineEnd = 0;
    const double maximumEnd = static_cast<double>(limits.maximumDurationMs) / 1000.0;

    // Closes the pending packet at `nextMs` (or by its own length when absent).
    const auto closePending = [&](std::optional<double> nextMs) {
        if (!pendingMs) return;
        // A packet at 40 ms followed by one at 60 ms lasts 0.02 s and ends at 0.06 s. Equal
        // timestamps give no length, so the packet's own Opus duration is used, as for the last
        // packet.
        double length = nextMs ? (*nextMs - *pendingMs) / 1000.0 : 0.0;
        if (!(length > 0)) length = opusPacketDurationSeconds(pending);
        const double end = *pendingMs / 1000.0 + length;
        if (!std::isfinite(length) || length <= 0 || end > maximumEnd) throw MeetingAudioRemuxError(webmRemuxBudget);
        timelineEnd = std::max(timelineEnd, end);
    };

    WebMOpusDemuxer demuxer(size, read);
    demuxer.run(
        [&](const WebMOpusTrack& track) {
            trackFound = true;
            if (output) writer = std::make_unique<SeekableWebMWriter>(track, *output);
        },
        [&](std::span<const std::uint8_t> packet, double timestampMs) {
            if (++count > limits.maximumPackets) throw MeetingAudioRemuxError(webmRemuxBudget);
            if (packet.size() > 1'048'576 || !std::isfinite(timestampMs) || timestampMs < -120 ||
                timestampMs < lastMs) {
                throw MeetingAudioRemuxError(webmRemuxBudget);
            }
            lastMs = timestampMs;
            // Must run before pending is overwritten, as it may read the previous packet's bytes.
            closePending(timestampMs);
            pending.assign(packet.begin(), packet.end());
            pendingMs = timestampMs;
            if (writer) writer->add(packet, timestampMs);
        },
        check);
    closePending(std::nullopt);
    // Without output there is no writer to show that a track was found, so trackFound stands in.
    const bool writable = output ? writer != nullptr : trackFound;
    if (count < 1 || !(timelineEnd > 0) || !writable) throw MeetingAudioRemuxError(webmRemuxNoPackets);
    const double durationMs = timelineEnd * 1000.0;
    if (writer) writer->finish(durationMs);
    return durationMs;
}

double CAFRemux::write(std::int64_t size, const WebMReadFunction& read, const ContainerOutput& output,
                       const MeetingAudioRemuxLimits& limits, const std::function<void()>& check) {
    std::optional<OpusCAFLayout> layout;
    {
        WebMOpusDemuxer first(size, read);
        first.run(
            [&](const WebMOpusTrack& track) { layout.emplace(track, limits.maximumPackets, limits.maximumDurationMs); },
            [&](std::span<const std::uint8_t> packet, double timestampMs) {
                if (layout) layout->add(packet, timestampMs);
            },
            check);
    }
    if (!layout || layout->sourcePackets < 1 || layout->validFrames() < 1) {
        throw MeetingAudioRemuxError(webmRemuxNoPackets);
    }
    // Read before the layout is moved into the writer.
    const std::int64_t frames = layout->validFrames();
    OpusCAFWriter writer(std::move(*layout), output);
    // Starts again from the beginning, so read must be able to serve the same bytes twice.
    WebMOpusDemuxer second(size, read);
    second.run([](const WebMOpusTrack&) {}, [&](std::span<const std::uint8_t> packet, double) { writer.add(packet); },
               check);
    writer.finish();
    // Frames are counted at 48 kHz: 96,000 of them give 2,000 ms.
    return static_cast<double>(frames) * 1000.0 / 48'000.0;
}

}  // namespace orvane
