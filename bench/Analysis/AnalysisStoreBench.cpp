// The chapter record store over a generated valid record of nearly 8 MiB:
// completed attempts of 256 chunks with 1,024 chapters each.
// - "vsParse": `get` against reading the same file and parsing it as JSValue.
// - "vsRewrite": an update with the unchanged record against parsing,
//   printing indented and writing (and syncing) the same bytes.
// Each iteration times the operation and its baseline right after it; the
// counters are ratios of the two sums.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchFiles.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisStore.hpp"
#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "BenchTimers.hpp"
#include "support/TempFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using ChapterStore = MeetingAnalysisStore<MeetingChaptersRecords>;

// Compares two operations of a chapter store with plain file and JSON work on the same large
// record. The record is generated and saved once in a temporary library, which both benchmarks
// then share, each with a store of its own over that folder. Each iteration times the store call
// by wall clock and by thread CPU time, then pauses the library's timer while the baseline runs.
// The printed time therefore covers the store call, and the counters hold the ratios.
constexpr int kChunks = 256;
constexpr int kChaptersPerAttempt = 1024;
// 8 × 1,048,576 bytes. The number of attempts is chosen so that the saved text stays below this.
constexpr std::size_t kLimit = 8'388'608;
const std::string kMeetingId = "00000000-0000-4000-8000-000000000001";
// Round brackets matter here: they give 64 letters, the length of a SHA-256 digest in hex, while
// braces would give a string of two characters.
const std::string kSha(64, 'a');

// The number is padded to 12 digits, so each id has 36 characters and fits the buffer with its end
// mark. 1 gives the same text as `kMeetingId`.
std::string benchUUID(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
    return buffer;
}

using bench::readText;

// Passages start one second apart and last 900 ms, so they are in time order and do not overlap.
// The text range 0 to 48 is the exact length of the phrase; a different phrase needs a different
// end.
JSValue passage(int index) {
    const double start = index * 1000.0;
    // The chunk number is index × 256 / 2048 in whole numbers, so eight passages in a row share a
    // chunk: 0 to 7 give c0, 8 gives c1 and 2047 gives c255. The multiplication has to come first,
    // as 256 / 2048 alone would be 0.
    return JSValue(JSObject{{"chunkId", JSValue("c" + std::to_string(index * kChunks / (2 * kChaptersPerAttempt)))},
                            {"reference", JSValue("s" + std::to_string(index))},
                            {"transcriptSha256", JSValue(kSha)},
                            {"source", JSValue(index % 2 ? "system-audio" : "microphone")},
                            {"segmentId", JSValue("segment-" + std::to_string(index))},
                            {"startMs", JSValue(start)},
                            {"endMs", JSValue(start + 900)},
                            {"textStart", JSValue(0)},
                            {"textEnd", JSValue(48)},
                            {"text", JSValue("We agreed to move the launch review to Thursday.")}});
}

