// Adding segments to a live transcript, which keeps them in stable-sort order
// after every segment, against a full stable re-sort after every segment.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "CoreDomain/Recording/LiveTranscript.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {
namespace {

struct BenchSegment {
  std::string id;
  std::string source;
  double startMs;
  bool isFinal;
  std::string line;
};

// Random start times; one segment in ten replaces an earlier provisional one.
std::vector<BenchSegment> benchSegments(int count) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> start(0, 3'600'000);
  std::vector<BenchSegment> segments;
  std::vector<std::size_t> provisional;
  for (int index = 0; static_cast<int>(segments.size()) < count; ++index) {
    BenchSegment segment;
    if (!provisional.empty() && random() % 10 == 0) {
      const auto pick = random() % provisional.size();
      segment = segments[provisional[pick]];
      provisional.erase(provisional.begin() + static_cast<std::ptrdiff_t>(pick));
      segment.startMs = start(random);
      segment.isFinal = true;
    } else {
      segment.id = "seg-" + std::to_string(index);
      segment.source = random() % 2 == 0 ? "microphone" : "system-audio";
      segment.startMs = start(random);
      segment.isFinal = random() % 3 != 0;
      if (!segment.isFinal) provisional.push_back(segments.size());
    }
    segment.line = R"({"type":"segment","id":")" + segment.id + R"(","source":")" + segment.source +
                   R"(","startMs":)" + std::to_string(segment.startMs) + R"(,"endMs":)" +
                   std::to_string(segment.startMs + 900) + R"(,"text":"a few words","isFinal":)" +
                   (segment.isFinal ? "true" : "false") + "}";
    segments.push_back(std::move(segment));
  }
  return segments;
}

void BM_LiveTranscriptAdd(benchmark::State& state) {
  const auto segments = benchSegments(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    LiveTranscript::Setup setup;
    setup.sessionId = "bench";
    setup.emit = [](const JSValue&) {};
    auto transcript = LiveTranscript::make(std::move(setup));
    transcript->receive(R"({"type":"ready"})");
    for (const auto& segment : segments) transcript->receive(segment.line);
    benchmark::DoNotOptimize(transcript);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LiveTranscriptAdd)->Arg(5000)->Arg(10000)->Arg(20000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The baseline: the keys alone (no parsing), appended or replaced, then the
// whole list stably sorted again after each segment.
void BM_FullResortPerSegment(benchmark::State& state) {
  const auto segments = benchSegments(static_cast<int>(state.range(0)));
  auto ordered = [](const BenchSegment* a, const BenchSegment* b) {
    if (a->startMs != b->startMs) return a->startMs < b->startMs;
    if (const int bySource = JSText::localeCompare(a->source, b->source)) return bySource < 0;
    return JSText::localeCompare(a->id, b->id) < 0;
  };
  for (auto _ : state) {
    std::vector<const BenchSegment*> list;
    for (const auto& segment : segments) {
      auto found = std::find_if(list.begin(), list.end(), [&](const BenchSegment* stored) {
        return stored->id == segment.id && stored->source == segment.source;
      });
      if (found != list.end()) {
        *found = &segment;
      } else {
        list.push_back(&segment);
      }
      std::stable_sort(list.begin(), list.end(), ordered);
    }
    benchmark::DoNotOptimize(list);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FullResortPerSegment)->Arg(5'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane
