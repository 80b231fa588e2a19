// Analysis requests:
// - "vsBare": 1,000 categories analyze calls through the provider, the
//   companion double answering at once, against 1,000 runs of the same double
//   with the same input through the process runner without any check. Each
//   provider call is timed right before its bare run; the counter is the ratio
//   of the two sums.
// - "vsParse": planning a generated three-hour transcript (3,000 final
//   segments, about 200 KB of text) with the category planner and with the
//   chapter planner (version 2), against validating the same transcript with
//   SavedTranscript::parse and printing its segments once; the absolute times
//   are reported beside the ratios.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "BenchTimers.hpp"
#include "CoreDomain/Analysis/AnalysisRun.hpp"
#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"
#include "CoreDomain/Analysis/MeetingChapterPlanner.hpp"
#include "CoreDomain/Analysis/NativeMeetingCategoriesProvider.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace analysis_requests_bench {

namespace fs = std::filesystem;
using namespace orvane;

// Times two kinds of analysis work against a cheaper baseline that runs inside the same loop. One
// benchmark sends the fixed two-segment request below through a provider and then starts the same
// executable directly; the other plans one generated transcript with two planners and then parses
// it. Both add elapsed seconds to running sums and form the ratios only after the loop. The time
// that the benchmark library itself prints covers operation and baseline together, so the counters
// are the numbers to read.
const JSValue kRequest = JSValue::parse(
    R"({"schemaVersion":1,"locale":"en-US","segments":[{"reference":"s0","text":"We agreed to move the launch review to Thursday."},)"
    R"({"reference":"s1","text":"The budget for the pilot stays as planned."}]})");

void BM_CategoriesAnalyzeAgainstBareRuns(benchmark::State& state) {
    test::TempFolder fixture("orvane-analysis-bench");
    // Both sides start this one copy, so the executable and its path are equal in the comparison.
    const fs::path companion = fixture / "orvane-meeting-categories";
    fs::copy_file(test::builtPath(ORVANE_ANALYSIS_DOUBLE), companion);
    // This replaces the file's mode with read, write and execute for the owner. Without the
    // execute bit neither side could start the copy.
    fs::permissions(companion, fs::perms::owner_all);
    AnalysisEnvironment environment;
    environment.categoriesExecutable = companion.string();
    environment.platform = AnalysisPlatform::standIn;
    environment.runner = std::make_shared<PosixProcessRunner>();
    environment.processEnvironment = {{"PATH", "/usr/bin:/bin"}};
    environment.fileSystem = std::make_shared<PosixCoreFileSystem>();
    const NativeMeetingCategoriesProvider provider(environment);
    const PosixProcessRunner runner;
    ProcessRun bare;
    bare.executable = companion.string();
    bare.arguments = {"--classify"};
    bare.environment = environment.processEnvironment;
    const std::string text = kRequest.compact();
    // The request is turned into bytes once, before the loop. The provider is handed the JSValue
    // on each call, so any printing it does counts as its own cost.
    bare.input = std::vector<std::uint8_t>(text.begin(), text.end());
    bare.maximumOutputBytes = 65'536;
    bare.timeoutSeconds = 60;
    bare.terminateGraceSeconds = 1;

    double own = 0;
    double baseline = 0;
    for (auto _ : state) {
        for (int call = 0; call < 1000; ++call) {
            // Each call gets a new run, built before the clock starts so that its construction
            // stays out of the sum.
            AnalysisRun run("m", "a");
            auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(provider.analyze(kRequest, run));
            own += bench::seconds(start);
            // The pair is interleaved call by call, so a slow change in machine load falls on both
            // sums and mostly cancels out in the ratio.
            start = std::chrono::steady_clock::now();
            // Waiting belongs to the timed span; timing the start alone would leave out the
            // child's work.
            benchmark::DoNotOptimize(runner.start(bare)->wait());
            baseline += bench::seconds(start);
        }
    }
    state.counters["vsBare"] = own / baseline;
    // Seconds become milliseconds and are divided by 1,000 calls per iteration: 6 s in one
    // iteration is 6 ms per call.
    state.counters["providerMsPerCall"] = own * 1000 / (1000.0 * static_cast<double>(state.iterations()));
    state.counters["bareMsPerCall"] = baseline * 1000 / (1000.0 * static_cast<double>(state.iterations()));
}