// One completed attempt: 1,024 chapters of two passages over 256 chunks.
JSValue completedAttempt(int number) {
    JSValue::Array chapters;
    for (int c = 0; c < kChaptersPerAttempt; ++c) {
        // Chapter c takes passages 2c and 2c + 1; chapter 3 has s6 and s7. Eight passages per
        // chunk is an even number, so the two passages of a chapter fall in the same chunk.
        JSValue first = passage(2 * c);
        JSValue second = passage(2 * c + 1);
        // The times are read before both passages are moved into the evidence list below. Chapter
        // 3 runs from 6,000 to 7,900 ms.
        const double start = *first["startMs"]->number();
        const double end = *second["endMs"]->number();
        // Each attempt has a block of 100,000 numbers for its chapter ids, and c stays below
        // 1,024, so the blocks do not meet: chapter 5 is 100,005 in the first attempt and 200,005
        // in the second.
        chapters.push_back(JSObject{{"id", JSValue(benchUUID(100'000 * (number + 1) + c))},
                                    {"heading", JSValue("Launch review " + std::to_string(c))},
                                    {"startMs", JSValue(start)},
                                    {"endMs", JSValue(end)},
                                    {"evidence", JSValue(JSValue::Array{std::move(first), std::move(second)})}});
    }
    JSValue::Array accepted;
    // The accepted ids c0 to c255 are the same set that the passages refer to. With equal progress
    // counts and no gaps, the attempt describes full coverage; a change to `kChunks` carries
    // through all of these.
    for (int k = 0; k < kChunks; ++k) accepted.push_back(JSValue("c" + std::to_string(k)));
    return JSValue(JSObject{
        {"id", JSValue(benchUUID(number + 1))},
        {"startedAt", JSValue("2026-03-01T12:00:00.000Z")},
        {"finishedAt", JSValue("2026-03-01T12:05:00.000Z")},
        {"status", JSValue("completed")},
        {"transcriptSha256", JSValue(kSha)},
        {"providerId", JSValue("apple-foundation-models")},
        {"processingLocation", JSValue("on-device")},
        {"analysisVersion", JSValue("meeting-chapters-v2")},
        {"inputStatus", JSValue("completed")},
        {"progress", JSValue(JSObject{{"totalChunks", JSValue(kChunks)}, {"completedChunks", JSValue(kChunks)}})},
        {"chapters", JSValue(std::move(chapters))},
        {"unsectioned", JSValue(JSValue::Array{})},
        {"coverage", JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                      {"acceptedChunkIds", JSValue(std::move(accepted))},
                                      {"gaps", JSValue(JSValue::Array{})}})}});
}

// The attempts differ in their ids alone, and ids have a fixed width, so each attempt adds nearly
// the same number of bytes. The sizing in the constructor below depends on that.
JSValue recordOf(int attempts) {
    JSValue::Array list;
    for (int a = 0; a < attempts; ++a) list.push_back(completedAttempt(a));
    return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"meetingId", JSValue(kMeetingId)},
                            {"version", JSValue(1)},
                            {"overrideVersion", JSValue(0)},
                            {"overrides", JSValue(JSValue::Array{})},
                            {"attempts", JSValue(std::move(list))}});
}

struct ChapterBenchLibrary {
    test::TempFolder folder{"orvane-analysis-bench"};
    // Built from `folder`, which therefore has to be declared before it.
    fs::path side = folder.path() / kMeetingId / MeetingChaptersRecords::filename;
    std::string text;
    int attempts = 0;

    ChapterBenchLibrary() {
        fs::create_directories(folder.path() / kMeetingId);
        // The stream is a temporary, so the manifest is flushed and closed when this statement
        // ends, before a store can read it.
        std::ofstream(folder.path() / kMeetingId / "manifest.json")
            << "{\n  \"schemaVersion\": 1,\n  \"id\": \"" << kMeetingId << "\",\n  \"status\": \"completed\"\n}\n";
        // As many attempts as stay below the limit once saved (the version grows by one digit at most).
        const std::size_t one = recordOf(1).pretty().size();
        // The division rounds down: if one attempt printed to 1,700,000 bytes, four would fit.
        // `one` also contains the fields around the list, which the full record has only once, so
        // the estimate errs towards a smaller file. The 64 spare bytes take the final newline and
        // a longer version number.
        attempts = static_cast<int>((kLimit - 64) / one);
        text = recordOf(attempts).pretty() + "\n";
        std::ofstream(side, std::ios::binary) << text;
    }
};

// The first call builds the library, ahead of the caller's timed loop, and later calls return the
// same one. Generating the record thus costs no iteration anything.
ChapterBenchLibrary& benchLibrary() {
    static ChapterBenchLibrary* made = new ChapterBenchLibrary;
    return *made;
}

// The record store and the library store get the same root and the same file system object. Both
// callers declare `files` before the store, so it is destroyed after it. The clocks return a
// constant.
std::unique_ptr<ChapterStore> makeStore(PosixCoreFileSystem& files, const std::string& root) {
    auto revisions = std::make_shared<TranscriptRevisionStore>(
        root, files, [] { return 0; }, [] { return std::string(); });
    return std::make_unique<ChapterStore>(
        root, files, std::make_shared<MeetingLibraryStore>(root, files, revisions, [] { return 0; }));
}

