// A Codex brief turn at the size the turn's limits allow: 3,500 commentary
// messages of about 900 KB in all, streamed by the Codex double. One
// app-server run through the exchange and the generation protocol is measured
// against a bounded run of the same double fed the same request lines at once,
// so it writes the same bytes without waiting for each answer; both run in
// each iteration. The skills
// answer check is measured against parsing the answer's text, and one whole
// status check (preparation, two app-server runs, scratch removal) is timed
// alone.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "BenchTimers.hpp"
#include "CoreDomain/Generation/BoundedProcessRun.hpp"
#include "CoreDomain/Generation/CodexConnection.hpp"
#include "CoreDomain/Generation/CodexExchange.hpp"
#include "CoreDomain/Generation/CodexGenerationProtocol.hpp"
#include "CoreDomain/Generation/CodexProfileStore.hpp"
#include "CoreDomain/Generation/CodexRuntime.hpp"
#include "CoreDomain/Generation/CodexRuntimePreparer.hpp"
#include "CoreDomain/Generation/CodexSkills.hpp"
#include "CoreJS/JSValue.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace codexbench {

namespace fs = std::filesystem;

constexpr int commentaryMessages = 3'500;
// With its envelope of about 158 bytes each commentary line is about 258 bytes.
constexpr std::size_t commentaryTextBytes = 100;
constexpr std::int64_t stdoutCap = 1'048'576;
constexpr std::int64_t stderrCap = 131'072;

JSValue briefStep() {
    return JSValue::parse(R"({"templateId":"meeting-brief","templateVersion":2,"system":"You write briefs.",)"
                          R"("prompt":"[S1] We agreed.","warnings":[],"sourceReferences":[{"id":"S1"}]})");
}

