// The speaker runtimes' bulk work at its limits, each beside the bare work
// over the same bytes, timed one after the other in the same iteration:
// - "speedVsPlainHash": the fingerprint of a 512 MiB folder of 1,000 files
//   against opening, reading in 65,536-byte pieces and hashing each file;
// - two hours of 48 kHz stereo spooled: "conversionSeconds" of `prepared`
//   (the converter run, against its 60-second limit) and "speedVsSoxr"
//   against mixing and resampling the same samples from memory;
//   "speedVsPlainRead" of `readPrepared` against reading the prepared file
//   in 320,000-byte blocks.
// Speeds are baseline time ÷ own time. The generated files live in private
// folders removed when each benchmark ends.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <soxr.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BenchTimers.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Speakers/InstalledAsset.hpp"
#include "CoreDomain/Speakers/SpeakerAudio.hpp"
#include "CoreDomain/Speakers/SpeakerCancellation.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/SpeakerFixtures.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using orvane::bench::seconds;

constexpr int assetFiles = 1'000;
// The total is 536,870,000 bytes, 912 short of 512 MiB. In pieces of 65,536 bytes a file takes
// eight full reads and a ninth of 12,582 bytes.
constexpr std::size_t assetFileBytes = 536'870;  // 1,000 of them: 512 MiB
constexpr std::size_t hashPiece = 65'536;
// At 4 bytes a stereo frame a chunk is 384,000 bytes, and 3,600 of them make 1,382,400,000 bytes
// in the spool for each iteration.
constexpr int chunkFrames = 96'000;  // two seconds, the largest chunk the spool takes
constexpr int chunks = 3'600;        // two hours
constexpr std::size_t plainBlock = 320'000;

// Writes the whole buffer in one call and treats a short write like a failure. It throws, so a
// benchmark never starts over a folder with incomplete files.
void writeAll(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throw std::runtime_error("cannot write " + path.string());
    }
    ::close(fd);
}

// Bytes that do not repeat from file to file.
std::vector<std::uint8_t> noise(std::size_t count, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(count);
    // Unsigned arithmetic wraps at 32 bits, so the overflow is well defined and a seed gives the
    // same bytes on every run. The multiplier is odd, so different seeds start from different
    // states.
    std::uint32_t state = seed * 2'654'435'761u + 1;
    for (std::uint8_t& byte : bytes) {
        state = state * 1'664'525u + 1'013'904'223u;
        // The top byte is taken because the low bits of such a generator repeat after very few
        // steps; the lowest one merely alternates.
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// The caller owns the buffer: its size sets the piece that is read, and reusing it keeps
// allocation out of the baseline's time.
std::string plainHash(const fs::path& path, std::vector<std::uint8_t>& buffer) {
    CoreSHA256 hasher;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;) {
        // Only the bytes just read are hashed. The last piece is shorter than the buffer, which
        // still holds the tail of the piece before it.
        hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)));
    }
    ::close(fd);
    return hasher.hexDigest();
}

