// orvane-audio-convert INPUT OUTPUT -f WAVE -d LEI16@16000 -c 1
//
// Turns a speaker spool file (PCM16 WAV, 16 or 48 kHz, one or two channels)
// into mono 16 kHz PCM16 WAV: stereo is mixed to the rounded mean of both
// samples, libsoxr resamples at high quality (a long input in up to four
// stretches at once), and the output holds exactly round(input frames ×
// 16,000 ÷ input rate) frames. The output is created
// exclusively and removed again on any failure. Exit status: 0 done, 64 a
// wrong argument list (nothing written), 1 any other failure.

#include <fcntl.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"

namespace {

constexpr int outputRate = 16'000;
constexpr std::size_t framesPerRead = 65'536;
constexpr std::int64_t segmentsAtMost = 4;
constexpr std::int64_t writebackBytes = 8'388'608;

struct Failure {};

std::uint32_t le32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8); }

// pread and pwrite at an offset, whole or failing: several threads share
// the two descriptors.
std::size_t readFully(int descriptor, std::uint8_t* into, std::size_t count, std::int64_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got =
            ::pread(descriptor, into + done, count - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Failure{};
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void writeFully(int descriptor, const std::uint8_t* bytes, std::size_t count, std::int64_t offset) {
    while (count > 0) {
        const ssize_t put = ::pwrite(descriptor, bytes, count, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw Failure{};
        bytes += put;
        offset += put;
        count -= static_cast<std::size_t>(put);
    }
}

struct Source {
    int descriptor = -1;
    int channels = 0;
    int rate = 0;
    std::int64_t frames = 0;
};

// The 44-byte header the spool writes, and nothing after the samples.
Source openSource(const char* path) {
    Source source;
    source.descriptor = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (source.descriptor < 0) throw Failure{};
    struct stat status {};
    std::uint8_t header[44];
    if (::fstat(source.descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        readFully(source.descriptor, header, sizeof header, 0) != sizeof header)
        throw Failure{};
    const auto view = [&](std::size_t at, const char* tag) { return std::memcmp(header + at, tag, 4) == 0; };
    source.channels = le16(header + 22);
    source.rate = static_cast<int>(le32(header + 24));
    const std::int64_t dataBytes = le32(header + 40);
    if (!view(0, "RIFF") || !view(8, "WAVE") || !view(12, "fmt ") || le32(header + 16) != 16 ||
        le16(header + 20) != 1 || (source.channels != 1 && source.channels != 2) ||
        (source.rate != 16'000 && source.rate != 48'000) || le16(header + 34) != 16 || !view(36, "data") ||
        dataBytes != status.st_size - 44 || dataBytes % (source.channels * 2) != 0)
        throw Failure{};
    source.frames = dataBytes / (source.channels * 2);
    return source;
}

// Half away from zero, as the mean of two samples is never more than half off.
std::int16_t mean(std::int16_t left, std::int16_t right) {
    const int sum = left + right;
    return static_cast<std::int16_t>(sum >= 0 ? (sum + 1) / 2 : (sum - 1) / 2);
}

// Reads `frames` frames from input frame `first` and mixes them to mono.
void load(const Source& source, std::int64_t first, std::size_t frames, std::vector<std::uint8_t>& raw,
          std::vector<std::int16_t>& mono) {
    const auto channels = static_cast<std::size_t>(source.channels);
    const std::size_t bytes = frames * channels * 2;
    const std::int64_t offset = 44 + first * source.channels * 2;
    mono.resize(frames);
    if (channels == 1 && std::endian::native == std::endian::little) {
        if (readFully(source.descriptor, reinterpret_cast<std::uint8_t*>(mono.data()), bytes, offset) != bytes)
            throw Failure{};
        return;
    }
    raw.resize(bytes);
    if (readFully(source.descriptor, raw.data(), bytes, offset) != bytes) throw Failure{};
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const auto sample = [&](std::size_t channel) {
            const std::size_t at = (frame * channels + channel) * 2;
            return static_cast<std::int16_t>(raw[at] | raw[at + 1] << 8);
        };
        mono[frame] = channels == 2 ? mean(sample(0), sample(1)) : sample(0);
    }
}

// A stretch of the input resampled on its own, the stretches side by side
// on several threads. Each starts whole seconds into the input and feeds
// its resampler from one second earlier, so the filter has settled when the
// stretch's own output begins: it then matches one long run up to float
// rounding, below the dither the output carries anyway.
struct Segment {
    std::int64_t first = 0;
    std::int64_t outputFirst = 0;
    std::int64_t outputFrames = 0;
};

void resample(const Source& source, int output, const Segment& segment) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    soxr_t resampler = soxr_create(source.rate, outputRate, 1, &error, &io, &quality, nullptr);
    if (resampler == nullptr || error != nullptr) throw Failure{};

    const std::int64_t from = std::max<std::int64_t>(0, segment.first - source.rate);
    std::int64_t skip = (segment.first - from) * outputRate / source.rate;
    std::vector<std::uint8_t> raw;
    std::vector<std::int16_t> mono;
    std::vector<std::int16_t> resampled(framesPerRead + 1'024);
    std::vector<std::int16_t> kept;
    std::int64_t written = 0;
    std::int64_t writtenBack = 0;
    const auto place = [&] {
        const std::int64_t offset = 44 + (segment.outputFirst + written) * 2;
        writeFully(output, reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size() * 2, offset);
        written += static_cast<std::int64_t>(kept.size());
        kept.clear();
        // Writeback starts while converting, so the closing fsync has little left.
        const std::int64_t end = 44 + (segment.outputFirst + written) * 2;
        if (end - writtenBack >= writebackBytes) {
            const std::int64_t start = std::max(writtenBack, 44 + segment.outputFirst * 2);
            ::sync_file_range(output, start, end - start, SYNC_FILE_RANGE_WRITE);
            writtenBack = end;
        }
    };
    const auto remaining = [&] { return segment.outputFrames - written - static_cast<std::int64_t>(kept.size()); };
    const auto take = [&](std::size_t produced) {
        const auto dropped =
            static_cast<std::size_t>(std::min<std::int64_t>(skip, static_cast<std::int64_t>(produced)));
        skip -= static_cast<std::int64_t>(dropped);
        const auto count = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(produced - dropped), remaining()));
        kept.insert(kept.end(), resampled.begin() + static_cast<std::ptrdiff_t>(dropped),
                    resampled.begin() + static_cast<std::ptrdiff_t>(dropped + count));
        if (kept.size() >= framesPerRead * 4) place();
    };
    try {
        std::int64_t at = from;
        while (remaining() > 0 && at < source.frames) {
            const auto frames = static_cast<std::size_t>(std::min<std::int64_t>(framesPerRead, source.frames - at));
            load(source, at, frames, raw, mono);
            at += static_cast<std::int64_t>(frames);
            std::size_t consumed = 0;
            while (consumed < frames) {
                std::size_t used = 0;
                std::size_t produced = 0;
                if (soxr_process(resampler, mono.data() + consumed, frames - consumed, &used, resampled.data(),
                                 resampled.size(), &produced) != nullptr)
                    throw Failure{};
                consumed += used;
                take(produced);
            }
        }
        // At the end of the input, what the filter still holds.
        while (remaining() > 0) {
            std::size_t produced = 0;
            if (soxr_process(resampler, nullptr, 0, nullptr, resampled.data(), resampled.size(), &produced) != nullptr)
                throw Failure{};
            if (produced == 0) break;
            take(produced);
        }
    } catch (...) {
        soxr_delete(resampler);
        throw;
    }
    soxr_delete(resampler);
    kept.resize(kept.size() + static_cast<std::size_t>(remaining()), 0);
    place();
}

void convert(const Source& source, int output) {
    const std::int64_t target = std::llround(static_cast<double>(source.frames) * outputRate / source.rate);
    const orvane::PcmWaveFormat format(1, outputRate);
    const auto placeholder = format.header(0);
    writeFully(output, placeholder.data(), placeholder.size(), 0);

    // Whole seconds per stretch, and at least a minute each.
    const std::int64_t seconds = source.frames / source.rate;
    const std::int64_t count = std::clamp<std::int64_t>(seconds / 60, 1, segmentsAtMost);
    std::vector<Segment> segments;
    for (std::int64_t index = 0; index < count; ++index) {
        Segment segment;
        segment.first = seconds * index / count * source.rate;
        segment.outputFirst = segment.first * outputRate / source.rate;
        segments.push_back(segment);
    }
    for (std::size_t index = 0; index < segments.size(); ++index) {
        const std::int64_t end = index + 1 < segments.size() ? segments[index + 1].outputFirst : target;
        segments[index].outputFrames = end - segments[index].outputFirst;
    }
    std::vector<std::future<void>> others;
    for (std::size_t index = 1; index < segments.size(); ++index) {
        others.push_back(std::async(
            std::launch::async, [&source, output, &segments, index] { resample(source, output, segments[index]); }));
    }
    bool failed = false;
    try {
        resample(source, output, segments.front());
    } catch (...) {
        failed = true;
    }
    for (auto& other : others) {
        try {
            other.get();
        } catch (...) {
            failed = true;
        }
    }
    if (failed) throw Failure{};
    const auto header = format.header(target * 2);
    if (::pwrite(output, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) ||
        ::fsync(output) != 0)
        throw Failure{};
}

}  // namespace

int main(int argc, char** argv) {
    static const char* const tail[] = {"-f", "WAVE", "-d", "LEI16@16000", "-c", "1"};
    if (argc != 9) return 64;
    for (int index = 0; index < 6; ++index) {
        if (std::string_view(argv[3 + index]) != tail[index]) return 64;
    }
    if (*argv[1] == '\0' || *argv[2] == '\0') return 64;
    const char* outputPath = argv[2];
    int output = -1;
    bool created = false;
    try {
        const Source source = openSource(argv[1]);
        output = ::open(outputPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (output < 0) return 1;
        created = true;
        convert(source, output);
        const int closing = output;
        output = -1;
        if (::close(closing) != 0) throw Failure{};
        return 0;
    } catch (...) {
        // Only a file this run created is removed, never one that was there.
        if (output >= 0) ::close(output);
        if (created) ::unlink(outputPath);
        return 1;
    }
}
