// Conversation assembly and transcript search over generated meetings.
// - "assemble": `assemble` of 2,000 and of 20,000 parts (two lanes, known and
//   unknown speakers, listener reactions, one acoustic interval per part) in
//   one iteration; "perPartRatio" is the time per part at 20,000 over the time
//   per part at 2,000 (at most 2 is the target).
// - "search": `TranscriptSearch::search` of a two-word query over a one-hour
//   transcript (1,200 final passages, no conversation) beside
//   std::string_view::find of the same phrase over the joined text;
//   "ratio" is the search time over the find time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "BenchTimers.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptConversation.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptSearch.hpp"
#include "CoreJS/JSText.hpp"
#include "support/SpeakerFixtures.hpp"

namespace {

using namespace orvane;

struct Conversation {
    std::vector<ConversationPartRef> parts;
    std::vector<ConversationInterval> intervals;
};

// Runs of ten parts per lane; every fourth part an unknown word, every
// seventh a "mhm" of the other lane's speaker.
Conversation generatedConversation(int count) {
    Conversation made;
    for (int i = 0; i < count; ++i) {
        const int run = i / 10;
        const bool microphone = run % 2 == 0;
        const double startMs = i * 1'500.0;
        auto part = std::make_shared<ConversationPart>();
        part->source = microphone ? "microphone" : "system-audio";
        part->segmentId = "p" + std::to_string(i);
        part->isFinal = true;
        part->startMs = startMs;
        part->endMs = startMs + 1'200;
        part->timingOrigin = "measured";
        const std::string speaker = microphone ? (run % 4 == 0 ? "A" : "B") : "C";
        std::string text = "we should look at the numbers again";
        if (i % 4 == 3) {
            text = "right";
            part->speakerStatus = SpeakerStatus::unknown;
        } else if (i % 7 == 6) {
            text = "mhm";
            part->speakerStatus = SpeakerStatus::known;
            part->speakerId = microphone ? "C" : "A";
            part->endMs = startMs + 300;
        } else {
            part->speakerStatus = SpeakerStatus::known;
            part->speakerId = speaker;
        }
        part->units = JSText::units(text);
        part->end = static_cast<std::int64_t>(part->units.size());
        made.intervals.push_back(
            {std::nullopt, part->source, part->startMs, part->endMs, part->speakerId.value_or(speaker)});
        made.parts.push_back(std::move(part));
    }
    return made;
}

void BM_Assemble(benchmark::State& state) {
    const Conversation small = generatedConversation(2'000);
    const Conversation large = generatedConversation(20'000);
    double smallSeconds = 0;
    double largeSeconds = 0;
    for (auto _ : state) {
        double begin = bench::threadSeconds();
        benchmark::DoNotOptimize(TranscriptConversation::assemble(small.parts, small.intervals));
        smallSeconds += bench::threadSeconds() - begin;
        begin = bench::threadSeconds();
        benchmark::DoNotOptimize(TranscriptConversation::assemble(large.parts, large.intervals));
        largeSeconds += bench::threadSeconds() - begin;
    }
    state.counters["perPartRatio"] = (largeSeconds / 20'000) / (smallSeconds / 2'000);
    state.counters["ms2000"] = smallSeconds * 1'000 / static_cast<double>(state.iterations());
    state.counters["ms20000"] = largeSeconds * 1'000 / static_cast<double>(state.iterations());
}

void BM_Search(benchmark::State& state) {
    const std::vector<std::string> sentences = {
        "Let us go over the quarterly numbers once more before the review.",
        "I think the migration plan is mostly done, apart from the last service.",
        "Could you share the budget figures with the whole team tomorrow?",
        "We agreed to move the launch to the second week of the month.",
    };
    std::vector<SpeakerSegment> segments;
    std::string joined;
    for (int i = 0; i < 1'200; ++i) {
        const double startMs = i * 3'000.0;
        std::string text = sentences[static_cast<std::size_t>(i) % sentences.size()];
        if (i == 1'000) text = "Then the Release Window closes on Friday.";
        joined += (joined.empty() ? "" : " ") + text;
        segments.push_back(speaker_fixtures::passage("s" + std::to_string(i),
                                                     i % 3 == 0 ? "system-audio" : "microphone", startMs,
                                                     startMs + 2'500, std::move(text)));
    }
    double searchSeconds = 0;
    double findSeconds = 0;
    for (auto _ : state) {
        double begin = bench::threadSeconds();
        benchmark::DoNotOptimize(TranscriptSearch::search(segments, "release window", 0, 50, nullptr));
        searchSeconds += bench::threadSeconds() - begin;
        begin = bench::threadSeconds();
        benchmark::DoNotOptimize(std::string_view(joined).find("Release Window"));
        findSeconds += bench::threadSeconds() - begin;
    }
    state.counters["ratio"] = searchSeconds / findSeconds;
    state.counters["searchMs"] = searchSeconds * 1'000 / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(BM_Assemble)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->Iterations(20);