void describe(benchmark::State& state, const ChapterBenchLibrary& library) {
    // The size is read from disk after the loop, so it shows the file as the last operation left
    // it.
    state.counters["MiB"] = static_cast<double>(fs::file_size(library.side)) / (1 << 20);
    state.counters["attempts"] = library.attempts;
}

void BM_ChapterGetAgainstParse(benchmark::State& state) {
    ChapterBenchLibrary& library = benchLibrary();
    PosixCoreFileSystem files;
    const auto store = makeStore(files, library.folder.path().string());
    double own = 0, ownCPU = 0;
    double baseline = 0, baselineCPU = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        // The CPU reading sits inside the wall-clock span. Time spent waiting for the disk shows
        // in the wall-clock sum but not in the CPU sum, which is why there are two ratios.
        double cpu = bench::threadSeconds();
        benchmark::DoNotOptimize(store->get(kMeetingId));
        ownCPU += bench::threadSeconds() - cpu;
        own += bench::seconds(begin);
        // The pause keeps the baseline out of the library's reported time; the sums here use their
        // own clocks and are not affected by it.
        state.PauseTiming();
        begin = std::chrono::steady_clock::now();
        cpu = bench::threadSeconds();
        // The file is read anew in each iteration, so that the baseline carries the cost of
        // reading as well as of parsing.
        benchmark::DoNotOptimize(JSValue::parse(readText(library.side)));
        baselineCPU += bench::threadSeconds() - cpu;
        baseline += bench::seconds(begin);
        state.ResumeTiming();
    }
    state.counters["vsParse"] = own / baseline;
    state.counters["vsParseCPU"] = ownCPU / baselineCPU;
    describe(state, library);
}

void BM_ChapterUnchangedUpdateAgainstRewrite(benchmark::State& state) {
    ChapterBenchLibrary& library = benchLibrary();
    PosixCoreFileSystem files;
    const auto store = makeStore(files, library.folder.path().string());
    // The copy lies beside the meeting's folder, so the baseline does not touch the file that the
    // store works on.
    const fs::path copy = library.folder.path() / "copy.json";
    double own = 0, ownCPU = 0;
    double baseline = 0, baselineCPU = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        double cpu = bench::threadSeconds();
        // The lambda returns a JSValue by value, not a reference, so making that result is part of
        // the timed update.
        benchmark::DoNotOptimize(store->update(kMeetingId, [](const JSValue& current) { return current; }));
        ownCPU += bench::threadSeconds() - cpu;
        own += bench::seconds(begin);
        state.PauseTiming();
        begin = std::chrono::steady_clock::now();
        cpu = bench::threadSeconds();
        const std::string printed = JSValue::parse(readText(library.side)).pretty() + "\n";
        // Truncating first makes each iteration write the whole text into an empty file.
        const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // The result has to equal the full length, so a short write and an error (-1) both count
        // as failure. A failed open ends here too, since writing to descriptor -1 fails.
        const bool wrote = ::write(fd, printed.data(), printed.size()) == static_cast<ssize_t>(printed.size());
        ::fsync(fd);
        ::close(fd);
        // The check comes after the sync and before the sums, so the cost of syncing is counted,
        // while an iteration whose copy failed adds nothing to the baseline.
        if (!bench::holds(state, wrote, "the baseline's copy was not written")) break;
        baselineCPU += bench::threadSeconds() - cpu;
        baseline += bench::seconds(begin);
        state.ResumeTiming();
    }
    state.counters["vsRewrite"] = own / baseline;
    state.counters["vsRewriteCPU"] = ownCPU / baselineCPU;
    describe(state, library);
}

}  // namespace

// Benchmarks run in the order of registration by default, so `get` works on the record as
// generated, before the updates below.
BENCHMARK(BM_ChapterGetAgainstParse)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ChapterUnchangedUpdateAgainstRewrite)->Unit(benchmark::kMillisecond)->Iterations(20);