void BM_InstalledAssetHash512MiB(benchmark::State& state) {
    test::TempFolder folder{"orvane-asset-bench"};
    PosixCoreFileSystem fileSystem;
    const fs::path root = fs::path(fileSystem.canonicalPath(folder.path().string())) / "models";
    std::vector<fs::path> files;
    for (int i = 0; i < assetFiles; ++i) {
        // Files 0 to 99 go to group0 and 900 to 999 to group9, so the hash has to walk ten
        // subfolders and not one flat list.
        const fs::path sub = root / ("group" + std::to_string(i / 100));
        fs::create_directories(sub);
        files.push_back(sub / ("weights-" + std::to_string(i) + ".bin"));
        writeAll(files.back(), noise(assetFileBytes, static_cast<std::uint32_t>(i)));
    }
    std::vector<std::uint8_t> buffer(hashPiece);
    // An untimed pass over every file first, to bring the contents into the page cache as far as
    // memory allows. Otherwise the first timed hash could pay for disk reads that the baseline
    // after it would not.
    for (const fs::path& file : files) benchmark::DoNotOptimize(plainHash(file, buffer));
    double own = 0;
    double baseline = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(InstalledAsset::hash(root.string(), fileSystem));
        own += seconds(begin);
        // Pausing keeps the baseline out of the time the framework reports. The two sums come from
        // their own clock readings and are not affected by it.
        state.PauseTiming();
        begin = std::chrono::steady_clock::now();
        for (const fs::path& file : files) benchmark::DoNotOptimize(plainHash(file, buffer));
        baseline += seconds(begin);
        state.ResumeTiming();
    }
    // Above 1 the fingerprint is faster than the plain loop: 0.8 seconds of baseline against 0.4
    // of its own gives 2.
    state.counters["speedVsPlainHash"] = baseline / own;
    state.counters["hashSeconds"] = own / static_cast<double>(state.iterations());
}
BENCHMARK(BM_InstalledAssetHash512MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

// Two seconds of stereo: a slow sweep on the left, its echo on the right.
std::vector<std::uint8_t> stereoBlock() {
    std::vector<std::uint8_t> pcm(static_cast<std::size_t>(chunkFrames) * 4);
    for (int frame = 0; frame < chunkFrames; ++frame) {
        const double t = frame / 48'000.0;
        // The phase is (200 + 400t) × t turns, whose rate of change is 200 + 800t: the tone rises
        // from 200 Hz to 1,800 Hz over the two seconds. That is far below the 8 kHz limit of 16
        // kHz audio, so resampling keeps it. Peaks of 12,000 and 9,000 stay inside 16 bits.
        const auto left = static_cast<std::int16_t>(12'000 * std::sin(2 * std::numbers::pi * (200 + 400 * t) * t));
        const auto right =
            static_cast<std::int16_t>(9'000 * std::sin(2 * std::numbers::pi * (200 + 400 * t) * (t + 0.013)));
        const std::size_t at = static_cast<std::size_t>(frame) * 4;
        // Samples are interleaved with the low byte first: a left value of -2 is 0xFFFE and is
        // stored as 0xFE, 0xFF. resampleFromMemory puts them together in the same order.
        pcm[at] = static_cast<std::uint8_t>(left & 0xFF);
        pcm[at + 1] = static_cast<std::uint8_t>((left >> 8) & 0xFF);
        pcm[at + 2] = static_cast<std::uint8_t>(right & 0xFF);
        pcm[at + 3] = static_cast<std::uint8_t>((right >> 8) & 0xFF);
    }
    return pcm;
}

// The converter's mono mix and high-quality resampling over the same
// samples, read from memory; the output is dropped.
double resampleFromMemory(const std::vector<std::uint8_t>& block) {
    // The clock starts before the resampler and its buffers are made, so their setup counts as
    // part of the baseline.
    const auto begin = std::chrono::steady_clock::now();
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t resampler = soxr_create(48'000, 16'000, 1, nullptr, &io, &quality, nullptr);
    std::vector<std::int16_t> mono(chunkFrames);
    // A chunk of 96,000 frames at 48 kHz becomes 32,000 at 16 kHz. The 1,024 extra leave room for
    // samples the resampler held back from earlier input.
    std::vector<std::int16_t> out(chunkFrames / 3 + 1'024);
    std::int64_t produced = 0;
    for (int c = 0; c < chunks; ++c) {
        for (int frame = 0; frame < chunkFrames; ++frame) {
            // The shift binds tighter than the or, and the cast back to 16 bits restores the sign:
            // 0xFE, 0xFF gives 65,534, which becomes -2.
            const auto left = static_cast<std::int16_t>(block[frame * 4] | block[frame * 4 + 1] << 8);
            const auto right = static_cast<std::int16_t>(block[frame * 4 + 2] | block[frame * 4 + 3] << 8);
            const int sum = left + right;
            // Halves round away from zero: a sum of 3 gives 2 and -3 gives -2, where plain
            // division would give 1 and -1. The sum is an int, so two full-scale samples cannot
            // overflow it, and the half fits 16 bits again.
            mono[frame] = static_cast<std::int16_t>(sum >= 0 ? (sum + 1) / 2 : (sum - 1) / 2);
        }
        // The resampler may accept less than it is offered, for instance when the output buffer is
        // full, so the rest of the chunk is offered again until all of it is used.
        for (std::size_t consumed = 0; consumed < mono.size();) {
            std::size_t used = 0;
            std::size_t made = 0;
            soxr_process(resampler, mono.data() + consumed, mono.size() - consumed, &used, out.data(), out.size(),
                         &made);
            consumed += used;
            produced += static_cast<std::int64_t>(made);
        }
    }
    // A null input marks the end of the signal; the calls then drain what is still held in the
    // filter until one returns nothing. `made` starts at 1 only to enter the loop.
    for (std::size_t made = 1; made > 0;) {
        soxr_process(resampler, nullptr, 0, nullptr, out.data(), out.size(), &made);
        produced += static_cast<std::int64_t>(made);
    }
    soxr_delete(resampler);
    benchmark::DoNotOptimize(produced);
    return seconds(begin);
}

// Times opening and reading the file with no checks on its content. Adding up the last byte of
// each block uses the data at almost no cost.
double plainRead(const std::string& path) {
    const auto begin = std::chrono::steady_clock::now();
    std::vector<std::uint8_t> buffer(plainBlock);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t sum = 0;
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
        sum += buffer[static_cast<std::size_t>(got) - 1];
    ::close(fd);
    benchmark::DoNotOptimize(sum);
    return seconds(begin);
}

// Each iteration fills a fresh spool, times `prepared`, then runs the in-memory resampling and
// both ways of reading the prepared file. The framework's own time covers little more than the
// conversion, because all other work runs while the timer is paused.
void BM_SpoolTwoHoursStereo(benchmark::State& state) {
    test::TempFolder folder{"orvane-spool-bench"};
    PosixCoreFileSystem fileSystem;
    PosixProcessRunner runner;
    const std::string root = fileSystem.canonicalPath(folder.path().string()) + "/scratch";
    const std::vector<std::uint8_t> block = stereoBlock();
    double conversion = 0;
    double soxr = 0;
    double reading = 0;
    double plain = 0;
    std::int64_t frames = 0;
    int ids = 0;
    for (auto _ : state) {
        state.PauseTiming();
        SpeakerCancellation cancellation;
        // The counter lives outside the loop, so an id is not used again by a later iteration.
        // Added to a 13-digit number it also leaves all the ids the same length.
        auto audio = SpeakerAudio::create(root, {speaker_fixtures::track("mic", "microphone", 0, 7'200'000)},
                                          fileSystem, runner, test::builtPath(ORVANE_AUDIO_CONVERT), cancellation,
                                          [&] { return "0000-" + std::to_string(1'000'000'000'000 + ++ids); });
        SavedAudioChunk chunk{"microphone", 48'000, 2, 0, block};
        for (int c = 0; c < chunks; ++c) {
            // One chunk object serves for the whole track and only its start moves. The last, c =
            // 3,599, starts at 7,198,000 ms and ends at 7,200,000, exactly the length given to the
            // track.
            chunk.startMs = c * 2'000.0;
            audio->append(chunk);
        }
        // The track is closed after its last chunk and before `prepared` is asked for it, so the
        // conversion sees the full two hours.
        audio->endTrack("microphone");
        state.ResumeTiming();
        auto begin = std::chrono::steady_clock::now();
        const SpeakerAudio::Prepared prepared = audio->prepared("microphone");
        conversion += seconds(begin);
        state.PauseTiming();
        soxr += resampleFromMemory(block);
        begin = std::chrono::steady_clock::now();
        frames = SpeakerAudio::readPrepared(
            prepared.path, prepared.frames, fileSystem, cancellation,
            [](std::span<const std::uint8_t> bytes) { benchmark::DoNotOptimize(bytes.data()); });
        reading += seconds(begin);
        plain += plainRead(prepared.path);
        // This comes last because both read measurements need the prepared file. It also ends this
        // spool before the next iteration writes another.
        audio->dispose();
        // The timer must be running again when the iteration ends, since the next one begins by
        // pausing it.
        state.ResumeTiming();
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["conversionSeconds"] = conversion / runs;
    state.counters["soxrSeconds"] = soxr / runs;
    state.counters["speedVsSoxr"] = soxr / conversion;
    state.counters["readPreparedSeconds"] = reading / runs;
    state.counters["speedVsPlainRead"] = plain / reading;
    // The count from the last iteration. Two hours at the 16,000 Hz of the in-memory baseline
    // would be 115,200,000 frames, a figure to hold this one against.
    state.counters["preparedFrames"] = static_cast<double>(frames);
}
BENCHMARK(BM_SpoolTwoHoursStereo)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
