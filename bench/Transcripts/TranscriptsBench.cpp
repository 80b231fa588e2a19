// A 50,000-segment transcript whose segments carry words and text runs: plain
// JSON parsing is the baseline; the saved-transcript parser and the pairing of
// duplicate speech are measured against it in the same run (see the ratio
// counters "vsParse").
#include <benchmark/benchmark.h>

#include "BenchTimers.hpp"

#include <chrono>
#include <string>

#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptEcho.hpp"
#include "CoreJS/JSValue.hpp"

namespace {

// Must stay even: segments come in pairs, so 50,000 gives 25,000 pairs and the last system-audio
// segment still has its microphone partner.
constexpr int kSegments = 50'000;

// Alternating system-audio and microphone segments: every microphone segment
// repeats the system segment before it 120 ms later, so all of them pair.
std::string transcriptText() {
    // Both the first word and the number suffix follow the pair, so the two segments of a pair get
    // equal text while neighbouring pairs differ. Pair 9 reads "bravo9 charlie9 delta9"; a text
    // comes back only after 776 pairs (8 times 97).
    static const char* const kWords[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel"};
    std::string out =
        R"({"schemaVersion":1,"sessionId":"6f1c2a52-9d3e-4c1b-8f00-123456789abc","providerId":"apple-speech",)"
        R"("locale":"en-US","startedAt":"2026-03-01T10:00:00.000Z","status":"completed","segments":[)";
    for (int i = 0; i < kSegments; ++i) {
        const int pair = i / 2;
        const bool microphone = i % 2 == 1;
        // Segment 6 is pair 3 from system audio and starts at 6000; segment 7 is its microphone
        // twin and starts at 6120.
        const double start = pair * 2000.0 + (microphone ? 120 : 0);
        std::string text;
        std::string words;
        std::string runs;
        double at = start;
        for (int w = 0; w < 3; ++w) {
            const std::string word = std::string(kWords[(pair + w) % 8]) + std::to_string(pair % 97);
            // Taken before the word is appended, and one past the joining space, so a range covers
            // the word alone. Pair 0 gives 0-6, 7-13 and 14-22, with the end exclusive.
            const std::size_t from = text.size() + (w ? 1 : 0);
            text += (w ? " " : "") + word;
            const std::string range =
                R"({"start":)" + std::to_string(from) + R"(,"end":)" + std::to_string(text.size()) + "}";
            const std::string timing = R"({"meetingRange":{"startMs":)" + std::to_string(at) + R"(,"endMs":)" +
                                       std::to_string(at + 150) + R"(},"origin":"recognizer"})";
            const std::string confidence = R"({"value":0.9,"scale":{"minimum":0,"maximum":1},"kind":"recognition"})";
            // The ids w0 to w2 repeat in every segment, so they are unique only within one list.
            const std::string entry = R"({"id":"w)" + std::to_string(w) + R"(","textRange":)" + range +
                                      R"(,"timing":)" + timing + R"(,"confidence":)" + confidence + "}";
            words += (w ? "," : "") + entry;
            runs += (w ? "," : "") + entry;
            // Three words of 150 ms end 450 ms after the start, inside the segment's 900 ms.
            at += 150;
        }
        out += (i ? "," : "");
        out += R"({"id":")" + std::to_string(i) + R"(","source":")" + (microphone ? "microphone" : "system-audio") +
               R"(","startMs":)" + std::to_string(start) + R"(,"endMs":)" + std::to_string(start + 900) +
               R"(,"text":")" + text + R"(","isFinal":true,"words":[)" + words + R"(],"textRuns":[)" + runs +
               R"(],"timingSource":"result-range"})";
    }
    out += "]}\n";
    return out;
}

// The text is built on the first call and then shared by reference, so all benchmarks read the
// same bytes.
const std::string& text() {
    static const std::string value = transcriptText();
    return value;
}

using orvane::bench::seconds;

void BM_PlainParse(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(orvane::JSValue::parse(text()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

// Each iteration times the work and, right after it, one plain parse of the
// same text; "vsParse" is the ratio of the two sums.
template <typename Work>
void measureAgainstParse(benchmark::State& state, Work&& work) {
    double own = 0;
    double parse = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        work();
        own += seconds(begin);
        // The pause keeps the baseline parse out of the time the library reports; the ratio uses
        // the two sums taken here.
        state.PauseTiming();
        begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(orvane::JSValue::parse(text()));
        parse += seconds(begin);
        state.ResumeTiming();
    }
    state.counters["vsParse"] = own / parse;
}

void BM_ParseAndNormalize(benchmark::State& state) {
    // The work includes a plain parse of its own, so a ratio of 1.8 means normalizing costs about
    // 0.8 of a parse.
    measureAgainstParse(
        state, [] { benchmark::DoNotOptimize(orvane::SavedTranscript::parse(orvane::JSValue::parse(text()))); });
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void BM_PairCandidates(benchmark::State& state) {
    // Parsed once before the loop, so the ratio here covers the pairing alone.
    const orvane::JSValue value = orvane::JSValue::parse(text());
    std::size_t pairs = 0;
    measureAgainstParse(state, [&] {
        auto found = orvane::TranscriptEcho::candidates(value);
        pairs = found.size();
        benchmark::DoNotOptimize(found);
    });
    state.counters["candidates"] = static_cast<double>(pairs);
}

BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndNormalize)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PairCandidates)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
