// Remux of a two-hour recorded Opus WebM (about 60 MB) into the seekable copies:
// a seekable WebM file and an Opus CAF file (two passes), beside the demux alone;
// the same copies built through the seekable-copy cache beside a plain copy of
// the file; and the track served to the shell through "playback.serve" and
// "playback.read" over real pipes.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Playback/MeetingAudioRemuxCache.hpp"
#include "CoreDomain/AudioFormats/OpusCAFLayout.hpp"
#include "CoreDomain/AudioFormats/OpusCAFWriter.hpp"
#include "CoreDomain/AudioFormats/SeekableWebMWriter.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreDomain/AudioFormats/WebMOpusDemuxer.hpp"
#include "CoreDomain/AudioFormats/WebMOpusMuxer.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "support/CoreShell.hpp"
#include "support/RecordedWebM.hpp"
#include "support/TempFiles.hpp"

namespace {

using namespace orvane;
using Bytes = std::vector<std::uint8_t>;

// 360000 packets, at 50 packets of 20 ms a second.
constexpr int twoHoursOfPackets = 2 * 3600 * 50;

using test::File;
using test::TempFolder;

// The generated recording, written once per process into a private temporary folder.
struct Source {
    // Generates the recording while the members are being set up: path is built from folder, and
    // bytes takes the size the writer returns, which the benchmarks use for their throughput.
    Source() : path((folder / "microphone.webm").string()) {
        // A fixed start value, so each process generates the same packets and results can be
        // compared between runs.
        std::uint32_t random = 12345;
        bytes = test::writeRecordedWebM(path, twoHoursOfPackets, [&](int) -> std::optional<Bytes> {
            // Unsigned arithmetic wraps at 32 bits, which the generator relies on.
            random = random * 1664525 + 1013904223;
            // The top byte picks the length: 200 % 81 is 38, which gives 158 bytes. The second
            // argument fills the whole packet with one repeated value.
            Bytes packet(120 + (random >> 24) % 81, static_cast<std::uint8_t>(random >> 8));  // 120 to 200 bytes
            // An Opus packet's first byte tells its frame length and count. Left to the random
            // fill, the packets would differ in duration and the recording would no longer be two
            // hours long.
            packet[0] = 0xF8;
            return packet;
        });
    }

