// The brief job store and queue over a generated "jobs.json" of 5,000 valid
// jobs: 2,500 queued and 2,500 completed.
// - "GetVsParse": `get` of the last job against reading the same file and
//   parsing it as JSValue.
// - "DispatchVsParse": `dispatch` while a recording runs (the whole read, the
//   filter and the sort, then the blocked claim) against the same baseline.
// - "UpdateVsRewrite": `update` of one job against reading, parsing, printing
//   compactly, writing exclusively, syncing and renaming the same text.
// Each iteration times the operation and its baseline right after it; the
// counters are ratios of the two sums.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "BenchFiles.hpp"
#include "StoreFileBaselines.hpp"
#include "BenchTimers.hpp"
#include "CoreDomain/Briefs/BriefFixtures.hpp"
#include "CoreDomain/Briefs/BriefJobQueue.hpp"
#include "CoreDomain/Briefs/BriefJobStore.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PlatformProcess.hpp"
#include "support/SettingsFiles.hpp"
#include "support/TempFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
namespace briefs = orvane::test::briefs;

struct BriefBenchFolder {
    test::TempFolder folder{"orvane-briefs-bench"};
    PosixCoreFileSystem files;
    std::shared_ptr<BriefJobStore> store;
    std::shared_ptr<BriefJobQueue> queue;
    long long clock = 2000;

    BriefBenchFolder() {
        fs::create_directories(folder.path() / "library");
        store = std::make_shared<BriefJobStore>(
            (folder.path() / "settings").string(), (folder.path() / "library").string(), files,
            AnalysisJobProcesses{PlatformProcess::currentID(), PlatformProcess::isRunning}, makeUUID);
        store->folder().ensureDirectories();
        JSValue::Array jobs;
        for (unsigned n = 1; n <= 5000; ++n) {
            JSValue job = briefs::job(n, n % 2 ? "queued" : "completed", store->folder().libraryId());
            if (n % 2 == 0)
                job = briefs::with(job, {{"resultId", *job["attemptId"]}, {"updatedAt", JSValue(briefs::at(1500))}});
            jobs.push_back(std::move(job));
        }
        const std::string text = JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                                  {"libraryId", JSValue(store->folder().libraryId())},
                                                  {"jobs", JSValue(std::move(jobs))}})
                                     .compact() +
                                 "\n";
        test::putSettingsFile(store->path(), text);
        fs::permissions(store->path(), fs::perms::owner_read | fs::perms::owner_write);
        BriefJobQueue::Options options;
        options.nowMs = [] { return 1'767'225'700'000.0; };
        queue = std::make_shared<BriefJobQueue>(store, std::weak_ptr<BriefJobExecutor>(), options);
        queue->initialize();
        queue->setRecording(true);
    }
};

BriefBenchFolder& benchFolder() {
    static BriefBenchFolder* made = new BriefBenchFolder;
    return *made;
}

template <typename Operation>
void againstParse(benchmark::State& state, Operation&& operation) {
    BriefBenchFolder& bench = benchFolder();
    double own = 0, baseline = 0, ownCPU = 0, baselineCPU = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        double cpu = bench::threadSeconds();
        operation(bench);
        ownCPU += bench::threadSeconds() - cpu;
        own += bench::seconds(begin);
        begin = std::chrono::steady_clock::now();
        cpu = bench::threadSeconds();
        benchmark::DoNotOptimize(JSValue::parse(bench::readText(bench.store->path())));
        baselineCPU += bench::threadSeconds() - cpu;
        baseline += bench::seconds(begin);
    }
    bench::reportRatios(state, own, baseline, ownCPU, baselineCPU, benchFolder().store->path());
}

void BM_BriefJobStoreGetVsParse(benchmark::State& state) {
    againstParse(state,
                 [](BriefBenchFolder& bench) { benchmark::DoNotOptimize(bench.store->get(briefs::uuid(5000))); });
}
BENCHMARK(BM_BriefJobStoreGetVsParse)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BriefJobQueueDispatchVsParse(benchmark::State& state) {
    againstParse(state, [](BriefBenchFolder& bench) { benchmark::DoNotOptimize(bench.queue->dispatch("bench")); });
}
BENCHMARK(BM_BriefJobQueueDispatchVsParse)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_BriefJobStoreUpdateVsRewrite(benchmark::State& state) {
    BriefBenchFolder& bench = benchFolder();
    const std::string target = (bench.folder.path() / "baseline.json").string();
    const std::string id = briefs::uuid(2501);
    double own = 0, baseline = 0, ownCPU = 0, baselineCPU = 0;
    for (auto _ : state) {
        const std::string later = briefs::at(++bench.clock);
        auto begin = std::chrono::steady_clock::now();
        double cpu = bench::threadSeconds();
        benchmark::DoNotOptimize(bench.store->update(id, [&](const JSValue& job) {
            return briefs::with(job, {{"updatedAt", JSValue(later)}});
        }));
        ownCPU += bench::threadSeconds() - cpu;
        own += bench::seconds(begin);
        begin = std::chrono::steady_clock::now();
        cpu = bench::threadSeconds();
        bench::rewriteCompact(bench.files, bench.store->path(), target);
        baselineCPU += bench::threadSeconds() - cpu;
        baseline += bench::seconds(begin);
    }
    bench::reportRatios(state, own, baseline, ownCPU, baselineCPU, benchFolder().store->path());
}
BENCHMARK(BM_BriefJobStoreUpdateVsRewrite)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
