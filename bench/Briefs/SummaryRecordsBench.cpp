// The saved summary check over a generated record of about 16 MiB (50,000
// sources, 64 extraction chunks merged two by two: 127 steps) against parsing
// the same file text, and the checkpoint transition of that record to itself
// with one more pending step.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "SummaryRecordGenerator.hpp"

namespace orvane {
namespace summaryrecordsbench {

using namespace summarybench;

struct Fixture {
    std::string file;  // the indented print written to disk
    JSValue record;    // as read back from that text
    JSValue saved;     // pending, one step short
    JSValue next;      // the same with one more pending step
};

const Fixture& fixture() {
    static const Fixture value = [] {
        Fixture f;
        f.file = generatedRecord(49984, 16).pretty() + "\n";
        f.record = JSValue::parse(f.file);
        JSValue saved = Records::parseSummary(f.record, meetingId, summaryId);
        saved.object()->set("status", JSValue("pending"));
        JSValue next = saved;
        saved.object()->get("steps")->array()->pop_back();
        JSValue& last = next.object()->get("steps")->array()->back();
        last.object()->set("status", JSValue("pending"));
        for (const char* key : {"finishedAt", "extraction", "finishReason"}) last.object()->set(key, std::nullopt);
        f.saved = std::move(saved);
        f.next = std::move(next);
        return f;
    }();
    return value;
}

void BM_ParseFileText(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(JSValue::parse(f.file));
    state.counters["MiB"] = static_cast<double>(f.file.size()) / (1 << 20);
}
BENCHMARK(BM_ParseFileText)->Unit(benchmark::kMillisecond);

void BM_ParseSummary(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) benchmark::DoNotOptimize(Records::parseSummary(f.record, meetingId, summaryId));
}
BENCHMARK(BM_ParseSummary)->Unit(benchmark::kMillisecond);

void BM_CheckpointTransition(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) Records::validateCheckpointTransition(f.saved, f.next);
}
BENCHMARK(BM_CheckpointTransition)->Unit(benchmark::kMillisecond);

}  // namespace summaryrecordsbench
}  // namespace orvane
