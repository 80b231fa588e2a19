// orvane-audio-convert INPUT OUTPUT -f WAVE -d LEI16@16000 -c 1
//
// Turns a speaker spool file (PCM16 WAV, 16 or 48 kHz, one or two channels)
// into mono 16 kHz PCM16 WAV: stereo is mixed to the rounded mean of both
// samples, libsoxr resamples at high quality, and the output holds exactly
// round(input frames × 16,000 ÷ input rate) frames. The output is created
// exclusively and removed again on any failure. Exit status: 0 done, 64 a
// wrong argument list (nothing written), 1 any other failure.

#include <fcntl.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Recording/PcmWaveFormat.hpp"

namespace {

constexpr int outputRate = 16'000;
constexpr std::size_t framesPerRead = 65'536;
constexpr std::size_t slicesPerBlock = 16;
constexpr std::int64_t writebackBytes = 8'388'608;

struct Failure {};

std::uint32_t le32(const std::uint8_t* bytes) {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}
std::uint16_t le16(const std::uint8_t* bytes) { return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8); }

std::size_t readFully(int descriptor, std::uint8_t* into, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::read(descriptor, into + done, count - done);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw Failure{};
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void writeFully(int descriptor, const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const ssize_t put = ::write(descriptor, bytes, count);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) throw Failure{};
        bytes += put;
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
        readFully(source.descriptor, header, sizeof header) != sizeof header)
        throw Failure{};
    const auto view = [&](std::size_t at, const char* tag) { return std::memcmp(header + at, tag, 4) == 0; };
    source.channels = le16(header + 22);
    source.rate = static_cast<int>(le32(header + 24));
    const std::int64_t dataBytes = le32(header + 40);
    if (!view(0, "RIFF") || !view(8, "WAVE") || !view(12, "fmt ") || le32(header + 16) != 16 || le16(header + 20) != 1 ||
        (source.channels != 1 && source.channels != 2) || (source.rate != 16'000 && source.rate != 48'000) ||
        le16(header + 34) != 16 || !view(36, "data") || dataBytes != status.st_size - 44 ||
        dataBytes % (source.channels * 2) != 0)
        throw Failure{};
    source.frames = dataBytes / (source.channels * 2);
    return source;
}

// Half away from zero, as the mean of two samples is never more than half off.
std::int16_t mean(std::int16_t left, std::int16_t right) {
    const int sum = left + right;
    return static_cast<std::int16_t>(sum >= 0 ? (sum + 1) / 2 : (sum - 1) / 2);
}

struct Block {
    std::vector<std::uint8_t> raw;
    std::vector<std::int16_t> mono;
    std::size_t frames = 0;
};

// Reads the block's frames from the source's position and mixes them to mono.
void load(const Source& source, Block& block) {
    const auto channels = static_cast<std::size_t>(source.channels);
    const std::size_t bytes = block.frames * channels * 2;
    block.mono.resize(block.frames);
    if (channels == 1 && std::endian::native == std::endian::little) {
        if (readFully(source.descriptor, reinterpret_cast<std::uint8_t*>(block.mono.data()), bytes) != bytes) throw Failure{};
        return;
    }
    block.raw.resize(bytes);
    if (readFully(source.descriptor, block.raw.data(), bytes) != bytes) throw Failure{};
    const std::uint8_t* raw = block.raw.data();
    for (std::size_t frame = 0; frame < block.frames; ++frame) {
        const auto sample = [&](std::size_t channel) {
            const std::size_t at = (frame * channels + channel) * 2;
            return static_cast<std::int16_t>(raw[at] | raw[at + 1] << 8);
        };
        block.mono[frame] = channels == 2 ? mean(sample(0), sample(1)) : sample(0);
    }
}

