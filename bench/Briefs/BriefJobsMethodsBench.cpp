// "briefJobs.list" of a library with 5,000 finished brief jobs, sent to the
// real core over its pipes and answered there, against `BriefJobStore::read`
// of the same file in this process. Each iteration times the call (request
// written, whole reply read) and then the read; the counter "ratio" is the
// quotient of the two wall-time sums.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "BenchTimers.hpp"
#include "Briefs/BriefJobsCore.hpp"
#include "CoreDomain/Briefs/BriefFixtures.hpp"
#include "CoreJS/MutexLock.hpp"

namespace {

using namespace orvane;
namespace briefs = orvane::test::briefs;

void BM_BriefJobsListOverTheWireVsStoreRead(benchmark::State& state) {
    bench::BriefJobsCore library;
    JSValue::Array jobs;
    for (unsigned n = 1; n <= 5000; ++n) {
        JSValue job = briefs::job(n, "completed", library.store->folder().libraryId());
        jobs.push_back(briefs::with(job, {{"resultId", *job["attemptId"]}, {"updatedAt", JSValue(briefs::at(1500))}}));
    }
    library.writeJobs(std::move(jobs));
    library.start();
    const std::string listParams = library.params(R"(,"request":{})");
    const std::string first = library.call("briefJobs.list", listParams);
    if (!bench::holds(state, first.find(briefs::uuid(5000)) != std::string::npos,
                      [&] { return "the list did not answer with the jobs: " + first.substr(0, 200); }))
        return;

    double own = 0, baseline = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        const std::string reply = library.call("briefJobs.list", listParams);
        own += bench::seconds(begin);
        bytes = reply.size();
        begin = std::chrono::steady_clock::now();
        {
            MutexLock guard(library.store->folder().lock);
            benchmark::DoNotOptimize(library.store->read());
        }
        baseline += bench::seconds(begin);
    }
    state.counters["ratio"] = own / baseline;
    state.counters["reply_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_BriefJobsListOverTheWireVsStoreRead)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
