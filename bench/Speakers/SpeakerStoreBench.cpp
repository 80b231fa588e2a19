// The speaker record store over a generated record of about 30 MiB: 100
// completed attempts of two sources with 128 speakers per result, 25,600
// labels, 50,000 corrections and as many intervals as fill the rest.
// - "vsParse": `get` against reading the same file and parsing it as JSValue.
// - "vsRewrite": a no-op `update` against parsing, printing indented and
//   writing (and syncing) the same bytes.
// - "deep10vs2": a small side-file write with the library root 10 folders
//   deep against the same write 2 folders deep.
// Each iteration times the operation and its baseline right after it; the
// counters are ratios of the two sums, of wall time and ("CPU") of the
// processor time of the thread.
#include <benchmark/benchmark.h>

#include "BenchFiles.hpp"
#include "BenchTimers.hpp"
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/SpeakerFixtures.hpp"
#include "support/TempFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::speaker_fixtures;

constexpr int kAttempts = 100;
constexpr int kSpeakers = 128;
constexpr int kCorrectionsPerAttempt = 500;
// 30 × 1,048,576 = 31,457,280 bytes. The speakers, labels and corrections have fixed counts; only
// the number of intervals is adjusted to reach this.
constexpr std::size_t kTargetBytes = 30u << 20;

void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

using bench::readText;

void writeManifest(const fs::path& meeting, const std::string& id) {
    fs::create_directories(meeting);
    writeText(meeting / "manifest.json",
              "{\n  \"schemaVersion\": 1,\n  \"id\": \"" + id + "\",\n  \"status\": \"completed\"\n}\n");
}

// One completed result of one track: kSpeakers speakers taking turns.
JSValue generatedResult(const std::string& id, const JSValue& ofTrack, int intervals) {
    // Starts from the fixture's result and replaces its speakers and intervals, so all other
    // members keep the values the fixture gives them.
    JSValue value = result(id, ofTrack);
    JSValue::Array speakers;
    for (int s = 0; s < kSpeakers; ++s) {
        speakers.push_back(
            JSObject{{"id", JSValue("S" + std::to_string(s))}, {"label", JSValue("Speaker " + std::to_string(s))}});
    }
    const std::string trackId = *ofTrack["id"]->string();
    JSValue::Array list;
    list.reserve(static_cast<std::size_t>(intervals));
    // Every interval is a copy of this one with five members overwritten. The members are looked
    // up by name and written through the pointer, so the template must already contain all five.
    const JSValue one = interval("i", 0, 1);
    for (int i = 0; i < intervals; ++i) {
        JSValue item = one;
        JSObject& members = *item.object();
        *members.get("id") = JSValue("i" + std::to_string(i));
        *members.get("trackId") = JSValue(trackId);
        *members.get("startMs") = JSValue(i * 200);
        *members.get("endMs") = JSValue(i * 200 + 150);
        *members.get("speakerId") = JSValue("S" + std::to_string(i % kSpeakers));
        // Interval i runs from i × 200 to i × 200 + 150 ms, which leaves 50 ms between neighbours
        // and no overlap. For example, i = 129 is 25,800 to 25,950 ms and belongs to S1.
        list.push_back(std::move(item));
    }
    value = edited(value, {"speakers"}, JSValue(std::move(speakers)));
    return edited(value, {"intervals"}, JSValue(std::move(list)));
}

// Builds the whole record in memory from the interval count alone, so two calls with different
// counts differ only in their intervals. The constructor below relies on that to measure the size
// of one.
JSValue generatedRecord(int intervalsPerResult) {
    JSValue::Array attempts;
    JSValue::Array labels;
    JSValue::Array corrections;
    // 604,800,000 ms is seven days. At 200 ms an interval, about three million of them fit in one
    // result before they would run past the end of the track.
    const JSValue mic = track("m", "microphone", 0, 604'800'000);
    const JSValue sys = track("s", "system-audio", 0, 604'800'000);
    for (int n = 0; n < kAttempts; ++n) {
        // Attempt and result ids carry the number n, so a speaker key such as that of S1 in "rm0"
        // stays distinct from the one in "rm1".
        const std::string id = speakerUUID(1000 + n);
        const std::string micResult = "rm" + std::to_string(n);
        const std::string sysResult = "rs" + std::to_string(n);
        JSValue made = attempt(
            id, "completed",
            {generatedResult(micResult, mic, intervalsPerResult), generatedResult(sysResult, sys, intervalsPerResult)},
            {mic, sys});
        // The length is set in the attempt's input and in the input of both results, so that all
        // of them agree with the length of the tracks.
        made = edited(made, {"input", "durationMs"}, JSValue(604'800'000));
        for (int r = 0; r < 2; ++r) made = edited(made, {"results", r, "input", "durationMs"}, JSValue(604'800'000));
        attempts.push_back(std::move(made));
        // Only the speakers of the microphone result get labels: 128 an attempt, 12,800 over the
        // 100 attempts.
        for (int s = 0; s < kSpeakers; ++s) {
            labels.push_back(
                label(id, speakerKey(micResult, "m", "S" + std::to_string(s)), "Person " + std::to_string(s)));
        }
        // Even numbers assign the segment to S1 and odd ones carry no speaker, so both forms of a
        // correction appear 250 times in each attempt.
        for (int c = 0; c < kCorrectionsPerAttempt; ++c) {
            corrections.push_back(correction(id, "seg-" + std::to_string(c),
                                             c % 2 ? std::optional<std::string>() : speakerKey(micResult, "m", "S1")));
        }
    }
    return record(std::move(attempts), std::move(labels), std::move(corrections), 2, 1);
}

