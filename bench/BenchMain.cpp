#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string_view>

#include "orvane-core/CoreHeap.hpp"

// Benchmarks run with the allocator settings of the core process;
// ORVANE_BENCH_GLIBC_HEAP=1 keeps glibc's defaults, to show what they change.
int main(int argc, char** argv) {
    const char* glibcHeap = std::getenv("ORVANE_BENCH_GLIBC_HEAP");
    if (glibcHeap == nullptr || std::string_view(glibcHeap) != "1") orvane::CoreHeap::configure();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
