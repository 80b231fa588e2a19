// The saved summary check over a generated record of about 16 MiB (50,000
// sources, 64 extraction chunks merged two by two: 127 steps) against parsing
// the same file text, and the checkpoint transition of that record to itself
// with one more pending step.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"

namespace orvane {
namespace summaryrecordsbench {

namespace Records = MeetingSummaryRecords;

const std::string meetingId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string summaryId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr int sourceCount = 50000;
constexpr int chunks = 64;
constexpr int perChunk = (sourceCount + chunks - 1) / chunks;

JSValue facts(const std::vector<int>& sources) {
    JSValue::Array list;
    for (int n : sources) {
        list.push_back(JSValue::obj({{"text", "The team agreed on item " + std::to_string(n) + "."},
                                     {"references", JSValue(JSValue::Array{JSValue("S" + std::to_string(n))})}}));
    }
    return JSValue::obj({{"schemaVersion", 1}, {"summary", JSValue(std::move(list))}, {"decisions", JSValue(JSValue::Array{})},
                         {"actionItems", JSValue(JSValue::Array{})}, {"openQuestions", JSValue(JSValue::Array{})}});
}

struct Node {
    std::string id;
    std::vector<int> cites;
};

JSValue step(const std::string& id, const char* kind, JSValue::Array inputIds, JSValue::Array references,
             const std::vector<int>& cites, std::size_t promptBytes) {
    return JSValue::obj({{"id", id}, {"kind", kind}, {"inputIds", JSValue(std::move(inputIds))}, {"status", "completed"},
                         {"startedAt", "2026-01-05T10:00:00.000Z"}, {"finishedAt", "2026-01-05T10:01:00.000Z"},
                         {"warnings", JSValue(JSValue::Array{})},
                         {"input", JSValue::obj({{"system", "Extract the meeting facts."}, {"prompt", std::string(promptBytes, 'p')}})},
                         {"sourceReferences", JSValue(std::move(references))}, {"extraction", facts(cites)},
                         {"finishReason", "stop"}});
}

JSValue generatedRecord() {
    JSValue::Array sources;
    JSValue::Array snapshots;
    const std::string passage(16, 'w');
    for (int n = 1; n <= sourceCount; ++n) {
        JSValue source = JSValue::obj({{"id", "S" + std::to_string(n)}, {"segmentId", "seg-" + std::to_string(n)},
                                       {"source", n % 2 ? "microphone" : "system-audio"}, {"startMs", n * 1000.0},
                                       {"endMs", n * 1000.0 + 900}, {"text", passage}});
        snapshots.push_back(Records::sourceSnapshot(source));
        sources.push_back(std::move(source));
    }
    JSValue::Array steps;
    std::vector<Node> level;
    for (int c = 0; c < chunks; ++c) {
        const int first = c * perChunk + 1;
        const int last = std::min(sourceCount, first + perChunk - 1);
        JSValue::Array references(snapshots.begin() + first - 1, snapshots.begin() + last);
        std::vector<int> cites;
        for (int k = 0; k < 8; ++k) cites.push_back(first + k * 90);
        const std::string id = "chunk-" + std::to_string(c + 1);
        steps.push_back(step(id, "extract", {}, std::move(references), cites, 20000));
        level.push_back({id, cites});
    }
    int synthesis = 0;
    while (level.size() > 1) {
        std::vector<Node> next;
        for (std::size_t i = 0; i < level.size(); i += 2) {
            std::vector<int> cited = level[i].cites;
            cited.insert(cited.end(), level[i + 1].cites.begin(), level[i + 1].cites.end());
            JSValue::Array references;
            for (int n : cited) references.push_back(snapshots[static_cast<std::size_t>(n - 1)]);
            const std::string id = "synthesis-" + std::to_string(++synthesis);
            const std::vector<int> kept(cited.begin(), cited.begin() + 8);
            steps.push_back(step(id, "synthesize", {JSValue(level[i].id), JSValue(level[i + 1].id)}, std::move(references),
                                 kept, 2000));
            next.push_back({id, kept});
        }
        level = std::move(next);
    }
    return JSValue::obj(
        {{"schemaVersion", 1}, {"id", summaryId}, {"meetingId", meetingId}, {"meetingTitle", "Quarterly planning"},
         {"createdAt", "2026-01-05T10:00:00.000Z"}, {"updatedAt", "2026-01-05T11:00:00.000Z"}, {"status", "completed"},
         {"providerId", "local-openai-compatible"}, {"locality", "local-endpoint"}, {"billing", "user-managed"},
         {"endpoint", "http://127.0.0.1:8000/v1"}, {"model", "qwen3-32b"}, {"contextWindowTokens", 262144},
         {"maxOutputTokens", 16384}, {"transcriptSha256", std::string(64, 'a')}, {"transcriptStatus", "completed"},
         {"templateId", "meeting-brief"}, {"templateVersion", 2},
         {"pipeline", JSValue::obj({{"schemaVersion", 2}, {"phase", "completed"}, {"totalChunks", chunks},
                                    {"completedChunks", chunks}, {"completedSynthesisSteps", synthesis}, {"reusedSteps", 0}})},
         {"steps", JSValue(std::move(steps))}, {"text", "The brief."}, {"warnings", JSValue(JSValue::Array{})},
         {"sources", JSValue(std::move(sources))},
         {"input", JSValue::obj({{"system", "Extract the meeting facts."}, {"prompt", "The transcript."}})},
         {"extraction", facts(level.front().cites)}, {"finishReason", "stop"}});
}

struct Fixture {
    std::string file;     // the indented print written to disk
    JSValue record;       // as read back from that text
    JSValue saved;        // pending, one step short
    JSValue next;         // the same with one more pending step
};

const Fixture& fixture() {
    static const Fixture value = [] {
        Fixture f;
        f.file = generatedRecord().pretty() + "\n";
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
