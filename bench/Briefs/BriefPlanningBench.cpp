// Brief planning over a generated three-hour transcript (6,000 final
// passages, a speaker context on every third one) with passage lines and a
// 32,768/4,096 budget, by UTF-8 bytes and by the "text-v1" estimate, against
// the saved-transcript check plus one compact print of the same transcript;
// and the on-device plan of a 20-minute transcript against the chunk plan of
// the same transcript.

#include <benchmark/benchmark.h>

#include <string>

#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"

namespace orvane {
namespace briefplanningbench {

namespace Planning = MeetingBriefPlanning;

const char* const words[] = {"we",     "should", "ship", "the",    "release",  "on",    "friday", "after",
                             "review", "budget", "plan", "agreed", "question", "owner", "next",   "week"};

struct Meeting {
    JSValue transcript;
    JSValue context;
};

// `count` passages of about `length` letters, `stepMs` apart, alternating
// sources; every third carries a known speaker in the context.
Meeting generated(int count, double stepMs, std::size_t length) {
    JSValue::Array segments;
    JSValue::Array passages;
    for (int i = 0; i < count; ++i) {
        std::string text;
        for (int w = i; text.size() < length; ++w) text += std::string(words[(w * 7) % 16]) + " ";
        text.pop_back();
        const std::string id = "seg-" + std::to_string(i);
        const char* source = i % 2 ? "system-audio" : "microphone";
        const double start = i * stepMs;
        segments.push_back(JSValue::obj({{"id", id},
                                         {"source", source},
                                         {"startMs", start},
                                         {"endMs", start + stepMs - 100},
                                         {"text", text},
                                         {"isFinal", true}}));
        if (i % 3 == 0) {
            const std::string speaker = "speaker-" + std::to_string(i % 4);
            passages.push_back(JSValue::obj(
                {{"source", source},
                 {"segmentId", id},
                 {"startMs", start},
                 {"endMs", start + stepMs - 100},
                 {"status", "known"},
                 {"corrected", false},
                 {"speaker",
                  JSValue::obj({{"id", speaker}, {"label", "Person " + speaker}, {"origin", "anonymous"}})}}));
        }
    }
    JSValue transcript = JSValue::obj({{"schemaVersion", 1},
                                       {"sessionId", "6f1c2a52-9d3e-4c1b-8f00-123456789abc"},
                                       {"providerId", "apple-speech"},
                                       {"locale", "en-US"},
                                       {"startedAt", "2026-03-01T10:00:00.000Z"},
                                       {"status", "completed"},
                                       {"segments", JSValue(std::move(segments))}});
    return {std::move(transcript), JSValue::obj({{"schemaVersion", 1}, {"passages", JSValue(std::move(passages))}})};
}

const Meeting& threeHours() {
    static const Meeting meeting = generated(6000, 1800, 90);
    return meeting;
}

const Meeting& twentyMinutes() {
    static const Meeting meeting = generated(400, 3000, 40);
    return meeting;
}

const JSValue title("Planning review");

MeetingBriefOptions options(const Meeting& meeting) { return {3, true, meeting.context, std::nullopt}; }

void BM_SavedTranscriptBaseline(benchmark::State& state) {
    const JSValue& transcript = threeHours().transcript;
    for (auto _ : state) {
        JSValue parsed = SavedTranscript::parse(transcript);
        std::string text = transcript.compact();
        benchmark::DoNotOptimize(parsed);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_SavedTranscriptBaseline)->Unit(benchmark::kMillisecond);

void planWith(benchmark::State& state, const JSValue& config) {
    const Meeting& meeting = threeHours();
    const MeetingBriefOptions opts = options(meeting);
    for (auto _ : state) {
        JSValue plan = Planning::plan(meeting.transcript, &title, &config, opts);
        benchmark::DoNotOptimize(plan);
        state.counters["chunks"] = static_cast<double>(plan["chunks"]->array()->size());
    }
}

void BM_PlanBytes(benchmark::State& state) {
    planWith(state, JSValue::obj({{"contextWindowTokens", 32768}, {"maxOutputTokens", 4096}}));
}
BENCHMARK(BM_PlanBytes)->Unit(benchmark::kMillisecond);

void BM_PlanTextEstimate(benchmark::State& state) {
    planWith(state,
             JSValue::obj({{"contextWindowTokens", 32768}, {"maxOutputTokens", 4096}, {"tokenEstimate", "text-v1"}}));
}
BENCHMARK(BM_PlanTextEstimate)->Unit(benchmark::kMillisecond);

void BM_PlanTwentyMinutes(benchmark::State& state) {
    const Meeting& meeting = twentyMinutes();
    const MeetingBriefOptions opts = options(meeting);
    const JSValue config = JSValue::obj({{"contextWindowTokens", 32768}, {"maxOutputTokens", 4096}});
    for (auto _ : state) {
        JSValue plan = Planning::plan(meeting.transcript, &title, &config, opts);
        benchmark::DoNotOptimize(plan);
    }
}
BENCHMARK(BM_PlanTwentyMinutes)->Unit(benchmark::kMillisecond);

void BM_ApplePlanTwentyMinutes(benchmark::State& state) {
    const Meeting& meeting = twentyMinutes();
    const MeetingBriefOptions opts = options(meeting);
    for (auto _ : state) {
        JSValue plan = Planning::applePlan(meeting.transcript, &title, nullptr, opts);
        benchmark::DoNotOptimize(plan);
        state.counters["sections"] = static_cast<double>(plan["chunks"]->array()->size());
    }
}
BENCHMARK(BM_ApplePlanTwentyMinutes)->Unit(benchmark::kMillisecond);

}  // namespace briefplanningbench
}  // namespace orvane