    // Declared before path because members are initialised in this order and path is made from it.
    TempFolder folder{"orvane-bench-remux"};
    std::string path;
    std::int64_t bytes = 0;
};

Source& source() {
    // The first benchmark to ask pays for the generation. Each one calls this before its timing
    // loop, so the writing isn't measured.
    static Source s;
    return s;
}

WebMReadFunction reader(const File& in) {
    // Holds the file by reference: the File has to outlive the demuxer that reads through this
    // function.
    return [&in](std::int64_t offset, std::int64_t count) { return in.read(offset, count); };
}

void BM_Demux(benchmark::State& state) {
    auto& src = source();
    for (auto _ : state) {
        // Opened inside the loop, so opening the file belongs to the measured time here and in the
        // remux benchmarks.
        File in(src.path, O_RDONLY);
        std::int64_t packets = 0;
        WebMOpusDemuxer(in.size(), reader(in))
            .run([](const WebMOpusTrack&) {}, [&](auto, double) { ++packets; }, [] {});
        benchmark::DoNotOptimize(packets);
    }
    // Throughput is counted in bytes of the source, not of the output, so that the benchmarks can
    // be compared with each other.
    state.SetBytesProcessed(state.iterations() * src.bytes);
    state.counters["source_MB"] = static_cast<double>(src.bytes) / 1e6;
}

void BM_RemuxToSeekableWebM(benchmark::State& state) {
    auto& src = source();
    const auto target = (src.folder / "copy.webm").string();
    for (auto _ : state) {
        // The output is opened with O_EXCL, which fails on an existing file, so the copy from the
        // previous iteration has to go first.
        std::filesystem::remove(target);
        File in(src.path, O_RDONLY);
        File out(target, O_WRONLY | O_CREAT | O_EXCL);
        // Empty until the demuxer reports the track, since the writer needs it to be built. The
        // packet callback uses the writer without a test and so relies on the track coming before
        // the first packet.
        std::optional<SeekableWebMWriter> writer;
        double endMs = 0;
        WebMOpusDemuxer(in.size(), reader(in))
            .run(
                [&](const WebMOpusTrack& track) {
                    writer.emplace(track, [&](auto bytes, std::int64_t at) { out.write(bytes, at); });
                },
                [&](std::span<const std::uint8_t> packet, double t) {
                    writer->add(packet, t);
                    // Ends up as the end of the last packet: a start of 1000 ms plus 0.02 seconds
                    // times 1000 gives 1020.
                    endMs = t + opusPacketDurationSeconds(packet) * 1000;
                },
                [] {});
        // Needs the end time, which is known after the last packet, so it can't move into the
        // callbacks.
        benchmark::DoNotOptimize(writer->finish(endMs));
    }
    state.SetBytesProcessed(state.iterations() * src.bytes);
}

// The first pass shows each packet and its time to the layout without writing anything. The second
// pass reads the source again and hands the packets to a writer built from that finished layout.
void BM_RemuxToCAF(benchmark::State& state) {
    auto& src = source();
    const auto target = (src.folder / "copy.caf").string();
    for (auto _ : state) {
        std::filesystem::remove(target);
        File in(src.path, O_RDONLY);
        std::optional<OpusCAFLayout> layout;
        WebMOpusDemuxer(in.size(), reader(in))
            .run([&](const WebMOpusTrack& track) { layout.emplace(track, 1'000'000, 28'800'000); },
                 [&](std::span<const std::uint8_t> p, double t) { layout->add(p, t); }, [] {});
        File out(target, O_WRONLY | O_CREAT | O_EXCL);
        // The layout is moved into the writer, so it must be complete by now and isn't used again
        // in this iteration.
        OpusCAFWriter writer(std::move(*layout), [&](auto bytes, std::int64_t at) { out.write(bytes, at); });
        // A second demuxer over the same open file. Reads name their offset, so there is nothing
        // to rewind.
        WebMOpusDemuxer(in.size(), reader(in))
            .run([](const WebMOpusTrack&) {}, [&](std::span<const std::uint8_t> p, double) { writer.add(p); }, [] {});
        writer.finish();
    }
    state.SetBytesProcessed(state.iterations() * src.bytes);
}

// The same copies built through the seekable-copy cache, as playback makes them.
void prepareThroughCache(benchmark::State& state, PlaybackContainer container) {
    auto& src = source();
    PosixCoreFileSystem files;
    for (auto _ : state) {
        // Made and disposed within each iteration, so both are part of the measured time, unlike
        // the file system object above.
        MeetingAudioRemuxCache cache((src.folder / "cache").string(), files);
        const auto descriptor = files.openRead(src.path);
        const auto prepared = cache.prepare(descriptor, files.metadata(descriptor), container);
        benchmark::DoNotOptimize(prepared.durationMs);
        // The prepared copy comes with its own descriptor, so two are closed here: the copy's and
        // the source's.
        files.close(prepared.descriptor);
        files.close(descriptor);
        cache.dispose();
    }
    state.SetBytesProcessed(state.iterations() * src.bytes);
}
void BM_PrepareSeekableWebM(benchmark::State& state) { prepareThroughCache(state, PlaybackContainer::webm); }
void BM_PrepareCAF(benchmark::State& state) { prepareThroughCache(state, PlaybackContainer::caf); }

// The baseline of every copy: the file read and written in 1 MiB pieces.
void BM_PlainCopy(benchmark::State& state) {
    auto& src = source();
    const auto target = (src.folder / "plain-copy.webm").string();
    for (auto _ : state) {
        std::filesystem::remove(target);
        File in(src.path, O_RDONLY);
        File out(target, O_WRONLY | O_CREAT | O_EXCL);
        // Each piece is written at the offset it was read from. A source of 60,000,000 bytes takes
        // 58 rounds, the last holding 231,168 bytes.
        for (std::int64_t at = 0; at < src.bytes; at += 1'048'576) out.write(in.read(at, 1'048'576), at);
    }
    state.SetBytesProcessed(state.iterations() * src.bytes);
}

// One 60 MB track served to the shell: "playback.serve", then "playback.read"
// until done, over the real pipes of an in-process core.
void BM_ServeAndReadOverPipes(benchmark::State& state) {
    auto& src = source();
    const std::string meetingId = "2f0c5a8e-3d9b-4c71-9a55-0b3e7d1c6f42";
    const auto library = src.folder / "library";
    std::filesystem::create_directories(library / meetingId);
    // Creating a hard link fails if the name exists, which would happen when the function runs
    // again in one process, as with repetitions. The manifest below is removed for the same
    // reason.
    std::filesystem::remove(library / meetingId / "microphone.webm");
    // Gives the recording a second name in the library without copying 60 MB. Hard links need one
    // file system, which holds here because both names are in the same temporary folder.
    std::filesystem::create_hard_link(src.path, library / meetingId / "microphone.webm");
    const std::string manifest =
        R"({"schemaVersion":1,"id":")" + meetingId +
        R"(","startedAt":"2026-01-02T10:00:00.000Z","endedAt":null,"status":"completed","tracks":[{"source":"microphone","file":"microphone.webm","mimeType":"audio/webm","bytes":)" +
        std::to_string(src.bytes) + R"(,"startOffsetMs":0,"timing":"estimated-start"}]})";
    {
        std::filesystem::remove(library / meetingId / "manifest.json");
        File out(library / meetingId / "manifest.json", O_WRONLY | O_CREAT | O_EXCL);
        out.write(std::vector<std::uint8_t>(manifest.begin(), manifest.end()), 0);
    }
    auto handler = std::make_shared<PlaybackHandler>(std::make_shared<PosixCoreFileSystem>());
    auto shell = testing::CoreShell::inProcess({handler});
    // Takes the first frame off the pipe before any request is sent, so that the next frame read
    // is the answer to the first call.
    shell->frameText();
    int id = 0;
    // Sends one request and takes the next frame as its answer without comparing ids, so calls
    // have to be made one at a time. If no frame comes, the result is an empty object.
    const auto call = [&](std::string_view method, const std::string& params) {
        shell->request(JSONValue(static_cast<double>(++id)), method, JSONValue::parse(params));
        return JSValue::parse(shell->frameText().value_or("{}"));
    };
    // An object left open on purpose: each caller adds its own fields and the closing brace.
    const std::string session = R"({"store":"bench","root":")" + library.string() + "\"";
    // Asked once, before the loop, so fetching the track's address isn't measured. The manifest
    // lists one track, hence index 0 below.
    const JSValue granted = call("playback.get", session + R"(,"meetingId":")" + meetingId + "\"}");
    const std::string url = *(*(*granted["result"])["tracks"]->array())[0]["url"]->string();
    std::int64_t received = 0;
    for (auto _ : state) {
        // Opens a new stream for each iteration, so every round reads the track from its start.
        const JSValue served = call("playback.serve", session + R"(,"url":")" + url + R"(","method":"GET"})");
        const std::string stream = *(*served["result"])["stream"]->string();
        for (;;) {
            const JSValue read = call("playback.read", R"({"store":"bench","stream":")" + stream + "\"}");
            const JSValue& result = *read["result"];
            // Base64 turns 3 bytes into 4 characters, so 8 characters count as 6 bytes. Padding
            // can make this a byte or two too high; the reported throughput uses the source size
            // instead.
            received += static_cast<std::int64_t>(result["bytes"]->string()->size()) * 3 / 4;
            // Tested after counting, because the answer that says done can still carry bytes.
            if (*result["done"]->boolean()) break;
        }
    }
    benchmark::DoNotOptimize(received);
    handler->shutdown();
    state.SetBytesProcessed(state.iterations() * src.bytes);
}

// A fixed count keeps the library from repeating these long runs until its time target is met.
BENCHMARK(BM_Demux)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RemuxToSeekableWebM)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RemuxToCAF)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PrepareSeekableWebM)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PrepareCAF)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ServeAndReadOverPipes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
