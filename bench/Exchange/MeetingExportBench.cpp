// MeetingExportText::format of the snapshot document of a generated
// three-hour meeting (5,000 segments of two measured speaker parts each, 40
// chapters and a conversation row per segment), in plain text and Markdown.
// Each iteration times the rendering and, right after it, the baseline on the
// same document: its compact JSON text, which the build prints anyway for the
// fingerprint. "vsBaseline" is the ratio of the two sums.
//
// BM_BuildPeakMemory builds, once, the export of a meeting whose text is near
// the 32 MiB limit with the lookups answering from memory, and reports how far
// the process's peak resident size grew over the meeting value itself.
// BM_Build times the whole build of the three-hour meeting, lookups from memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <string>

#include "BenchTimers.hpp"
#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/Exchange/MeetingExportText.hpp"

namespace {

using orvane::JSObject;
using orvane::JSValue;

// Feeds generated meetings to the exporter and its text renderer and reports time, output size and
// memory growth through counters. The four text benchmarks hand a finished document to a shared
// timing loop, which takes both of its intervals from one set of clock readings. The two build
// benchmarks start earlier, from a saved meeting served by in-memory lookups, and send the same
// fixed request, whose meeting id and hash match that meeting. The peak memory benchmark depends
// on running before the others, because the process peak it reads never goes down.
constexpr int kSegments = 5'000;
constexpr int kChapters = 40;

JSValue range(int start, int end) { return JSValue::obj({{"start", start}, {"end", end}}); }

JSValue meetingDocument() {
    JSValue::Array segments;
    JSValue::Array chapters;
    JSValue::Array rows;
    for (int i = 0; i < kSegments; ++i) {
        const std::string id = "seg-" + std::to_string(i);
        // The underscore, asterisks and angle brackets have meaning in Markdown, so the passage is
        // more than plain words to a Markdown renderer.
        const std::string first = "We should ship the_release *after* review <" + std::to_string(i) + ">";
        const std::string text = first + " and then tell everyone about it.";
        // Ranges count bytes, which equal characters here because the text is pure ASCII. For i =
        // 0 the first part is 45 long and the whole text 78, giving the ranges 0 to 45 and 45 to
        // 78 with no gap or overlap.
        const int split = static_cast<int>(first.size());
        const int length = static_cast<int>(text.size());
        // A step of 2,160 ms over 5,000 segments spans 10,800,000 ms, which is the three hours.
        // Each segment lasts 2,000 ms, so 160 ms of silence follow it.
        const double startMs = i * 2'160.0;
        const double middleMs = startMs + 1'000;
        const double endMs = startMs + 2'000;
        segments.push_back(
            JSValue::obj({{"id", id},
                          {"source", i % 3 ? "microphone" : "system-audio"},
                          {"text", text},
                          {"startMs", startMs},
                          {"endMs", endMs},
                          {"isFinal", true},
                          {"speakerParts", JSValue::Array{JSValue::obj({{"textRange", range(0, split)},
                                                                        {"startMs", startMs},
                                                                        {"endMs", middleMs},
                                                                        {"speaker", "Priya"}}),
                                                          JSValue::obj({{"textRange", range(split, length)},
                                                                        {"startMs", middleMs},
                                                                        {"endMs", endMs},
                                                                        {"speaker", "Speaker 2"},
                                                                        {"provisional", true}})}}}));
        // 5,000 / 40 gives a chapter at every 125th segment, from 0 to 4,875. The division must
        // come out even to yield exactly kChapters: 30 chapters would give a step of 166 and 31
        // headings. More chapters than segments would make the divisor zero.
        if (i % (kSegments / kChapters) == 0) {
            // The source repeats the segment's own expression so that source and id name the same
            // segment. Starting at the split puts the heading inside the passage, where the second
            // speaker part begins, not at its edge.
            chapters.push_back(JSValue::obj({{"heading", "Chapter " + std::to_string(i)},
                                             {"source", i % 3 ? "microphone" : "system-audio"},
                                             {"segmentId", id},
                                             {"textStart", split}}));
        }
        // Each row covers its segment's whole text under one speaker, while the segment itself is
        // split between two.
        rows.push_back(
            JSValue::obj({{"id", "row-" + std::to_string(i)},
                          {"role", "contribution"},
                          {"speaker", "Priya"},
                          {"parts", JSValue::Array{JSValue::obj({{"source", i % 3 ? "microphone" : "system-audio"},
                                                                 {"segmentId", id},
                                                                 {"textRange", range(0, length)},
                                                                 {"startMs", startMs},
                                                                 {"endMs", endMs},
                                                                 {"status", "known"},
                                                                 {"speaker", "Priya"}})}}}));
    }
    JSValue::Array warnings{"Microphone and app audio identify capture sources, not people."};
    return JSValue::obj({{"title", "Quarterly planning"},
                         {"meetingId", "00000000-0000-4000-8000-000000000001"},
                         {"startedAt", "2024-05-01T10:00:00.000Z"},
                         {"transcriptSha256", std::string(64, 'd')},
                         {"transcriptStatus", "completed"},
                         {"warnings", std::move(warnings)},
                         {"content", JSValue::obj({{"kind", "transcript"},
                                                   {"segments", std::move(segments)},
                                                   {"chapters", std::move(chapters)},
                                                   {"conversation", JSValue::obj({{"rows", std::move(rows)}})}})}});
}

// Segments only: the segment renderer with speaker parts and chapters.
JSValue withoutConversation(JSValue document) {
    // Needs an object with an object under "content", as meetingDocument builds it, since both
    // lookups are dereferenced directly.
    document.object()->get("content")->object()->set("conversation", std::nullopt);
    return document;
}

// The middle clock reading ends the rendering interval and starts the baseline one, so nothing
// falls between them. The sums start at zero on each call, so the counters describe one benchmark
// run only.
void run(benchmark::State& state, const JSValue& document, const char* format) {
    double rendering = 0;
    double baseline = 0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const double a = orvane::bench::threadSeconds();
        std::string text = orvane::MeetingExportText::format(document, format);
        const double b = orvane::bench::threadSeconds();
        std::string json = document.compact();
        const double c = orvane::bench::threadSeconds();
        // Both strings stay alive until the iteration ends, so freeing them counts towards neither
        // interval.
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(json);
        rendering += b - a;
        baseline += c - b;
        bytes = text.size();
        // Reports the rendering alone as the iteration's time. This takes effect through
        // UseManualTime at registration; without it the reported time would include the baseline.
        state.SetIterationTime(b - a);
    }
    // With 30 ms of rendering against 20 ms of baseline this reads 1.5; lower is better.
    state.counters["vsBaseline"] = rendering / baseline;
    state.counters["textBytes"] = static_cast<double>(bytes);
}

