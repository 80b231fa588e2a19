// The brief checks on inputs at their real limits and a bounded run of a
// child, each beside a baseline of the plain work over the same data, so the
// ratio can be read from one run.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "BenchTimers.hpp"
#include "CoreDomain/Generation/BoundedProcessRun.hpp"
#include "CoreDomain/Generation/MeetingBriefBudget.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreJS/UnicodeText.hpp"
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"

namespace orvane {
namespace {

// 4 MiB of transcript-like text: words of 1 to 9 letters, some accented,
// punctuation, numbers, line breaks with passage ids and the odd CJK word.
const std::string& transcriptText() {
    static const std::string text = [] {
        std::mt19937 random(50);
        const char* accented[] = {"\u00e9", "\u00f6", "\u00e7", "\u00df"};
        std::string out;
        out.reserve(4u << 20);
        int passage = 1;
        while (out.size() < (4u << 20) - 64) {
            const unsigned kind = random() % 100;
            if (kind < 3) {
                out += "\nS" + std::to_string(passage++) + " [00:0" + std::to_string(random() % 10) + "] ";
                continue;
            }
            if (kind < 5) {
                out += "\u4f1a\u8b70 ";
                continue;
            }
            const unsigned letters = 1 + random() % 9;
            for (unsigned i = 0; i < letters; ++i) {
                if (random() % 40 == 0) {
                    out += accented[random() % 4];
                } else {
                    out += static_cast<char>('a' + random() % 26);
                }
            }
            if (kind < 15) out += ',';
            if (kind < 18) out += '.';
            out += ' ';
        }
        return out;
    }();
    return text;
}

void BM_EstimatedTokens4MiB(benchmark::State& state) {
    const std::string& text = transcriptText();
    for (auto _ : state) benchmark::DoNotOptimize(MeetingBriefBudget::estimatedTokens(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EstimatedTokens4MiB);

// Baseline: a plain walk over the same text counting its Unicode scalars.
void BM_ScalarCount4MiB(benchmark::State& state) {
    const std::string& text = transcriptText();
    for (auto _ : state) {
        std::size_t scalars = 0;
        for (std::size_t at = 0; at < text.size(); ++scalars) {
            const auto byte = static_cast<unsigned char>(text[at]);
            at += byte < 0x80 ? 1 : decodeScalar(text, at).length;
        }
        benchmark::DoNotOptimize(scalars);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ScalarCount4MiB);

std::vector<std::string> allReferences() {
    std::vector<std::string> ids;
    for (int i = 1; i <= 50'000; ++i) ids.push_back("S" + std::to_string(i));
    return ids;
}

// 48 facts of up to 8 references each, with action items.
JSValue fullExtraction() {
    const auto list = [](int count, bool action, int offset) {
        JSValue::Array facts;
        for (int i = 0; i < count; ++i) {
            JSValue::Array ids;
            for (int r = 0; r < 8; ++r)
                ids.emplace_back("S" + std::to_string(1 + (offset + i * 997 + r * 6007) % 50'000));
            JSObject fact{
                {"text", JSValue("The team agreed to move the launch review to Thursday " + std::to_string(i))},
                {"references", JSValue(std::move(ids))}};
            if (action) {
                fact.set("owner", JSValue("Ana"));
                fact.set("deadline", JSValue(nullptr));
            }
            facts.emplace_back(std::move(fact));
        }
        return JSValue(std::move(facts));
    };
    return JSValue::obj({{"schemaVersion", JSValue(1)},
                         {"summary", list(12, false, 0)},
                         {"decisions", list(12, false, 1)},
                         {"actionItems", list(12, true, 2)},
                         {"openQuestions", list(12, false, 3)}});
}

void BM_ValidateAndSchema50k(benchmark::State& state) {
    const auto references = allReferences();
    const JSValue extraction = fullExtraction();
    for (auto _ : state) {
        benchmark::DoNotOptimize(MeetingBriefOutput::validateExtraction(extraction, references));
        benchmark::DoNotOptimize(MeetingBriefOutput::schemaText(references, true));
    }
}
BENCHMARK(BM_ValidateAndSchema50k)->Unit(benchmark::kMillisecond);

// The same through the schema value and its compact print.
void BM_ValidateAndSchemaValue50k(benchmark::State& state) {
    const auto references = allReferences();
    const JSValue extraction = fullExtraction();
    for (auto _ : state) {
        benchmark::DoNotOptimize(MeetingBriefOutput::validateExtraction(extraction, references));
        benchmark::DoNotOptimize(MeetingBriefOutput::schema(references, true).compact());
    }
}
BENCHMARK(BM_ValidateAndSchemaValue50k)->Unit(benchmark::kMillisecond);

// Baseline: parsing and printing a JSON array of the same 50,000 ids.
void BM_ParseAndPrintIds50k(benchmark::State& state) {
    JSValue::Array ids;
    for (const auto& id : allReferences()) ids.emplace_back(id);
    const std::string text = JSValue(std::move(ids)).compact();
    for (auto _ : state) benchmark::DoNotOptimize(JSValue::parse(text).compact());
}
BENCHMARK(BM_ParseAndPrintIds50k)->Unit(benchmark::kMillisecond);

// A child writing 2 MiB to standard output under the claude preset's cap,
// through a bounded run and, as the baseline, through the process runner.
ChildProcessRequest twoMebibyteWriter() {
    return ChildProcessRequest{"/usr/bin/head", {"-c", "2097152", "/dev/zero"}, "/", {}};
}

void BM_BoundedRun2MiB(benchmark::State& state) {
    const PosixChildProcessLauncher launcher;
    for (auto _ : state) {
        GenerationCancellation token;
        const auto result = BoundedProcessRun::claude().run(twoMebibyteWriter(), launcher, "", token, 60, 2'097'152);
        if (!orvane::bench::holds(state, result.stdout.size() == 2'097'152, "short output")) break;
    }
    state.SetBytesProcessed(state.iterations() * 2'097'152);
}
BENCHMARK(BM_BoundedRun2MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ProcessRunner2MiB(benchmark::State& state) {
    const PosixProcessRunner runner;
    ProcessRun run;
    run.executable = "/usr/bin/head";
    run.arguments = {"-c", "2097152", "/dev/zero"};
    run.directory = "/";
    run.input = std::vector<std::uint8_t>{};
    run.maximumOutputBytes = 2'097'152;
    run.timeoutSeconds = 60;
    run.terminateGraceSeconds = 0.25;
    for (auto _ : state) {
        const auto outcome = runner.start(run)->wait();
        if (!orvane::bench::holds(state, outcome.stdout.size() == 2'097'152, "short output")) break;
    }
    state.SetBytesProcessed(state.iterations() * 2'097'152);
}
BENCHMARK(BM_ProcessRunner2MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane
