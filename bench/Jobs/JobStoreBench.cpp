// The analysis job store over a generated "jobs.json" of 5,000 finished jobs
// and 5,000 finished title jobs (JobBenchFolder.hpp).
// - "vsParse": `read` against reading the same file and parsing it as JSValue.
// - "vsRewrite": `update` of one job against reading, parsing, printing
//   compactly, writing exclusively, syncing and renaming the same text.
// Each iteration times the operation and its baseline right after it; the
// counters are ratios of the two sums.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "BenchFiles.hpp"
#include "StoreFileBaselines.hpp"
#include "BenchTimers.hpp"
#include "JobBenchFolder.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

using bench::JobBenchFolder;

JobBenchFolder& benchFolder() {
    static JobBenchFolder* made = new JobBenchFolder;
    return *made;
}

void BM_JobStoreReadVsParse(benchmark::State& state) {
    JobBenchFolder& bench = benchFolder();
    double own = 0, baseline = 0, ownCPU = 0, baselineCPU = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        double cpu = bench::threadSeconds();
        {
            MutexLock guard(bench.store->folder().lock);
            benchmark::DoNotOptimize(bench.store->read());
        }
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
BENCHMARK(BM_JobStoreReadVsParse)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_JobStoreUpdateVsRewrite(benchmark::State& state) {
    JobBenchFolder& bench = benchFolder();
    const std::string target = (bench.folder.path() / "baseline.json").string();
    const std::string id = test::uuid(2500);
    double own = 0, baseline = 0, ownCPU = 0, baselineCPU = 0;
    for (auto _ : state) {
        const std::string later = test::at(++bench.clock);
        auto begin = std::chrono::steady_clock::now();
        double cpu = bench::threadSeconds();
        benchmark::DoNotOptimize(
            bench.store->update(id, [&](const JSValue& job) { return test::with(job, "updatedAt", JSValue(later)); }));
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
BENCHMARK(BM_JobStoreUpdateVsRewrite)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
