// One checkpoint of a running brief through the meeting notes store, for
// records of about 1 MiB and 16 MiB, against writing the same bytes through
// the same port with the same syncs and rename; and a whole 64-chunk brief
// run with an instant provider, split into the time spent checkpointing and
// the rest.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "BenchTimers.hpp"
#include "CoreDomain/Briefs/MeetingBriefPipelineRun.hpp"
#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "SummaryRecordGenerator.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace notesstorebench {

using namespace summarybench;

struct Library {
    test::TempFolder root{"orvane-notes-bench"};
    PosixCoreFileSystem files;
    MeetingNotesStore store{root.path().string(), files, nullptr, nullptr};
    JSValue record;
    std::string text;
    std::filesystem::path notes = root / meetingId / "notes";
    std::string path = (notes / (summaryId + ".json")).string();

    explicit Library(int sourceCount) : record(pendingRecord(sourceCount, 16)), text(record.pretty() + "\n") {
        std::filesystem::create_directories(notes);
        std::ofstream(path, std::ios::binary) << text;
        // As in a run, where each checkpoint follows the store's previous
        // write of the file; the first, which reads a file the store did not
        // write, is left out of the timing.
        store.saveCheckpoint(record, std::nullopt, nullptr);
    }
};

Library& library(int sourceCount) {
    static Library small(2560);
    static Library large(41984);
    return sourceCount == 2560 ? small : large;
}

void BM_RawReplacement(benchmark::State& state) {
    Library& l = library(static_cast<int>(state.range(0)));
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(l.text.data()), l.text.size());
    const std::string temporary = l.path + ".raw.tmp";
    for (auto _ : state) {
        const std::int32_t file = l.files.createExclusive(temporary);
        l.files.write(file, bytes);
        l.files.sync(file);
        l.files.close(file);
        l.files.rename(temporary, l.path);
        const std::int32_t folder = l.files.openRead(l.notes.string());
        l.files.sync(folder);
        l.files.close(folder);
    }
    state.counters["MiB"] = static_cast<double>(l.text.size()) / (1 << 20);
}
BENCHMARK(BM_RawReplacement)->Arg(2560)->Arg(41984)->Unit(benchmark::kMillisecond);

void BM_SaveCheckpoint(benchmark::State& state) {
    Library& l = library(static_cast<int>(state.range(0)));
    for (auto _ : state) l.store.saveCheckpoint(l.record, std::nullopt, nullptr);
    state.counters["MiB"] = static_cast<double>(l.text.size()) / (1 << 20);
}
BENCHMARK(BM_SaveCheckpoint)->Arg(2560)->Arg(41984)->Unit(benchmark::kMillisecond);

// --- A whole run ---

constexpr int runSources = 2560;

// The pending attempt of the generated record: no steps yet.
JSValue runRecord() {
    JSObject record = *generatedRecord(runSources, 16).object();
    record.set("status", JSValue("pending"));
    record.set("text", JSValue(""));
    for (const char* key : {"extraction", "finishReason"}) record.set(key, std::nullopt);
    record.set("pipeline", JSValue::obj({{"schemaVersion", 2},
                                         {"phase", "extracting"},
                                         {"totalChunks", chunks},
                                         {"completedChunks", 0},
                                         {"completedSynthesisSteps", 0},
                                         {"reusedSteps", 0}}));
    record.set("steps", JSValue(JSValue::Array{}));
    return JSValue(std::move(record));
}

// One request per chunk citing the chunk's sources.
JSValue runPlan(const JSValue& record) {
    const JSValue::Array& sources = *record["sources"]->array();
    const std::size_t perChunk = sources.size() / chunks;
    JSValue::Array requests;
    JSValue::Array all;
    for (int c = 0; c < chunks; ++c) {
        JSValue::Array references;
        for (std::size_t n = c * perChunk; n < (c + 1) * perChunk; ++n)
            references.push_back(Records::sourceSnapshot(sources[n]));
        all.insert(all.end(), references.begin(), references.end());
        requests.push_back(JSValue::obj({{"system", "Extract the meeting facts."},
                                         {"prompt", std::string(perChunk * 25, 'p')},
                                         {"sourceReferences", JSValue(std::move(references))},
                                         {"templateId", "meeting-brief"},
                                         {"templateVersion", 2}}));
    }
    return JSValue::obj({{"chunks", JSValue(std::move(requests))}, {"sourceReferences", JSValue(std::move(all))}});
}

