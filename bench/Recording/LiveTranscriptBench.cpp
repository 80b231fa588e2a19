// Adding segments to a live transcript, which keeps them in stable-sort order
// after every segment, against plain multiset inserts of the same parsed
// segments; 50,000 segments should cost about ten times 5,000.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <set>
#include <unordered_map>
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
BENCHMARK(BM_LiveTranscriptAdd)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The baseline: each line parsed, then its segment placed in a plain
// std::multiset ordered the same way (a replaced segment erased and placed
// again), without the checks, events and limits of the live transcript.
void BM_PlainMultisetInserts(benchmark::State& state) {
    const auto segments = benchSegments(static_cast<int>(state.range(0)));
    struct Placed {
        double startMs;
        std::string source;
        std::string id;
        JSValue segment;
    };
    const auto ordered = [](const Placed& a, const Placed& b) {
        if (a.startMs != b.startMs) return a.startMs < b.startMs;
        if (const int bySource = JSText::localeCompare(a.source, b.source)) return bySource < 0;
        return JSText::localeCompare(a.id, b.id) < 0;
    };
    for (auto _ : state) {
        std::multiset<Placed, decltype(ordered)> placed(ordered);
        std::unordered_map<std::string, decltype(placed)::iterator> byKey;
        for (const auto& segment : segments) {
            JSValue parsed = JSValue::parse(segment.line);
            const std::string key = segment.source + '\n' + segment.id;
            if (const auto found = byKey.find(key); found != byKey.end()) placed.erase(found->second);
            byKey[key] = placed.insert(Placed{segment.startMs, segment.source, segment.id, std::move(parsed)});
        }
        benchmark::DoNotOptimize(placed);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainMultisetInserts)->Arg(5'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane
