// The topics panel (200 topics of 50 passages over a 10,000-segment detail,
// every passage verified) and the speaker-names panel (100 speakers with 8
// suggested names of 3 exchanges each), each against parsing its inputs from
// text, interleaved in one iteration. "vsParse" is the ratio of the two
// thread-time sums.
#include <benchmark/benchmark.h>

#include <string>

#include "BenchTimers.hpp"
#include "CoreDomain/MeetingViews/MeetingSpeakerNames.hpp"
#include "CoreDomain/MeetingViews/MeetingTopicsView.hpp"
#include "CoreJS/JSValue.hpp"
#include "support/SpeakerFixtures.hpp"

namespace {

using namespace orvane;
using bench::threadSeconds;

// One value stands for the transcript's hash throughout: the detail, the attempt, each passage and
// the argument to the topics view all carry it, so they name the same transcript. It is not
// computed from the segments, so changing their text does not require a new value here.
const std::string kSha(64, 'a');
// The three sizes are tied together: 200 topics of 50 passages cite 10,000 segments, so each
// segment is cited exactly once. Raising the topics or passages alone makes the index in
// topicsRecord wrap and cite segments again.
constexpr int kSegments = 10'000;
constexpr int kTopics = 200;
constexpr int kPassages = 50;

// The opening words are quoted by the passages of topicsRecord, which rebuild them and count their
// characters by hand. A change to "Segment " here must be made there too, in both the quoted text
// and its end offset.
std::string segmentText(int i) { return "Segment " + std::to_string(i) + " talks about the plan for next quarter."; }

// Segment i has the id "s" + i and runs from i * 1000 to i * 1000 + 900 ms, which leaves a gap of
// 100 ms before the next. topicsRecord repeats this arithmetic rather than reading it from here,
// so the two must change together.
JSValue topicsDetail() {
    JSValue::Array segments;
    for (int i = 0; i < kSegments; ++i)
        segments.push_back(JSObject{{"id", JSValue("s" + std::to_string(i))},
                                    {"source", JSValue("microphone")},
                                    {"isFinal", JSValue(true)},
                                    {"startMs", JSValue(i * 1000)},
                                    {"endMs", JSValue(i * 1000 + 900)},
                                    {"text", JSValue(segmentText(i))}});
    return JSObject{{"id", JSValue("m1")},
                    {"recordingStatus", JSValue("completed")},
                    {"transcriptStatus", JSValue("completed")},
                    {"transcriptSha256", JSValue(kSha)},
                    {"transcript", JSObject{{"status", JSValue("completed")},
                                            {"locale", JSValue("en-US")},
                                            {"segments", JSValue(std::move(segments))}}}};
}

JSValue topicsRecord() {
    JSValue::Array tags;
    JSValue::Array effective;
    for (int t = 0; t < kTopics; ++t) {
        JSValue::Array evidence;
        for (int p = 0; p < kPassages; ++p) {
            // Topics take consecutive runs of segments: topic 3, passage 7 gives 3 * 50 + 7 = 157,
            // that is segment "s157" from 157000 to 157900 ms.
            const int i = (t * kPassages + p) % kSegments;
            const std::string number = std::to_string(i);
            // The offsets cover the start of the segment's text: "Segment " is 8 characters, so
            // for segment 157 the end is 8 + 3 = 11, the length of "Segment 157". Offsets and
            // quoted text have to agree with the detail for the passage to count as found there.
            evidence.push_back(JSObject{{"chunkId", JSValue("c1")},
                                        {"reference", JSValue("P1")},
                                        {"transcriptSha256", JSValue(kSha)},
                                        {"source", JSValue("microphone")},
                                        {"segmentId", JSValue("s" + number)},
                                        {"startMs", JSValue(i * 1000)},
                                        {"endMs", JSValue(i * 1000 + 900)},
                                        {"textStart", JSValue(0)},
                                        {"textEnd", JSValue(static_cast<double>(8 + number.size()))},
                                        {"text", JSValue("Segment " + number)}});
        }
        const std::string id = "t" + std::to_string(t);
        // The same evidence goes into the suggested tag and into the effective one below, so it
        // must not be moved at this first use.
        tags.push_back(JSObject{{"id", JSValue(id)}, {"label", JSValue("Topic " + id)}, {"evidence", evidence}});
        effective.push_back(JSObject{{"id", JSValue(id)},
                                     {"attemptId", JSValue("a1")},
                                     {"label", JSValue("Topic " + id)},
                                     {"edited", JSValue(false)},
                                     {"stale", JSValue(false)},
                                     {"evidence", evidence}});
    }
    // The attempt is placed in the record twice, in the list of attempts and as the suggestion.
    // The effective tags point to it by the id "a1", and their ids and labels match its tags.
    JSValue attempt(JSObject{{"id", JSValue("a1")},
                             {"status", JSValue("completed")},
                             {"progress", JSObject{{"completedChunks", JSValue(4)}, {"totalChunks", JSValue(4)}}},
                             {"transcriptSha256", JSValue(kSha)},
                             {"tags", JSValue(std::move(tags))}});
    return JSObject{{"meetingId", JSValue("m1")},
                    {"attempts", JSValue::Array{attempt}},
                    {"suggestion", attempt},
                    {"stale", JSValue(false)},
                    {"effectiveTags", JSValue(std::move(effective))}};
}

// Both inputs are printed and parsed back before the loop, so the view works on values that came
// from the very text whose parsing is timed.
void BM_TopicsPanel(benchmark::State& state) {
    const std::string recordText = topicsRecord().compact();
    const std::string detailText = topicsDetail().compact();
    const JSValue record = JSValue::parse(recordText);
    const JSValue detail = JSValue::parse(detailText);
    double parseSeconds = 0;
    double viewSeconds = 0;
    for (auto _ : state) {
        double start = threadSeconds();
        // Each parsed value is a temporary that dies at the end of its statement, so parseSeconds
        // includes freeing it.
        benchmark::DoNotOptimize(JSValue::parse(recordText));
        benchmark::DoNotOptimize(JSValue::parse(detailText));
        parseSeconds += threadSeconds() - start;
        start = threadSeconds();
        JSValue panel = MeetingTopicsView::view(record, detail, kSha, std::nullopt);
        viewSeconds += threadSeconds() - start;
        // The check runs after the clock has been read, so it adds nothing to viewSeconds. It
        // samples the first passage of the first topic, not the whole panel.
        const auto& first = (*(*panel["topics"]->array())[0]["passages"]->array())[0];
        if (!bench::holds(state, first["here"]->boolean() == true, "the passages were not verified")) break;
        benchmark::DoNotOptimize(panel);
    }
    // Dividing the sums weighs long iterations more than a mean of per-iteration ratios would. A
    // value below 1 means that building the panel took less thread time than parsing its inputs.
    state.counters["vsParse"] = viewSeconds / parseSeconds;
}
// The loop never pauses the library's timer, so the time reported for an iteration covers the
// parses, the view and the check together; only the counter separates them.
BENCHMARK(BM_TopicsPanel)->Unit(benchmark::kMillisecond)->UseRealTime();

// The state holds 100 * 8 = 800 suggestions with 2,400 exchanges in all. Its meeting id and
// transcript hash are the fixtures that the benchmark also passes to the view.
JSValue speakersState() {
    using namespace speaker_fixtures;
    // Speakers, suggestions and the attempt itself share this id, which links them to one another.
    const std::string attemptId = speakerUUID(11);
    JSValue::Array speakers;
    JSValue::Array suggestions;
    for (int s = 0; s < 100; ++s) {
        const std::string id = "spk-" + std::to_string(s);
        speakers.push_back(JSObject{{"id", JSValue(id)},
                                    {"label", JSValue("Speaker " + std::to_string(s))},
                                    {"source", JSValue("microphone")},
                                    {"stale", JSValue(false)},
                                    {"attemptId", JSValue(attemptId)},
                                    {"edited", JSValue(false)}});
        // The names are "Name 0" to "Name 7", distinct within a speaker but the same eight for
        // each speaker.
        for (int n = 0; n < 8; ++n) {
            // In each exchange "spk-0" says the name and the suggested speaker answers half a
            // second later: the third has its address at 2000 ms and its response at 2500 ms.
            JSValue::Array exchanges;
            for (int e = 0; e < 3; ++e)
                exchanges.push_back(JSObject{
                    {"address", JSObject{{"startMs", JSValue(e * 1000)},
                                         {"text", JSValue("Thanks, Name.")},
                                         {"speakerId", JSValue("spk-0")}}},
                    {"response",
                     JSObject{
                         {"startMs", JSValue(e * 1000 + 500)}, {"text", JSValue("Sure.")}, {"speakerId", JSValue(id)}}},
                    {"context", JSObject{{"uncertainty", JSValue::Array{JSValue("overlapping-speech")}}}}});
            // Each suggestion also carries a conflict with a saved name, and the benchmark's check
            // still expects all eight names to be offered.
            suggestions.push_back(JSObject{{"speakerId", JSValue(id)},
                                           {"attemptId", JSValue(attemptId)},
                                           {"transcriptSha256", JSValue(fixtureTranscript)},
                                           {"name", JSValue("Name " + std::to_string(n))},
                                           {"exchanges", JSValue(std::move(exchanges))},
                                           {"conflicts", JSValue::Array{JSObject{{"kind", JSValue("saved-name")},
                                                                                 {"name", JSValue("Name")},
                                                                                 {"speakerId", JSValue("spk-0")}}}}});
        }
    }
    return JSObject{{"meetingId", JSValue(fixtureMeetingId)},   {"stale", JSValue(false)},
                    {"suggestion", attempt(attemptId)},         {"labelVersion", JSValue(3)},
                    {"speakers", JSValue(std::move(speakers))}, {"nameSuggestions", JSValue(std::move(suggestions))},
                    {"annotations", JSValue::Array{}}};
}

void BM_SpeakerNamesPanel(benchmark::State& state) {
    const std::string text = speakersState().compact();
    const JSValue parsed = JSValue::parse(text);
    double parseSeconds = 0;
    double viewSeconds = 0;
    for (auto _ : state) {
        double start = threadSeconds();
        benchmark::DoNotOptimize(JSValue::parse(text));
        parseSeconds += threadSeconds() - start;
        start = threadSeconds();
        auto panel = MeetingSpeakerNames::view(parsed, speaker_fixtures::fixtureMeetingId, std::nullopt,
                                               speaker_fixtures::fixtureTranscript);
        viewSeconds += threadSeconds() - start;
        // The view may return no panel, so that is tested first; the rest of the condition
        // dereferences the result and must stay behind it.
        if (!bench::holds(state, panel && (*(*panel)["speakers"]->array())[0]["possibleNames"]->array()->size() == 8,
                          "the panel did not offer the names"))
            break;
        benchmark::DoNotOptimize(panel);
    }
    state.counters["vsParse"] = viewSeconds / parseSeconds;
}
BENCHMARK(BM_SpeakerNamesPanel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