// An instant provider: eight facts citing the request's first references.
JSValue instantAnswer(const JSValue& prepared) {
    JSValue::Array facts;
    const JSValue::Array& references = *prepared["sourceReferences"]->array();
    for (std::size_t n = 0; n < std::min<std::size_t>(8, references.size()); ++n) {
        const JSValue& id = *references[n]["id"];
        facts.push_back(JSValue::obj(
            {{"text", "The team agreed on item " + *id.string() + "."}, {"references", JSValue(JSValue::Array{id})}}));
    }
    return JSValue::obj({{"status", "completed"},
                         {"warnings", JSValue(JSValue::Array{})},
                         {"finishReason", "stop"},
                         {"extraction", JSValue::obj({{"schemaVersion", 1},
                                                      {"summary", JSValue(std::move(facts))},
                                                      {"decisions", JSValue(JSValue::Array{})},
                                                      {"actionItems", JSValue(JSValue::Array{})},
                                                      {"openQuestions", JSValue(JSValue::Array{})}})}});
}

// Every port call of the store is made inside saveCheckpoint, which the run
// reaches only through its checkpoints: from the first path check to the
// folder's close after the rename is the time inside it.
void BM_BriefRun64Chunks(benchmark::State& state) {
    const JSValue record = runRecord();
    const JSValue plan = runPlan(record);
    double inside = 0;
    double total = 0;
    double written = 0;
    double checkpoints = 0;
    for (auto _ : state) {
        state.PauseTiming();
        test::TempFolder root{"orvane-run-bench"};
        std::filesystem::create_directories(root / meetingId);
        test::DelegatingFileSystem files;
        const std::string meetingPath = (root / meetingId).string();
        const std::string summaryPath = (root / meetingId / "notes" / (summaryId + ".json")).string();
        auto store = std::make_shared<MeetingNotesStore>(root.path().string(), files, nullptr, nullptr, nullptr,
                                                         [] { return std::string("bench"); });
        store->create(record, "Extract the meeting facts.", "The transcript.");
        std::chrono::steady_clock::time_point entered;
        bool renamed = false;
        files.hook = [&](const std::string& operation, const std::string& target) {
            if (operation == "metadata" && target == meetingPath) {
                entered = std::chrono::steady_clock::now();
            } else if (operation == "rename" && target == summaryPath) {
                renamed = true;
            } else if (operation == "close" && renamed) {
                // The folder's close after the rename: the record in place is
                // the one just written, whatever the temporary file was named.
                inside += bench::seconds(entered);
                written += static_cast<double>(std::filesystem::file_size(summaryPath));
                checkpoints += 1;
                renamed = false;
            }
        };
        MeetingBriefPipeline::Options options;
        options.artifact = record;
        options.plan = plan;
        options.config = JSValue::obj({{"contextWindowTokens", 262144}, {"maxOutputTokens", 16384}});
        options.cancellation = std::make_shared<GenerationCancellation>();
        options.provider = [](const JSValue& prepared, bool, const std::shared_ptr<GenerationCancellation>&) {
            return instantAnswer(prepared);
        };
        options.store = store;
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        const JSValue result = MeetingBriefPipeline::Run(std::move(options)).run();
        total += bench::seconds(started);
        files.hook = nullptr;
        const JSValue* status = result["status"];
        if (!bench::holds(state, status && status->string() && *status->string() == "completed", [&] {
                const JSValue* error = result["error"];
                return "the run did not complete: " + (status ? status->compact() : std::string("no status")) +
                       (error ? " " + error->compact() : std::string());
            }))
            break;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["wall_s"] = total / runs;
    state.counters["checkpoints"] = checkpoints / runs;
    state.counters["MiB_written"] = written / runs / (1 << 20);
    state.counters["inside_s"] = inside / runs;
    state.counters["outside_per_inside"] = (total - inside) / inside;
}
BENCHMARK(BM_BriefRun64Chunks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace notesstorebench
}  // namespace orvane
