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
#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "TranscriptDocument/GeneratedMeeting.hpp"

namespace {

using namespace orvane;

using Meeting = bench_meeting::Meeting;

const std::array<Meeting, 2>& meetings() {
    static const std::vector<std::string> text = {"alpha bravo charlie delta echo foxtrot"};
    static const std::array<Meeting, 2> generated = {bench_meeting::generatedMeeting(1, text),
                                                     bench_meeting::generatedMeeting(2, text)};
    return generated;
}

template <typename Work>
void timeBothSizes(benchmark::State& state, Work work) {
    bench_meeting::timeBothSizes(state, meetings(), work);
    std::size_t spans = 0;
    for (const SpeakerAnnotation& annotation : meetings()[0].annotations) spans += annotation.spans ? 1 : 0;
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
