// The Claude brief stream at its real limits: 4,096 event lines of
// 1,048,576 bytes in all. The event collector is measured against plain
// parsing of the same lines, and a whole brief through the Claude Code double
// against a bounded run of the same double without the collector, and against
// the three bounded runs a brief makes (version probe, sign-in status, brief),
// which isolates the connection's own work from the double's start-ups; once
// as separate benchmarks and once side by side in each iteration.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "BenchTimers.hpp"
#include "CoreDomain/Generation/ClaudeBriefEvents.hpp"
#include "CoreDomain/Generation/ClaudeConnection.hpp"
#include "CoreDomain/Generation/ClaudeProtocol.hpp"
#include "CoreJS/JSValue.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace claudebench {

constexpr std::size_t streamBytes = 1'048'576;
constexpr std::size_t streamLines = 4'096;
constexpr std::size_t fillerLines = streamLines - 2;

const std::string& resultLine() {
    static const std::string line =
        R"({"type":"result","subtype":"success","is_error":false,"session_id":"session-1","stop_reason":"end_turn",)"
        R"("terminal_reason":"completed","structured_output":{"schemaVersion":1,"summary":[{"text":"The team agreed.",)"
        R"("references":["S1"]}],"decisions":[],"actionItems":[],"openQuestions":[]},"usage":{"input_tokens":10,)"
        R"("output_tokens":5,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}})";
    return line;
}

// init, filler assistant events and the result, each line ending in a line feed.
const std::vector<std::string>& streamLinesOf() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> out;
        out.push_back(R"({"type":"system","subtype":"init","session_id":"session-1","model":"claude-sonnet-4-5"})");
        const std::size_t fixed = out[0].size() + resultLine().size() + streamLines;
        const std::size_t each = (streamBytes - fixed) / fillerLines;
        std::size_t spare = (streamBytes - fixed) % fillerLines;
        for (std::size_t i = 0; i < fillerLines; ++i) {
            std::string line = R"({"type":"assistant","message":{"model":"claude-sonnet-4-5","content":""}})";
            const std::size_t size = each + (spare > 0 ? 1 : 0);
            if (spare > 0) --spare;
            line.insert(line.size() - 3, std::string(size - line.size(), 'x'));
            out.push_back(std::move(line));
        }
        out.push_back(resultLine());
        return out;
    }();
    return lines;
}

const std::string& streamText() {
    static const std::string text = [] {
        std::string out;
        for (const std::string& line : streamLinesOf()) out += line + "\n";
        return out;
    }();
    return text;
}

JSValue benchStep() {
    return JSValue::parse(R"({"templateId":"meeting-brief","templateVersion":2,"system":"You write briefs.",)"
                          R"("prompt":"[S1] We agreed.","warnings":[],"sourceReferences":[{"id":"S1"}]})");
}

void BM_ClaudeBriefEvents1MiB(benchmark::State& state) {
    const std::string& text = streamText();
    if (!bench::holds(state, text.size() == streamBytes, "stream size")) return;
    const JSValue step = benchStep();
    for (auto _ : state) {
        ClaudeBriefEvents events;
        for (std::size_t at = 0; at < text.size(); at += 65'536) events.push(std::string_view(text).substr(at, 65'536));
        const JSValue result = events.finish(0, step, "2.1.259");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * streamBytes));
}
BENCHMARK(BM_ClaudeBriefEvents1MiB)->Unit(benchmark::kMillisecond);

void BM_JSValueLines1MiB(benchmark::State& state) {
    const auto& lines = streamLinesOf();
    for (auto _ : state) {
        for (const std::string& line : lines) benchmark::DoNotOptimize(JSValue::parse(line));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * streamBytes));
}
BENCHMARK(BM_JSValueLines1MiB)->Unit(benchmark::kMillisecond);

// A private folder with the Claude Code double as "claude" and its scenario.
struct ClaudeFixture {
    std::filesystem::path folder;
    std::filesystem::path bin;
    PosixCoreFileSystem fileSystem;
    PosixChildProcessLauncher launcher;
    ClaudeHost host;