// Three hours of alternating speakers: a final segment every 3.6 seconds.
JSValue threeHourTranscript() {
    const std::string phrases[] = {"We agreed to move the launch review to Thursday, after the design sync.",
                                   "The budget for the pilot stays as planned; finance signs off next week.",
                                   "Can someone check whether the customer interviews are scheduled yet?",
                                   "I'll write the summary and share it with the whole team tomorrow."};
    JSValue::Array segments;
    for (int index = 0; index < 3000; ++index) {
        // A segment lasts 3,400 ms and leaves a gap of 200 ms before the next one. The last, index
        // 2999, runs from 10,796,400 to 10,799,800 ms, just inside three hours.
        const double start = index * 3600.0;
        // Odd indexes are system audio. As the phrases repeat every four segments, a given phrase
        // stays with one source: the first and third with the microphone, the second and fourth
        // with system audio.
        segments.emplace_back(JSObject{{"id", JSValue("segment-" + std::to_string(index))},
                                       {"source", JSValue(index % 2 ? "system-audio" : "microphone")},
                                       {"startMs", JSValue(start)},
                                       {"endMs", JSValue(start + 3400)},
                                       {"text", JSValue(phrases[index % 4])},
                                       {"isFinal", JSValue(true)}});
    }
    return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"sessionId", JSValue("6f1c2a52-9d3e-4c1b-8f00-123456789abc")},
                            {"providerId", JSValue("apple-speech")},
                            {"locale", JSValue("en-US")},
                            {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                            {"status", JSValue("completed")},
                            {"segments", JSValue(std::move(segments))}});
}

void BM_PlanningAgainstParse(benchmark::State& state) {
    // Built once outside the loop, so generating it costs none of the three sums anything and they
    // all work on the same value.
    const JSValue transcript = threeHourTranscript();
    double category = 0;
    double chapter = 0;
    double baseline = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // The plan is a temporary that is destroyed at the end of this statement, so freeing it is
        // part of the measured time. The same goes for the chapter plan below.
        benchmark::DoNotOptimize(MeetingCategoryAnalysis::plan(transcript));
        category += bench::seconds(start);
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(MeetingChapterPlanner::plan(transcript, std::nullopt, "meeting-chapters-v2"));
        chapter += bench::seconds(start);
        start = std::chrono::steady_clock::now();
        // This named value lives until the end of the loop body, after the clock has been read, so
        // freeing it is not part of the baseline.
        const JSValue parsed = SavedTranscript::parse(transcript);
        benchmark::DoNotOptimize(parsed["segments"]->compact());
        baseline += bench::seconds(start);
    }
    const auto iterations = static_cast<double>(state.iterations());
    // The size is that of the printed segment array, keys and numbers included, in units of 1,000
    // bytes.
    state.counters["textKB"] = static_cast<double>((*transcript["segments"]).compact().size()) / 1000;
    state.counters["categoryVsParse"] = category / baseline;
    state.counters["chapterVsParse"] = chapter / baseline;
    state.counters["categoryMs"] = category * 1000 / iterations;
    state.counters["chapterMs"] = chapter * 1000 / iterations;
    state.counters["parseMs"] = baseline * 1000 / iterations;
}

// One iteration already holds 1,000 pairs of process runs. The fixed count keeps the library from
// repeating it to reach a minimum time.
BENCHMARK(BM_CategoriesAnalyzeAgainstBareRuns)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_PlanningAgainstParse)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace analysis_requests_bench