void writeFile(const fs::path& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// A private folder with the Codex double as "codex", a signed-in profile and
// a scenario streaming the commentary before the answer.
struct CodexFixture {
    fs::path folder;
    fs::path bin;
    fs::path settings;
    PosixCoreFileSystem fileSystem;
    std::shared_ptr<PosixChildProcessLauncher> launcher = std::make_shared<PosixChildProcessLauncher>();
    CodexHost host;

    CodexFixture() {
        std::string pattern = (fs::temp_directory_path() / "codex-bench-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        bin = folder / "bin";
        settings = folder / "settings";
        const fs::path temporary = folder / "tmp";
        for (const fs::path& made : {bin, settings, temporary}) {
            fs::create_directories(made);
            ::chmod(made.c_str(), 0700);
        }
        fs::copy_file(test::builtPath(ORVANE_FAKES_DIR) + "/orvane-fake-codex", bin / "codex");
        ::chmod((bin / "codex").c_str(), 0755);
        const JSValue scenario = JSValue::obj(
            {{"appServer", JSValue::obj({{"commentary", JSValue(commentaryMessages)},
                                         {"commentaryText", JSValue(std::string(commentaryTextBytes, 'x'))}})}});
        writeFile(bin / "codex.json", scenario.compact(), 0600);
        host.supportedDesktop = true;
        host.environment = {{"PATH", bin.string()}, {"TMPDIR", temporary.string()}, {"HOME", folder.string()}};
        const CodexProfile profile = CodexProfileStore(fileSystem, settings.string()).create();
        writeFile(fs::path(profile.path) / "auth.json", "{}", 0600);
    }
    ~CodexFixture() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }

    CodexProfile profile() const { return *CodexProfileStore(fileSystem, settings.string()).inspected(); }
};

// The prepared runtime of one operation, disposed at the end.
struct PreparedRun {
    std::shared_ptr<GenerationCancellation> cancellation = std::make_shared<GenerationCancellation>();
    std::shared_ptr<CodexRuntime> runtime;
    ChildProcessRequest request;

    explicit PreparedRun(const CodexFixture& fixture) {
        const CodexRuntimePreparer preparer{fixture.fileSystem, *fixture.launcher, fixture.host};
        runtime = preparer.prepare(fixture.profile(), cancellation);
        request =
            ChildProcessRequest{runtime->executable, runtime->arguments, runtime->directory, runtime->environment};
    }
    ~PreparedRun() { runtime->dispose(); }
};

// One brief turn through the exchange; every line written to the double is
// kept in `sent` when given.
JSValue exchangeTurn(const CodexFixture& fixture, const PreparedRun& prepared, const JSValue& step,
                     std::vector<std::string>* sent) {
    const CodexAppServerTransport transport{fixture.launcher};
    CodexExchange<CodexGenerationProtocol> exchange(transport, prepared.cancellation, stdoutCap, stderrCap);
    const auto protocol = exchange.run(prepared.request, 180, [&](CodexAppServerProtocol::Write write) {
        if (sent != nullptr) {
            write = [write = std::move(write), sent](const JSValue& message) {
                sent->push_back(message.compact());
                write(message);
            };
        }
        return std::make_shared<CodexGenerationProtocol>(std::move(write), prepared.runtime->directory,
                                                         CodexInventory{}, step, [] {});
    });
    return protocol->result();
}

// Both runs one after the other in each iteration, so a shared machine's load
// falls on both alike; "vsBoundedRun" is the ratio of the summed wall times.
void BM_CodexExchangeCommentary3500(benchmark::State& state) {
    const CodexFixture fixture;
    const PreparedRun prepared(fixture);
    const JSValue step = briefStep();
    std::vector<std::string> sent;
    exchangeTurn(fixture, prepared, step, &sent);
    std::string input;
    for (const std::string& line : sent) input += line + "\n";
    double own = 0;
    double bare = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        const JSValue result = exchangeTurn(fixture, prepared, step, nullptr);
        own += bench::seconds(begin);
        if (!bench::holds(state, *result["status"]->string() == "completed", "incomplete brief")) break;
        state.PauseTiming();
        begin = std::chrono::steady_clock::now();
        GenerationCancellation token;
        bytes = BoundedProcessRun::codex()
                    .run(prepared.request, *fixture.launcher, input, token, 180, stdoutCap)
                    .stdout.size();
        bare += bench::seconds(begin);
        if (!bench::holds(state, bytes >= 900'000, "short output")) break;
        state.ResumeTiming();
    }
    state.counters["vsBoundedRun"] = own / bare;
    state.counters["stdoutBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CodexExchangeCommentary3500)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// A skills answer of exactly 32,000 nodes: 256 skills of 125 nodes, the last
// six tags fewer to make room for the six nodes around the list.
const std::string& skillsAnswerText() {
    static const std::string text = [] {
        JSValue::Array skills;
        for (int i = 0; i < 256; ++i) {
            JSValue::Array tags;
            const int count = i == 255 ? 111 : 117;
            for (int t = 0; t < count; ++t) tags.emplace_back("tag-" + std::to_string(t));
            skills.push_back(
                JSValue::obj({{"name", JSValue("skill-" + std::to_string(i))},
                              {"description", JSValue("Skill number " + std::to_string(i) + ".")},
                              {"path", JSValue("/home/u/.codex/skills/s" + std::to_string(i) + "/SKILL.md")},
                              {"scope", "user"},
                              {"enabled", JSValue(i % 2 == 0)},
                              {"interface", JSValue::obj({{"tags", JSValue(std::move(tags))}})}}));
        }
        return JSValue::obj({{"data", JSValue(JSValue::Array{JSValue::obj({{"cwd", "/work"},
                                                                           {"skills", JSValue(std::move(skills))},
                                                                           {"errors", JSValue(JSValue::Array{})}})})}})
            .compact();
    }();
    return text;
}

void BM_CodexSkillsParsed32000Nodes(benchmark::State& state) {
    const JSValue answer = JSValue::parse(skillsAnswerText());
    const std::optional<std::string> cwd = "/work";
    for (auto _ : state) {
        const auto pairs = CodexSkills::parsed(answer, cwd);
        if (!bench::holds(state, pairs.size() == 256, "skills refused")) break;
        benchmark::DoNotOptimize(pairs);
    }
}
BENCHMARK(BM_CodexSkillsParsed32000Nodes)->Unit(benchmark::kMicrosecond);

// Baseline: parsing the answer's text.
void BM_JSValueParseSkills32000Nodes(benchmark::State& state) {
    const std::string& text = skillsAnswerText();
    for (auto _ : state) benchmark::DoNotOptimize(JSValue::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JSValueParseSkills32000Nodes)->Unit(benchmark::kMicrosecond);

// One whole status check of a signed-in profile, the double answering at once.
void BM_CodexStatus(benchmark::State& state) {
    CodexFixture fixture;
    writeFile(fixture.bin / "codex.json", "{}", 0600);
    CodexConnection codex(fixture.settings.string(), fixture.fileSystem, *fixture.launcher, fixture.host,
                          [](const std::string&, std::int64_t) {});
    for (auto _ : state) {
        const JSValue status = codex.status();
        if (!bench::holds(state, status["available"]->boolean() == true, "not available")) break;
    }
}
BENCHMARK(BM_CodexStatus)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace codexbench
}  // namespace orvane
