#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orvane {

// The single Opus track of a WebM file.
struct WebMOpusTrack {
    std::uint64_t number = 0;
    std::optional<std::uint64_t> uid;
    std::optional<std::vector<std::uint8_t>> codecPrivate;
    std::uint64_t channels = 1;

    friend bool operator==(const WebMOpusTrack&, const WebMOpusTrack&) = default;
};

// Returns up to `count` bytes at `offset` (fewer only at the end of the source);
// its own failures pass through the reader unchanged.
using WebMReadFunction = std::function<std::vector<std::uint8_t>(std::int64_t offset, std::int64_t count)>;

// Reads a source of known length through a bounded window of bytes.
class WebMByteReader {
public:
    struct Header {
        std::uint32_t id;
        std::optional<std::uint64_t> size;  // absent: unknown size
    };

    WebMByteReader(std::int64_t size, WebMReadFunction read) : size(size), read(std::move(read)) {}

    // True when `count` bytes from `position` are in the window after reading as needed.
    bool available(std::int64_t count);
    // The next `count` bytes, valid until the next read; nothing when the source ends first.
    std::optional<std::span<const std::uint8_t>> take(std::int64_t count);
    std::optional<std::uint32_t> peekID();
    std::optional<Header> header();

    std::int64_t size;
    WebMReadFunction read;
    std::int64_t position = 0;
    std::vector<std::uint8_t> buffer;
    std::int64_t bufferStart = 0;
};

// EBML elements of an in-memory slice.
namespace EBMLSlice {
std::vector<std::pair<std::uint32_t, std::span<const std::uint8_t>>> children(std::span<const std::uint8_t> slice);
std::uint64_t uint(std::span<const std::uint8_t> slice);
}  // namespace EBMLSlice

// Streams the Opus packets of a single-track Opus WebM file with their times,
// through a bounded window, without recursion. A file cut short is read up to
// where its data ends.
class WebMOpusDemuxer {
public:
    using TrackCallback = std::function<void(const WebMOpusTrack&)>;
    // The frame bytes are valid only during the call.
    using PacketCallback = std::function<void(std::span<const std::uint8_t> frame, double timestampMs)>;
    using CheckCallback = std::function<void()>;

    WebMOpusDemuxer(std::int64_t size, WebMReadFunction read) : reader(size, std::move(read)) {}

    // Errors of the callbacks and of `read` end the run and pass through unchanged;
    // every other failure is a MeetingAudioRemuxError.
    void run(const TrackCallback& track, const PacketCallback& packet, const CheckCallback& check);

    WebMByteReader reader;
    bool ended = false;

private:
    void cluster(std::optional<std::uint64_t> size, const WebMOpusTrack& track, double scale,
                 const PacketCallback& packet, const CheckCallback& check);
};

}  // namespace orvane
