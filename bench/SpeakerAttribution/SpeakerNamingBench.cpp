// Speaker naming over the generated meeting of the attribution benchmark,
// with passages that introduce speakers and address them by name. A speaker
// state runs both over the whole transcript:
// - "introductions": `SpeakerIntroductions::names` of every passage.
// - "cues": `SpeakerNameSuggestions::cues` of every passage's text.
// The doubled meeting must cost at most 2.5 times as much: nothing may grow
// faster than the transcript. Each iteration times both sizes one after the
// other; "ratio" is the doubled time over the single one, "ms" the single
// (three-hour) time.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerIntroductions.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerNameSuggestions.hpp"
#include "TranscriptDocument/GeneratedMeeting.hpp"

namespace {

using namespace orvane;

// 38 units each, word breaks at 11 and 25.
const std::vector<std::string> namingTexts = {
    "Maria, what do you think? Tell me more", "Hi everyone my name's Sam Lee, welcome",
    "Good to see you, Anna. We should start", "alpha bravo charlie delta echo foxtrot",
    "Dana here. I think the numbers are off",
};

const std::array<bench_meeting::Meeting, 2>& namingMeetings() {
    static const std::array<bench_meeting::Meeting, 2> generated = {bench_meeting::generatedMeeting(1, namingTexts),
                                                                    bench_meeting::generatedMeeting(2, namingTexts)};
    return generated;
}

template <typename Work>
void timeNamingSizes(benchmark::State& state, Work work) {
    bench_meeting::timeBothSizes(state, namingMeetings(), work);
}

void BM_IntroductionNames(benchmark::State& state) {
    timeNamingSizes(state, [](const bench_meeting::Meeting& meeting) {
        benchmark::DoNotOptimize(SpeakerIntroductions::names(meeting.passages, meeting.annotations));
    });
}

void BM_AddressCues(benchmark::State& state) {
    timeNamingSizes(state, [](const bench_meeting::Meeting& meeting) {
        std::size_t found = 0;
        for (const SpeakerSegment& passage : meeting.passages)
            found += SpeakerNameSuggestions::cues(passage.text).size();
        benchmark::DoNotOptimize(found);
    });
}

}  // namespace

BENCHMARK(BM_IntroductionNames)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AddressCues)->Unit(benchmark::kMillisecond)->Iterations(3);