    ClaudeFixture() {
        std::string pattern = (std::filesystem::temp_directory_path() / "claude-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        bin = folder / "bin";
        std::filesystem::create_directories(bin);
        std::filesystem::copy_file(test::builtPath(ORVANE_FAKES_DIR) + "/orvane-fake-claude", bin / "claude");
        ::chmod((bin / "claude").c_str(), 0755);
        std::ofstream(folder / "state") << "in";
        std::ofstream(bin / "claude.json")
            << R"({"state":")" << (folder / "state").string() << R"(","authMethod":")"
            << ClaudeProtocol::subscriptionAuthMethod() << R"(","brief":{"filler":)" << fillerLines - 1
            << R"(,"fillerBytes":)" << streamLinesOf()[1].size() - 2 << "}}";
        host.supportedDesktop = true;
        host.environment = {{"PATH", bin.string()}};
    }
    ~ClaudeFixture() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

void BM_ClaudeGenerate1MiB(benchmark::State& state) {
    ClaudeFixture fixture;
    ClaudeConnection claude((fixture.folder / "settings").string(), fixture.fileSystem, fixture.launcher, fixture.host);
    const JSValue step = benchStep();
    for (auto _ : state) {
        const JSValue result = claude.generate(step, nullptr, std::make_shared<GenerationCancellation>());
        if (!bench::holds(state, *result["status"]->string() == "completed", "incomplete brief")) break;
    }
}
BENCHMARK(BM_ClaudeGenerate1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BoundedRunOfTheBriefDouble1MiB(benchmark::State& state) {
    ClaudeFixture fixture;
    const ChildProcessRequest request{(fixture.bin / "claude").string(), {"-p"}, fixture.folder.string(), {}};
    for (auto _ : state) {
        GenerationCancellation token;
        const auto result =
            BoundedProcessRun::claude().run(request, fixture.launcher, "[S1] We agreed.", token, 60, 2'097'152);
        if (!bench::holds(state, result.stdout.size() >= streamBytes / 2, "short output")) break;
    }
}
BENCHMARK(BM_BoundedRunOfTheBriefDouble1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The children of one brief, bare: the version probe, the sign-in status and
// the brief run, each a bounded run of the same double.
bool threeBoundedRuns(const ClaudeFixture& fixture) {
    const std::string claude = (fixture.bin / "claude").string();
    const ChildProcessRequest version{claude, {"--version"}, fixture.folder.string(), {}};
    const ChildProcessRequest status{claude, {"auth", "status"}, fixture.folder.string(), {}};
    const ChildProcessRequest brief{claude, {"-p"}, fixture.folder.string(), {}};
    GenerationCancellation token;
    const auto& run = BoundedProcessRun::claude();
    benchmark::DoNotOptimize(run.run(version, fixture.launcher, "", token, 10, 65'536));
    benchmark::DoNotOptimize(run.run(status, fixture.launcher, "", token, 15, 65'536));
    const auto result = run.run(brief, fixture.launcher, "[S1] We agreed.", token, 60, 2'097'152);
    return result.stdout.size() >= streamBytes / 2;
}

void BM_ThreeBoundedRunsOfTheDouble1MiB(benchmark::State& state) {
    ClaudeFixture fixture;
    for (auto _ : state) {
        if (!bench::holds(state, threeBoundedRuns(fixture), "short output")) break;
    }
}
BENCHMARK(BM_ThreeBoundedRunsOfTheDouble1MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// A whole brief, the three bare runs and the bare brief run one after the
// other in each iteration, so a shared machine's load falls on all alike;
// "vsThreeRuns" and "vsOneRun" are ratios of the summed wall times.
void BM_ClaudeGenerateBesideThreeRuns1MiB(benchmark::State& state) {
    ClaudeFixture fixture;
    ClaudeConnection claude((fixture.folder / "settings").string(), fixture.fileSystem, fixture.launcher, fixture.host);
    const JSValue step = benchStep();
    const ChildProcessRequest brief{(fixture.bin / "claude").string(), {"-p"}, fixture.folder.string(), {}};
    double own = 0;
    double bare = 0;
    double single = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        const JSValue result = claude.generate(step, nullptr, std::make_shared<GenerationCancellation>());
        own += bench::seconds(begin);
        if (!bench::holds(state, *result["status"]->string() == "completed", "incomplete brief")) break;
        state.PauseTiming();
        begin = std::chrono::steady_clock::now();
        if (!bench::holds(state, threeBoundedRuns(fixture), "short output")) break;
        bare += bench::seconds(begin);
        begin = std::chrono::steady_clock::now();
        GenerationCancellation token;
        benchmark::DoNotOptimize(
            BoundedProcessRun::claude().run(brief, fixture.launcher, "[S1] We agreed.", token, 60, 2'097'152));
        single += bench::seconds(begin);
        state.ResumeTiming();
    }
    state.counters["vsThreeRuns"] = own / bare;
    state.counters["vsOneRun"] = own / single;
}
BENCHMARK(BM_ClaudeGenerateBesideThreeRuns1MiB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Preparation, the version probe, the sign-in status run and disposal.
void BM_ClaudeStatus(benchmark::State& state) {
    ClaudeFixture fixture;
    ClaudeConnection claude((fixture.folder / "settings").string(), fixture.fileSystem, fixture.launcher, fixture.host);
    for (auto _ : state) {
        const JSValue status = claude.status();
        if (!bench::holds(state, status["available"]->boolean() == true, "not available")) break;
    }
}
BENCHMARK(BM_ClaudeStatus)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace claudebench
}  // namespace orvane