void BM_SegmentsText(benchmark::State& state) {
    // The library may call this function several times while it settles on an iteration count; the
    // static builds the document only once.
    static const JSValue document = withoutConversation(meetingDocument());
    run(state, document, "text");
}
void BM_SegmentsMarkdown(benchmark::State& state) {
    static const JSValue document = withoutConversation(meetingDocument());
    run(state, document, "markdown");
}
void BM_ConversationText(benchmark::State& state) {
    static const JSValue document = meetingDocument();
    run(state, document, "text");
}
void BM_ConversationMarkdown(benchmark::State& state) {
    static const JSValue document = meetingDocument();
    run(state, document, "markdown");
}

// A saved meeting of `segments` passages of `textBytes` each, no analysis records.
JSValue meetingDetail(int segments, std::size_t textBytes) {
    JSValue::Array saved;
    for (int i = 0; i < segments; ++i) {
        saved.push_back(JSValue::obj({{"id", "seg-" + std::to_string(i)},
                                      {"source", i % 3 ? "microphone" : "system-audio"},
                                      {"text", std::string(textBytes, 'a')},
                                      {"startMs", i * 2'160.0},
                                      {"endMs", i * 2'160.0 + 2'000},
                                      {"isFinal", true}}));
    }
    return JSValue::obj({{"id", "00000000-0000-4000-8000-000000000001"},
                         {"title", "Quarterly planning"},
                         {"startedAt", "2024-05-01T10:00:00.000Z"},
                         {"recordingStatus", "ready"},
                         {"transcriptSha256", std::string(64, 'd')},
                         {"transcript", JSValue::obj({{"status", "completed"}, {"segments", std::move(saved)}})}});
}

// The detail lookup holds a reference, so the meeting passed in must outlive the exporter. The
// other lookups answer as for a meeting without analysis: a null summary and empty attempt lists.
orvane::MeetingExport fromMemory(const JSValue& detail) {
    orvane::MeetingExport exporter;
    exporter.detail = [&detail](const JSValue&) { return detail; };
    exporter.summary = [](const std::string&, const std::string&) { return JSValue(nullptr); };
    exporter.speakers = [](const std::string&) { return JSValue::obj({{"attempts", JSValue::Array{}}}); };
    exporter.chapters = [](const std::string&) { return JSValue::obj({{"attempts", JSValue::Array{}}}); };
    return exporter;
}

// The id and the hash of 64 "d" characters must stay equal to those in meetingDetail. The hash is
// a fixed value there too, not computed from the passages.
const JSObject& transcriptRequest() {
    static const JSObject request{{"meetingId", JSValue("00000000-0000-4000-8000-000000000001")},
                                  {"transcriptSha256", JSValue(std::string(64, 'd'))},
                                  {"format", JSValue("markdown")},
                                  {"content", JSValue("transcript")}};
    return request;
}

// Linux gives ru_maxrss in kilobytes, so 204,800 becomes 200 MiB.
double peakMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_BuildPeakMemory(benchmark::State& state) {
    // 5,000 passages of 6,600 bytes: a text just under 32 MiB.
    const JSValue detail = meetingDetail(5'000, 6'600);
    // Read after the meeting is built, so its own memory is already in the starting value. Growth
    // shows only above the highest peak so far.
    const double before = peakMiB();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const orvane::MeetingExportSnapshot snapshot = fromMemory(detail).build(transcriptRequest());
        bytes = snapshot.text.size();
    }
    state.counters["textMiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    // The snapshot is already freed here, but the peak still includes it.
    state.counters["peakGrowthMiB"] = peakMiB() - before;
}

void BM_Build(benchmark::State& state) {
    // 300,000 bytes of passages in all. Creating the exporter is part of the timed loop below.
    static const JSValue detail = meetingDetail(5'000, 60);
    for (auto _ : state) benchmark::DoNotOptimize(fromMemory(detail).build(transcriptRequest()));
}

// Registered first because benchmarks run in registration order by default: an earlier, larger
// peak would hide this one's growth. One iteration is enough, as a repeat could only raise the
// same peak.
BENCHMARK(BM_BuildPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Build)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentsText)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SegmentsMarkdown)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationText)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConversationMarkdown)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