// The library folder on disk together with the exact text of its record. Members are initialised
// in the order they are declared, and `side` is built from `folder` and `id`, so it has to stay
// below them.
struct SpeakerBenchLibrary {
    test::TempFolder folder{"orvane-speakers-bench"};
    std::string id = fixtureMeetingId;
    fs::path side = folder.path() / id / "meeting-speakers.json";
    std::string text;
    int intervals = 0;

    SpeakerBenchLibrary() {
        writeManifest(folder.path() / id, id);
        // Two small samples give the bytes of one interval; fill up to the target.
        const std::size_t small = generatedRecord(10).pretty().size();
        const std::size_t larger = generatedRecord(20).pretty().size();
        // The larger sample has 10 more intervals in each of 200 results, so the difference in
        // size is divided by 2,000 to get the bytes of one.
        const std::size_t perInterval = (larger - small) / (10 * 2 * kAttempts);
        // If the small sample left 20,000,000 bytes to fill at 200 bytes an interval, that would
        // be 100,000 intervals, or 500 more for each result and 510 in all. The subtraction is
        // unsigned, so the sample must be smaller than the target. Later intervals print longer
        // numbers than the samples do, so the final size is only close to it.
        const int perResult = 10 + static_cast<int>((kTargetBytes - small) / perInterval / (2 * kAttempts));
        text = generatedRecord(perResult).pretty() + "\n";
        intervals = perResult * 2 * kAttempts;
        writeText(side, text);
    }
};

// Both large benchmarks share this one library, so neither may change its record: one only reads,
// the other hands the same value back, and the rewrite baseline writes to a file of its own.
SpeakerBenchLibrary& benchLibrary() {
    // Made once and removed at exit with the static.
    static SpeakerBenchLibrary made;
    return made;
}

using orvane::bench::seconds;
using orvane::bench::threadSeconds;

void describe(benchmark::State& state, const SpeakerBenchLibrary& library) {
    state.counters["MiB"] = static_cast<double>(library.text.size()) / (1 << 20);
    state.counters["intervals"] = library.intervals;
}

// Times `get` and then a bare read and parse of the same file. The library is fetched before the
// loop, so generating the record is not timed.
void BM_GetAgainstParse(benchmark::State& state) {
    SpeakerBenchLibrary& library = benchLibrary();
    PosixCoreFileSystem files;
    const std::string root = library.folder.path().string();
    auto revisions = std::make_shared<TranscriptRevisionStore>(
        root, files, [] { return 0; }, [] { return std::string(); });
    MeetingSpeakersStore store(root, files,
                               std::make_shared<MeetingLibraryStore>(root, files, revisions, [] { return 0; }));
    double own = 0;
    double baseline = 0;
    double ownProcessor = 0;
    double baselineProcessor = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        // Wall time and the thread's processor time are taken over the same stretch. Waiting for
        // the disk shows in the first and not in the second, which makes the CPU ratio the
        // steadier one.
        double processor = threadSeconds();
        benchmark::DoNotOptimize(store.get(library.id));
        own += seconds(begin);
        ownProcessor += threadSeconds() - processor;
        state.PauseTiming();
        begin = std::chrono::steady_clock::now();
        processor = threadSeconds();
        // The file is read again each time, because `get` is measured with its reading included as
        // well.
        benchmark::DoNotOptimize(JSValue::parse(readText(library.side)));
        baseline += seconds(begin);
        baselineProcessor += threadSeconds() - processor;
        state.ResumeTiming();
    }
    // Own time over the baseline's: 1 would mean that `get` costs no more than reading and
    // parsing, and 1.5 half as much again.
    state.counters["vsParse"] = own / baseline;
    state.counters["vsParseCPU"] = ownProcessor / baselineProcessor;
    describe(state, library);
}

