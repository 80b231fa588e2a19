// Speaker attribution over a generated meeting: two sources of 1,500 final
// passages each over three hours, every passage with three text runs, 20,000
// diarized intervals, and every third passage split between two speakers so
// that it gets measured spans. The same meeting doubled (six hours, 6,000
// passages, 40,000 intervals) must cost at most 2.5 times as much, since each
// source is one forward pass.
// - "annotate": `annotate` of the doubled meeting against the meeting.
// - "indexParts": `index` plus `passageParts` of every passage, the same way.
// Each iteration times both sizes one after the other; "ratio" is the sum of
// the doubled times over the sum of the single ones, "ms" the single time.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "CoreDomain/TranscriptDocument/MeetingSpeakerAttribution.hpp"
#include "support/SpeakerFixtures.hpp"

namespace {

using namespace orvane;
using namespace orvane::speaker_fixtures;

constexpr int kPassagesPerSource = 1'500;
constexpr double kSlotMs = 7'200;  // three hours over 1,500 passages
const std::string kText = "alpha bravo charlie delta echo foxtrot";

struct Meeting {
    std::vector<SpeakerSegment> passages;
    std::vector<JSValue> results;
    std::vector<SpeakerAnnotation> annotations;
};

Meeting generatedMeeting(int scale) {
    Meeting meeting;
    const int passages = kPassagesPerSource * scale;
    const double durationMs = passages * kSlotMs;
    const std::array<std::string, 2> sources = {"microphone", "system-audio"};
    for (const std::string& source : sources) {
        const std::string prefix = source == "microphone" ? "m" : "s";
        std::vector<SpokenAt> spoken;
        for (int i = 0; i < passages; ++i) {
            const double start = i * kSlotMs;
            meeting.passages.push_back(passage(prefix + std::to_string(i), source, start, start + 6'000, kText,
                                               std::vector<RunAt>{{0, 11, start, start + 2'000},
                                                                  {12, 25, start + 2'000, start + 4'000},
                                                                  {26, 38, start + 4'000, start + 6'000}}));
            const std::string speaker = "S" + std::to_string(i % 4);
            if (i % 3 == 0) {
                // Two speakers: the first four seconds, then the last two.
                const std::string next = "S" + std::to_string((i + 1) % 4);
                for (int k = 0; k < 4; ++k) spoken.push_back({speaker, start + k * 1'000.0, start + (k + 1) * 1'000.0});
                for (int k = 0; k < 4; ++k) spoken.push_back({next, start + 4'000 + k * 500.0, start + 4'000 + (k + 1) * 500.0});
            } else {
                for (int k = 0; k < 6; ++k) spoken.push_back({speaker, start + k * 1'000.0, start + (k + 1) * 1'000.0});
            }
        }
        meeting.results.push_back(placedResult("r-" + prefix, {"S0", "S1", "S2", "S3"}, spoken, source, durationMs));
    }
    meeting.annotations = MeetingSpeakerAttribution::annotate(meeting.passages, meeting.results).annotations;
    return meeting;
}

const std::array<Meeting, 2>& meetings() {
    static const std::array<Meeting, 2> generated = {generatedMeeting(1), generatedMeeting(2)};
    return generated;
}

double seconds(std::chrono::steady_clock::time_point begin) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

template <typename Work>
void timeBothSizes(benchmark::State& state, Work work) {
    const auto& [single, doubled] = meetings();
    double singleSeconds = 0;
    double doubledSeconds = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        work(single);
        singleSeconds += seconds(begin);
        begin = std::chrono::steady_clock::now();
        work(doubled);
        doubledSeconds += seconds(begin);
    }
    state.counters["ratio"] = doubledSeconds / singleSeconds;
    state.counters["ms"] = singleSeconds * 1'000 / static_cast<double>(state.iterations());
    std::size_t spans = 0;
    for (const SpeakerAnnotation& annotation : single.annotations) spans += annotation.spans ? 1 : 0;
    state.counters["measured"] = static_cast<double>(spans);
}

void BM_Annotate(benchmark::State& state) {
    timeBothSizes(state, [](const Meeting& meeting) {
        benchmark::DoNotOptimize(MeetingSpeakerAttribution::annotate(meeting.passages, meeting.results));
    });
}

void BM_IndexAndParts(benchmark::State& state) {
    timeBothSizes(state, [](const Meeting& meeting) {
        const auto byKey = MeetingSpeakerAttribution::index(meeting.passages, meeting.annotations);
        for (const SpeakerSegment& passage : meeting.passages) {
            benchmark::DoNotOptimize(MeetingSpeakerAttribution::passageParts(passage, byKey.at(passage.key())));
        }
    });
}

}  // namespace

BENCHMARK(BM_Annotate)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_IndexAndParts)->Unit(benchmark::kMillisecond)->Iterations(5);
