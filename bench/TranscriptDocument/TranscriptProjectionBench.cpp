// The projection of the generated meeting of ProjectionMeeting.hpp into its
// transcript document. Each iteration times, one after the other, the schema
// parse plus reference checks of the projected document alone (the baseline)
// and `project` of the meeting, which ends with the same parse and checks.
// - "checkMs": schema parse and checks; "projectMs": the whole projection.
// - "ratio": projection over the parse and checks. Times are the thread's
//   processor time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "BenchTimers.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferences.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentSchema.hpp"
#include "ProjectionMeeting.hpp"

namespace {

using namespace orvane;
using projection_meeting::meeting;

JSValue projected() {
    return TranscriptDocumentBuilder::project(meeting().detail, meeting().enrichment, {}, "2026-03-02T09:00:00.000Z");
}

void BM_ProjectAgainstCheck(benchmark::State& state) {
    const JSValue document = projected();
    // A generator that stopped attributing or measuring would make the figures meaningless.
    if (document["speakers"]->isNull() || document["chapters"]->isNull() || document["topics"]->isNull() ||
        *(*document["reading"])["groupingVersion"]->string() != "measured-spans-v3") {
        std::cerr << "the generated meeting lost an annotation\n";
        std::abort();
    }
    double checkSeconds = 0;
    double projectSeconds = 0;
    for (auto _ : state) {
        double begin = bench::threadSeconds();
        const JSValue parsed = TranscriptDocumentSchema::document()->parse(document);
        TranscriptDocumentReferences::check(parsed);
        checkSeconds += bench::threadSeconds() - begin;
        benchmark::DoNotOptimize(parsed);

        begin = bench::threadSeconds();
        const JSValue made = projected();
        projectSeconds += bench::threadSeconds() - begin;
        benchmark::DoNotOptimize(made);
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["checkMs"] = checkSeconds * 1'000 / iterations;
    state.counters["projectMs"] = projectSeconds * 1'000 / iterations;
    state.counters["ratio"] = projectSeconds / checkSeconds;
    state.counters["blocks"] = static_cast<double>((*document["reading"])["blocks"]->array()->size());
}

}  // namespace

BENCHMARK(BM_ProjectAgainstCheck)->Unit(benchmark::kMillisecond)->Iterations(5);
