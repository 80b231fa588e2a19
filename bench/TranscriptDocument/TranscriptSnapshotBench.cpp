// Loading a transcript snapshot against projecting its document. The snapshot
// is saved once from the generated meeting of ProjectionMeeting.hpp, with its
// chapter and topic suggestions as kept attempts as the records hold them,
// into a temporary recordings folder on the real file system. The meeting has
// 16,020 segments: the 20,000-segment one makes a 75 MB snapshot, over the
// 64 MiB a snapshot file may hold; this one makes about 60 MB. Each iteration
// times, one after the other, `project` of the same detail and enrichment (the
// baseline) and `load` of the snapshot, which reads and hashes the file,
// parses and checks the stored document, re-projects it from the frozen
// enrichment and compares the two prints.
// - "projectMs": one projection; "loadMs": one load; "fileMB": the snapshot file.
// - "ratio": load over projection. Times are the thread's processor time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "BenchTimers.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptSnapshotStore.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "ProjectionMeeting.hpp"
#include "support/TempFiles.hpp"

namespace {

using namespace orvane;
constexpr int kSegments = 16'020;

const projection_meeting::Meeting& meeting() {
    static const projection_meeting::Meeting generated = projection_meeting::generatedMeeting(kSegments);
    return generated;
}

// The enrichment with each analysis suggestion among its state's attempts.
JSValue recordedEnrichment() {
    JSValue enrichment = meeting().enrichment;
    for (const char* kind : {"chapters", "topics"}) {
        JSObject& state = *enrichment.object()->get(kind)->object();
        state.set("attempts", JSValue(JSValue::Array{*state.get("suggestion")}));
    }
    return enrichment;
}

void BM_LoadAgainstProject(benchmark::State& state) {
    const test::TempFolder folder("orvane-snapshot-bench");
    const PosixCoreFileSystem files;
    const std::string root = (folder / "library").string();
    files.createDirectory(root);
    files.createDirectory(root + "/" + *meeting().detail["id"]->string());
    const TranscriptSnapshotStore store(root, files);
    const JSObject& detail = *meeting().detail.object();
    const JSValue enrichment = recordedEnrichment();
    const JSObject saved = store.save(detail, enrichment);
    const std::string id = *saved.get("transcriptSnapshotId")->string();
    const JSValue& document = *saved.get("transcriptDocument");
    // A snapshot that lost an annotation would make the figures meaningless.
    if (document["speakers"]->isNull() || document["chapters"]->isNull() || document["topics"]->isNull()) {
        std::cerr << "the snapshot lost an annotation\n";
        std::abort();
    }

    double projectSeconds = 0;
    double loadSeconds = 0;
    for (auto _ : state) {
        double begin = bench::threadSeconds();
        const JSValue made = TranscriptDocumentBuilder::project(meeting().detail, enrichment, {}, std::nullopt);
        projectSeconds += bench::threadSeconds() - begin;
        benchmark::DoNotOptimize(made);

        begin = bench::threadSeconds();
        const JSObject loaded = store.load(detail, id);
        loadSeconds += bench::threadSeconds() - begin;
        benchmark::DoNotOptimize(loaded);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["projectMs"] = projectSeconds * 1'000 / iterations;
    state.counters["loadMs"] = loadSeconds * 1'000 / iterations;
    state.counters["ratio"] = loadSeconds / projectSeconds;
    const std::string file = root + "/" + *meeting().detail["id"]->string() + "/transcript-snapshots/" + id + ".json";
    state.counters["segments"] = kSegments;
    state.counters["fileMB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
}

}  // namespace

BENCHMARK(BM_LoadAgainstProject)->Unit(benchmark::kMillisecond)->Iterations(5);
