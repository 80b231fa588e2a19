// The analysis job runtime over the 5,000 finished jobs of JobBenchFolder.hpp.
// - "OpeningVsRead": a fresh runtime's readiness gate (lease, read, recovery
//   rules for every task) against one `AnalysisJobStore::read` of the file.
// - "DispatchVsRead": `dispatchApple` with nothing queued against one read.
// Each iteration times the operation and its baseline right after it; the
// counters are ratios of the two sums.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "BenchTimers.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobs.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "JobBenchFolder.hpp"

namespace {

using namespace orvane;

// One library on disk with the stores over it, from which runtimes are made as needed.
struct RuntimeBench {
    // The lease is given back, since opening a runtime includes taking it.
    bench::JobBenchFolder folder{false};
    std::shared_ptr<TranscriptRevisionStore> revisions;
    std::shared_ptr<MeetingLibraryStore> library;

    RuntimeBench() {
        const std::string root = (folder.folder.path() / "library").string();
        revisions = std::make_shared<TranscriptRevisionStore>(
            root, folder.files, [] { return std::int64_t{0}; }, makeUUID);
        library = std::make_shared<MeetingLibraryStore>(
            root, folder.files, revisions, [] { return std::int64_t{0}; }, makeUUID);
    }
    // Every runtime works on the same store, so the benchmarks close one before they open the
    // next. The two callbacks do nothing and add no work to the timings.
    std::shared_ptr<MeetingAnalysisJobs> runtime() {
        MeetingAnalysisJobs::Dependencies d;
        d.root = (folder.folder.path() / "library").string();
        d.store = folder.store;
        d.library = library;
        d.nowISO = [] { return std::string("2026-01-01T00:00:30.000Z"); };
        d.makeID = makeUUID;
        d.settled = [](const JSValue&) {};
        d.notify = [](const std::string&, const JSObject&) {};
        return std::make_shared<MeetingAnalysisJobs>(std::move(d));
    }
    // The clock starts before the lock is taken, so any wait for it counts as part of the read.
    double timedRead() {
        const auto begin = std::chrono::steady_clock::now();
        MutexLock guard(folder.store->folder().lock);
        benchmark::DoNotOptimize(folder.store->read());
        return bench::seconds(begin);
    }
};

// Built on first use and then shared, so the 10,000 entries are generated only once per process.
RuntimeBench& runtimeBench() {
    static RuntimeBench* made = new RuntimeBench;
    return *made;
}

void BM_JobRuntimeOpeningVsRead(benchmark::State& state) {
    RuntimeBench& bench = runtimeBench();
    double own = 0, baseline = 0;
    for (auto _ : state) {
        // Construction stays outside the ratio, because the clock starts on the next line.
        const auto runtime = bench.runtime();
        const auto begin = std::chrono::steady_clock::now();
        runtime->waitUntilReady();
        own += bench::seconds(begin);
        baseline += bench.timedRead();
        // Closing is left out of the reported time, which still includes construction and the
        // baseline read. The ratio counter is thus the figure to compare.
        state.PauseTiming();
        runtime->close();
        state.ResumeTiming();
    }
    // Sums of 30 ms against 20 ms give 1.5, and an empty baseline gives 0 instead of a division by
    // zero.
    state.counters["ratio"] = baseline > 0 ? own / baseline : 0;
}
BENCHMARK(BM_JobRuntimeOpeningVsRead)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_JobRuntimeDispatchVsRead(benchmark::State& state) {
    RuntimeBench& bench = runtimeBench();
    // Opened before the loop, so the cost of becoming ready doesn't enter the dispatch timing.
    const auto runtime = bench.runtime();
    runtime->waitUntilReady();
    double own = 0, baseline = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(runtime->dispatchApple("bench"));
        own += bench::seconds(begin);
        baseline += bench.timedRead();
    }
    runtime->close();
    state.counters["ratio"] = baseline > 0 ? own / baseline : 0;
}
// The fixed count makes both sums cover ten samples.
BENCHMARK(BM_JobRuntimeDispatchVsRead)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
