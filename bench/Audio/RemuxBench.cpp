// Remux of a two-hour recorded Opus WebM (about 60 MB) into the seekable copies:
// a seekable WebM file and an Opus CAF file (two passes), beside the demux alone.

#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Playback/OpusCAFLayout.hpp"
#include "CoreDomain/Playback/OpusCAFWriter.hpp"
#include "CoreDomain/Playback/SeekableWebMWriter.hpp"
#include "CoreDomain/Playback/WebMOpusDemuxer.hpp"
#include "CoreDomain/Recording/WebMOpusMuxer.hpp"
#include "support/RecordedWebM.hpp"
#include "support/TempFiles.hpp"

namespace {

using namespace orvane;
using Bytes = std::vector<std::uint8_t>;

constexpr int twoHoursOfPackets = 2 * 3600 * 50;

using test::File;
using test::TempFolder;

// The generated recording, written once per process into a private temporary folder.
struct Source {
  Source() : path((folder / "microphone.webm").string()) {
    std::uint32_t random = 12345;
    bytes = test::writeRecordedWebM(path, twoHoursOfPackets, [&](int) -> std::optional<Bytes> {
      random = random * 1664525 + 1013904223;
      Bytes packet(120 + (random >> 24) % 81, static_cast<std::uint8_t>(random >> 8));  // 120 to 200 bytes
      packet[0] = 0xF8;
      return packet;
    });
  }

  TempFolder folder{"orvane-bench-remux"};
  std::string path;
  std::int64_t bytes = 0;
};

Source& source() {
  static Source s;
  return s;
}

WebMReadFunction reader(const File& in) {
  return [&in](std::int64_t offset, std::int64_t count) { return in.read(offset, count); };
}

void BM_Demux(benchmark::State& state) {
  auto& src = source();
  for (auto _ : state) {
    File in(src.path, O_RDONLY);
    std::int64_t packets = 0;
    WebMOpusDemuxer(in.size(), reader(in)).run([](const WebMOpusTrack&) {}, [&](auto, double) { ++packets; }, [] {});
    benchmark::DoNotOptimize(packets);
  }
  state.SetBytesProcessed(state.iterations() * src.bytes);
  state.counters["source_MB"] = static_cast<double>(src.bytes) / 1e6;
}

void BM_RemuxToSeekableWebM(benchmark::State& state) {
  auto& src = source();
  const auto target = (src.folder / "copy.webm").string();
  for (auto _ : state) {
    std::filesystem::remove(target);
    File in(src.path, O_RDONLY);
    File out(target, O_WRONLY | O_CREAT | O_EXCL);
    std::optional<SeekableWebMWriter> writer;
    double endMs = 0;
    WebMOpusDemuxer(in.size(), reader(in))
        .run([&](const WebMOpusTrack& track) {
               writer.emplace(track, [&](auto bytes, std::int64_t at) { out.write(bytes, at); });
             },
             [&](std::span<const std::uint8_t> packet, double t) {
               writer->add(packet, t);
               endMs = t + opusPacketDurationSeconds(packet) * 1000;
             },
             [] {});
    benchmark::DoNotOptimize(writer->finish(endMs));
  }
  state.SetBytesProcessed(state.iterations() * src.bytes);
}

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
    OpusCAFWriter writer(std::move(*layout), [&](auto bytes, std::int64_t at) { out.write(bytes, at); });
    WebMOpusDemuxer(in.size(), reader(in))
        .run([](const WebMOpusTrack&) {}, [&](std::span<const std::uint8_t> p, double) { writer.add(p); }, [] {});
    writer.finish();
  }
  state.SetBytesProcessed(state.iterations() * src.bytes);
}

BENCHMARK(BM_Demux)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RemuxToSeekableWebM)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RemuxToCAF)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
