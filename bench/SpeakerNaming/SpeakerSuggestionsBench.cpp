// Name suggestions and provisional names over a generated three-hour meeting
// of 3,000 microphone passages, four speakers taking turns and 40 addressing
// exchanges (every 75th passage addresses the next speaker by name, who
// answers), against the same meeting doubled:
// - "suggest_select": `suggestOrThrow`, then `select` of its suggestions.
// - "annotate": attribution of the same passages, what a speaker state pays
//   beside naming.
// Only the candidate search is quadratic in the turns, so the doubled meeting
// must cost at most 3 times as much. "ratio" is the doubled time over the
// single one, "ms" the single (three-hour) time.
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerNaming/SpeakerNameSuggestionsProcedure.hpp"
#include "CoreDomain/SpeakerNaming/SpeakerNameTurns.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "TranscriptDocument/GeneratedMeeting.hpp"

namespace {

using namespace orvane;
using namespace orvane::speaker_fixtures;

constexpr int passagesPerMeeting = 3'000;
constexpr double passageSlotMs = 3'600;  // three hours over 3,000 passages
const std::array<std::string, 4> speakerNames = {"Anna", "Maria", "Tom", "Dana"};
const std::array<std::string, 5> plainTexts = {"The numbers for this quarter look fine.",
                                               "We should check the plan again.", "I can take that one.",
                                               "Let us move on to the next item.", "That works for me."};

bench_meeting::Meeting suggestionMeeting(int scale) {
    bench_meeting::Meeting meeting;
    const int passages = passagesPerMeeting * scale;
    std::vector<SpokenAt> spoken;
    for (int i = 0; i < passages; ++i) {
        const double start = i * passageSlotMs;
        const int speaker = (i / 3) % 4;  // three passages per turn
        std::string text = plainTexts[static_cast<std::size_t>(i) % plainTexts.size()];
        if (i % 75 == 2) {
            // The last passage of a turn names the speaker of the next turn.
            text = speakerNames[static_cast<std::size_t>((speaker + 1) % 4)] + ", what do you think about item " +
                   std::to_string(i) + "?";
        }
        const std::int64_t length = JSText::length(text);
        meeting.passages.push_back(passage("m" + std::to_string(i), "microphone", start, start + 3'000, text,
                                           std::vector<RunAt>{{0, length, start, start + 3'000}}));
        spoken.push_back({"S" + std::to_string(speaker), start, start + 3'000});
    }
    meeting.results.push_back(
        placedResult("r-mic", {"S0", "S1", "S2", "S3"}, spoken, "microphone", passages * passageSlotMs));
    meeting.annotations = MeetingSpeakerAttribution::annotate(meeting.passages, meeting.results).annotations;
    return meeting;
}

const std::array<bench_meeting::Meeting, 2>& suggestionMeetings() {
    static const std::array<bench_meeting::Meeting, 2> generated = {suggestionMeeting(1), suggestionMeeting(2)};
    return generated;
}

void BM_SuggestAndSelect(benchmark::State& state) {
    std::size_t named = 0;
    bench_meeting::timeBothSizes(state, suggestionMeetings(), [&](const bench_meeting::Meeting& meeting) {
        SpeakerNameSuggestions::Input input;
        input.segments = meeting.passages;
        input.annotations = meeting.annotations;
        input.acousticIntervals = SpeakerNameSuggestions::acousticIntervals(meeting.results);
        input.attemptId = speakerUUID(7);
        input.transcriptSha256 = fixtureTranscript;
        const auto suggestions = SpeakerNameSuggestions::suggestOrThrow(input);
        std::vector<SpeakerProvisionalNames::Speaker> speakers;
        for (const char* provider : {"S0", "S1", "S2", "S3"}) {
            speakers.push_back(
                {speakerKey("r-mic", "mic", provider), "microphone", input.attemptId, false, false, false});
        }
        const auto names = SpeakerProvisionalNames::select(meeting.passages, meeting.annotations, speakers, suggestions,
                                                           input.attemptId, std::nullopt, fixtureTranscript);
        named = names.size();
        benchmark::DoNotOptimize(names);
    });
    state.counters["named"] = static_cast<double>(named);
}

void BM_AnnotateSuggestionMeeting(benchmark::State& state) {
    bench_meeting::timeBothSizes(state, suggestionMeetings(), [](const bench_meeting::Meeting& meeting) {
        benchmark::DoNotOptimize(MeetingSpeakerAttribution::annotate(meeting.passages, meeting.results));
    });
}

}  // namespace

BENCHMARK(BM_SuggestAndSelect)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AnnotateSuggestionMeeting)->Unit(benchmark::kMillisecond)->Iterations(3);