void BM_NoOpUpdateAgainstRewrite(benchmark::State& state) {
    SpeakerBenchLibrary& library = benchLibrary();
    PosixCoreFileSystem files;
    const std::string root = library.folder.path().string();
    auto revisions = std::make_shared<TranscriptRevisionStore>(
        root, files, [] { return 0; }, [] { return std::string(); });
    MeetingSpeakersStore store(root, files,
                               std::make_shared<MeetingLibraryStore>(root, files, revisions, [] { return 0; }));
    const fs::path copy = library.folder.path() / "copy.json";
    double own = 0;
    double baseline = 0;
    double ownProcessor = 0;
    double baselineProcessor = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        double processor = threadSeconds();
        benchmark::DoNotOptimize(
            store.update(library.id, std::nullopt, [](const JSValue& current) { return current; }));
        own += seconds(begin);
        ownProcessor += threadSeconds() - processor;
        state.PauseTiming();
        begin = std::chrono::steady_clock::now();
        processor = threadSeconds();
        // The same steps that made the record's text, pretty printing and a final newline, so the
        // baseline writes the bytes the file already has.
        const std::string printed = JSValue::parse(readText(library.side)).pretty() + "\n";
        // The copy has its own name and is truncated on each pass, so the shared record is left
        // alone.
        const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // This covers a failed open too, as writing to descriptor -1 returns -1. The result is
        // kept and checked only after the sync and the close.
        const bool wrote = ::write(fd, printed.data(), printed.size()) == static_cast<ssize_t>(printed.size());
        ::fsync(fd);
        ::close(fd);
        if (!bench::holds(state, wrote, "the baseline's copy was not written")) break;
        // Added after the sync, so the wall time includes getting the data to the disk, not just
        // into the page cache.
        baseline += seconds(begin);
        baselineProcessor += threadSeconds() - processor;
        state.ResumeTiming();
    }
    state.counters["vsRewrite"] = own / baseline;
    state.counters["vsRewriteCPU"] = ownProcessor / baselineProcessor;
    describe(state, library);
}

// A small record written with its library root `depth` folders below /tmp's folder.
double smallWrites(int depth, int writes) {
    test::TempFolder folder{"orvane-speakers-depth"};
    fs::path root = folder.path();
    // Starts at 2 because the temporary folder already counts as two levels: depth 2 adds nothing,
    // while depth 10 adds the eight folders d2 to d9.
    for (int d = 2; d < depth; ++d) root /= "d" + std::to_string(d);
    const std::string id = fixtureMeetingId;
    writeManifest(root / id, id);
    PosixCoreFileSystem files;
    // The file layer is used directly and not through the store, so no validation of the record
    // hides the cost of walking the path. The callback counts up to give each call a different id.
    MeetingMetadataFile<MeetingSpeakersError> file{root.string(),
                                                   files,
                                                   MeetingSpeakersStore::filename,
                                                   MeetingSpeakersStore::temporaryPrefix,
                                                   MeetingSpeakersStore::defaultMaximumBytes,
                                                   MeetingFileMessages{"changed", "manifest", "linked", "unbounded"},
                                                   [n = 0]() mutable { return "w" + std::to_string(n++); }};
    const std::string payload = record().pretty() + "\n";
    // The clock starts after the folders and the manifest exist, so only the writes are measured,
    // though deeper roots also take longer to create.
    const auto begin = std::chrono::steady_clock::now();
    for (int w = 0; w < writes; ++w) {
        const auto snapshot = file.readMeeting(id);
        // Each round takes a new snapshot of the meeting and passes on what the side file holds
        // now. On the first round there is no such file yet, hence the optional read.
        file.writeAtomic(snapshot, payload, file.readOptional(file.path(snapshot)));
    }
    return seconds(begin);
}

void BM_SideFileWriteDepth(benchmark::State& state) {
    double deep = 0;
    double shallow = 0;
    // Both depths run in every iteration with 50 writes each, so a slow spell of the disk is
    // likely to touch both sums. The framework's time also includes making and removing the
    // folders; the counter does not.
    for (auto _ : state) {
        // The temporary folder is itself two levels down: /tmp/<folder>.
        shallow += smallWrites(2, 50);
        deep += smallWrites(10, 50);
    }
    // About 1 means that depth costs nothing; 1.2 means a write ten folders down takes a fifth
    // longer.
    state.counters["deep10vs2"] = deep / shallow;
}

// The iteration counts are fixed, so the framework does not repeat these slow runs to find a count
// of its own.
BENCHMARK(BM_GetAgainstParse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_NoOpUpdateAgainstRewrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SideFileWriteDepth)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