void convert(const Source& source, int output) {
    const std::int64_t target = std::llround(static_cast<double>(source.frames) * outputRate / source.rate);
    const orvane::PcmWaveFormat format(1, outputRate);
    const auto placeholder = format.header(0);
    writeFully(output, placeholder.data(), placeholder.size());

    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    soxr_t resampler = soxr_create(source.rate, outputRate, 1, &error, &io, &quality, nullptr);
    if (resampler == nullptr || error != nullptr) throw Failure{};

    std::vector<std::int16_t> resampled(framesPerRead + 1'024);
    // Frames taken for the output so far; the file holds them once the
    // writer has caught up.
    std::int64_t written = 0;
    // The samples of a block are written on another thread while the
    // resampler works through the next block.
    std::vector<std::int16_t> outputs[2];
    int filling = 0;
    std::int64_t fileEnd = 44;
    std::int64_t writtenBack = 0;
    std::future<void> writing;
    const auto emit = [&](std::size_t count) {
        const std::size_t kept = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(count), target - written));
        outputs[filling].insert(outputs[filling].end(), resampled.begin(), resampled.begin() + static_cast<std::ptrdiff_t>(kept));
        written += static_cast<std::int64_t>(kept);
    };
    const auto hand = [&] {
        if (writing.valid()) writing.get();
        std::vector<std::int16_t>& samples = outputs[filling];
        filling = 1 - filling;
        outputs[filling].clear();
        writing = std::async(std::launch::async, [&output, &samples, &fileEnd, &writtenBack] {
            writeFully(output, reinterpret_cast<const std::uint8_t*>(samples.data()), samples.size() * 2);
            fileEnd += static_cast<std::int64_t>(samples.size()) * 2;
            // Writeback starts while converting, so the closing fsync has little left.
            if (fileEnd - writtenBack >= writebackBytes) {
                ::sync_file_range(output, writtenBack, fileEnd - writtenBack, SYNC_FILE_RANGE_WRITE);
                writtenBack = fileEnd;
            }
        });
    };
    // The next block is read and mixed on another thread while the
    // resampler works through this one, in the same slices as ever.
    Block blocks[2];
    std::int64_t remaining = source.frames;
    const auto next = [&](Block& block) {
        block.frames = static_cast<std::size_t>(std::min<std::int64_t>(remaining, framesPerRead * slicesPerBlock));
        remaining -= static_cast<std::int64_t>(block.frames);
        return std::async(std::launch::async, [&source, &block] { load(source, block); });
    };
    try {
        std::future<void> loading = next(blocks[0]);
        for (int current = 0; true; current = 1 - current) {
            loading.get();
            const Block& block = blocks[current];
            if (block.frames == 0) break;
            loading = next(blocks[1 - current]);
            for (std::size_t at = 0; at < block.frames; at += framesPerRead) {
                const std::size_t frames = std::min(framesPerRead, block.frames - at);
                std::size_t consumed = 0;
                while (consumed < frames) {
                    std::size_t used = 0;
                    std::size_t produced = 0;
                    if (soxr_process(resampler, block.mono.data() + at + consumed, frames - consumed, &used,
                                     resampled.data(), resampled.size(), &produced) != nullptr)
                        throw Failure{};
                    consumed += used;
                    emit(produced);
                }
            }
            hand();
        }
        // The end of input flushes what the filter still holds.
        while (true) {
            std::size_t produced = 0;
            if (soxr_process(resampler, nullptr, 0, nullptr, resampled.data(), resampled.size(), &produced) != nullptr)
                throw Failure{};
            if (produced == 0) break;
            emit(produced);
        }
        std::fill(resampled.begin(), resampled.end(), 0);
        while (written < target) emit(resampled.size());
        hand();
        writing.get();
    } catch (...) {
        if (writing.valid()) writing.wait();
        soxr_delete(resampler);
        throw;
    }
    soxr_delete(resampler);
    const auto header = format.header(written * 2);
    if (::pwrite(output, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()) || ::fsync(output) != 0)
        throw Failure{};
}

} // namespace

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
