// Analysis attempts:
// - "topics" and "chapters": one attempt of 256 chunks through the service
//   (chapters in version 2), the companion double answering at once, against
//   the same 256 companion calls through the provider alone. The ratio is the
//   cost of the checks, the assembly and one whole-record rewrite per chunk.
// - "chaptersGet": the view of a ten-hour meeting with a completed chapter
//   attempt (re-planning and the coverage check included) against the
//   store's `get` and one library read of the same meeting.
// Each iteration times the operation and its baseline right after it; the
// counters are ratios of the two sums.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchTimers.hpp"
#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"
#include "CoreDomain/Analysis/MeetingChapterPlanner.hpp"
#include "CoreDomain/AnalysisServices/MeetingChaptersService.hpp"
#include "CoreDomain/AnalysisServices/MeetingTopicsService.hpp"
#include "CoreDomain/Analysis/NativeMeetingChaptersProvider.hpp"
#include "CoreDomain/Analysis/NativeMeetingTopicsProvider.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace analysis_services_bench {

namespace fs = std::filesystem;
using namespace orvane;
// Measures a whole analysis attempt, and later the reading of its result, against the plain calls
// underneath. `BenchLibrary` puts one meeting on disk and ties library, store, provider, clock and
// id maker into a service context. An attempt benchmark writes a transcript, has the service plan
// it, runs and checks an attempt, then sends the planned requests straight to the same provider.
// The reading benchmark completes one attempt first and times only what follows. Ids are numbers
// printed at a fixed width: 1 is the meeting, attempts start at 500 and generated ids at 1000.
std::string uuid(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
    return buffer;
}

// Old content is replaced. The stream is a temporary that closes at the end of the statement, so
// the bytes can be read as soon as the function returns.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

const std::string kMeetingId = uuid(1);

// A library with one meeting and the three companion doubles, and the
// context of a service over both.
struct BenchLibrary {
    // Members are built in the order they are declared, and later ones use earlier ones: `root`
    // needs `folder`, `revisions` needs `root` and `files`, and `library` needs `revisions`. Keep
    // that order.
    test::TempFolder folder{"orvane-analysis-services-bench"};
    test::TempFolder fixture{"orvane-analysis-services-fixture"};
    std::string root = folder.path().string();
    PosixCoreFileSystem files;
    // One counter feeds the id makers of the revision store, the library store and the service
    // context, so their ids differ from each other. Being atomic, it also gives distinct numbers
    // to callers on different threads.
    std::atomic<int> nextId{1000};
    // The clock is a constant, so times taken from it are the same in each run. The id maker
    // captures `this`, which ties it to this very object; the atomic member already rules out
    // copying or moving the struct.
    std::shared_ptr<TranscriptRevisionStore> revisions = std::make_shared<TranscriptRevisionStore>(
        root, files, [] { return 1'772'370'000'000; }, [this] { return uuid(nextId++); });
    std::shared_ptr<MeetingLibraryStore> library = std::make_shared<MeetingLibraryStore>(
        root, files, revisions, [] { return 1'772'370'000'000; }, [this] { return uuid(nextId++); });
    AnalysisEnvironment environment;

    BenchLibrary() {
        // The same built program is copied under both feature names, and each copy is made
        // executable for its owner.
        for (const char* feature : {"topics", "chapters"}) {
            const fs::path path = fixture.path() / ("orvane-meeting-" + std::string(feature));
            fs::copy_file(test::builtPath(ORVANE_ANALYSIS_DOUBLE), path);
            fs::permissions(path, fs::perms::owner_all);
        }
        environment.topicsExecutable = (fixture.path() / "orvane-meeting-topics").string();
        environment.chaptersExecutable = (fixture.path() / "orvane-meeting-chapters").string();
        environment.platform = AnalysisPlatform::standIn;
        environment.runner = std::make_shared<PosixProcessRunner>();
        environment.processEnvironment = {{"PATH", "/usr/bin:/bin"}};
        environment.fileSystem = std::make_shared<PosixCoreFileSystem>();
        // The folder has to exist before the manifest is written, because an output stream does
        // not create directories and would fail without throwing.
        fs::create_directories(folder.path() / kMeetingId);
        writeFile(folder.path() / kMeetingId / "manifest.json",
                  JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                   {"id", JSValue(kMeetingId)},
                                   {"title", JSValue("Weekly sync")},
                                   {"titleOrigin", JSValue("placeholder")},
                                   {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                                   {"endedAt", JSValue("2026-03-01T20:00:00.000Z")},
                                   {"status", JSValue("completed")},
                                   {"captureMode", JSValue("all-system")}})
                          .pretty() +
                      "\n");
    }

    // Besides replacing the transcript, this deletes the saved topic and chapter records, so that
    // no attempt made from an earlier transcript is left beside the new one. Removing a file that
    // does not exist is no error, so the first call works as well.
    void writeTranscript(const JSValue& transcript) {
        writeFile(folder.path() / kMeetingId / "transcript.json", transcript.compact());
        for (const char* side : {"meeting-topics.json", "meeting-chapters.json"})
            fs::remove(folder.path() / kMeetingId / side);
    }
    // Reads the transcript back through the library, so that planning starts from what the library
    // returns and not from the value that was written.
    JSValue transcript() const { return *library->read(kMeetingId, "original", std::nullopt).detail.get("transcript"); }

    // The three types of `Records`, store and service have to belong together; the provider comes
    // from the caller. The lambdas capture `this`, so the library must outlive a service built on
    // this context. Both callers declare it first, which destroys it last.
    template <typename Records>
    AnalysisServiceContext<Records> context(std::shared_ptr<const MeetingAnalysisProvider> provider) {
        AnalysisServiceContext<Records> made;
        made.store = std::make_shared<MeetingAnalysisStore<Records>>(root, files, library);
        // Without a revision id the original transcript is read; with one, that revision is.
        made.source = [this](const std::string& id, const std::optional<std::string>& revision) {
            return library->read(id, revision ? "revision" : "original", revision).detail;
        };
        made.provider = std::move(provider);
        made.nowMs = [] { return 1'772'370'000'000; };
        made.makeID = [this] { return uuid(nextId++); };
        return made;
    }
};

// Segments of the phrase repeated up to `bytes` letters, a new one every 3.6 seconds.
JSValue transcriptOf(
    int count, std::size_t bytes,
    const std::string& phrase = "We agreed to move the launch review to Thursday after the design sync. ") {
    JSValue::Array segments;
    for (int index = 0; index < count; ++index) {
        // The text starts with one phrase and grows only while another whole phrase fits, so it is
        // not cut inside a word. The default phrase has 71 characters: for 2,600 bytes it is
        // repeated 36 times, giving 2,556, as a 37th would reach 2,627. With `bytes` 0 the loop
        // adds nothing and the phrase appears once.
        std::string text = phrase;
        while (text.size() + phrase.size() <= bytes) text += phrase;
        // Start times are in milliseconds. With 10,000 segments the last one starts at 35,996,400
        // and ends at 35,999,800, just inside ten hours.
        const double start = index * 3600.0;
        segments.emplace_back(JSObject{{"id", JSValue("segment-" + std::to_string(index))},
                                       {"source", JSValue(index % 2 ? "system-audio" : "microphone")},
                                       {"startMs", JSValue(start)},
                                       {"endMs", JSValue(start + 3400)},
                                       {"text", JSValue(text)},
                                       {"isFinal", JSValue(true)}});
    }
    return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"sessionId", JSValue(kMeetingId)},
                            {"providerId", JSValue("apple-speech")},
                            {"locale", JSValue("en-US")},
                            {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                            {"status", JSValue("completed")},
                            {"segments", JSValue(std::move(segments))}});
}

// The largest transcript of such segments that plans into at most 256 chunks.
template <typename Plan>
JSValue transcriptOf256Chunks(std::size_t bytes, Plan&& plan) {
    // A count can be too large in two ways: the plan has more than 256 chunks, or the planner
    // refuses with a `PlanError`. Both give false; other exceptions pass through to the caller.
    const auto fits = [&](int count) {
        try {
            return plan(transcriptOf(count, bytes))["chunks"]->array()->size() <= 256;
        } catch (const MeetingChapterPlanner::PlanError&) {
            return false;  // more than 256 requests
        }
    };
    // The search goes down one segment at a time, so the first count that fits is the largest one
    // up to 400; higher counts are not tried. Each step generates and plans a whole transcript,
    // which is slow but happens before any clock runs.
    int count = 400;
    while (!fits(count)) --count;
    // The test above keeps none of its transcripts, so the chosen one is generated again.
    return transcriptOf(count, bytes);
}

// The three types must belong to the same feature, since the provider feeds the service and the
// records type shapes its store. The options go both to the plan and to each start, which keeps
// the baseline's chunks in step with those of the attempt.
template <typename Service, typename Records, typename Provider>
void attemptAgainstProviderCalls(benchmark::State& state, const JSValue& transcript, AnalysisStartOptions options) {
    BenchLibrary bench;
    // The transcript has to be on disk before the plan below, which reads it through the library.
    bench.writeTranscript(transcript);
    // The service and the baseline share this one provider, so both use the same executable and
    // environment.
    const auto provider = std::make_shared<Provider>(bench.environment);
    auto service = std::make_shared<Service>(bench.template context<Records>(provider));
    const JSValue plan = service->plan(bench.transcript(), options);
    // This refers into `plan`, which has to stay alive for as long as the chunks are used.
    const JSValue::Array& chunks = *plan["chunks"]->array();
    double own = 0;
    double baseline = 0;
    int attempt = 0;
    for (auto _ : state) {
        // Each iteration needs an attempt id of its own: 500, 501, 502.
        const std::string id = uuid(500 + attempt++);
        auto start = std::chrono::steady_clock::now();
        service->start(JSValue(JSObject{{"meetingId", JSValue(kMeetingId)}}), id, options);
        // `wait` returns the record from which the attempt's final status is read, so the time
        // runs from the start to the end of the attempt and not just to its launch.
        const JSValue ended = service->wait(kMeetingId, id);
        own += bench::seconds(start);
        // The attempt just run is the last in the list. One that failed early would look cheap and
        // spoil the ratio, so the benchmark stops here and sets no counters.
        if (!bench::holds(state, *ended["attempts"]->array()->back()["status"] == JSValue("completed"),
                          "the attempt did not complete"))
            return;
        start = std::chrono::steady_clock::now();
        // The requests go out one after another, each with a new run under the same meeting and
        // attempt id.
        for (const JSValue& chunk : chunks) {
            AnalysisRun run(kMeetingId, id);
            benchmark::DoNotOptimize(provider->analyze(*chunk["request"], run));
        }
        baseline += bench::seconds(start);
    }
    state.counters["chunks"] = static_cast<double>(chunks.size());
    // If attempts took 3.3 s in total and the calls alone 3.0 s, this gives 1.1: a tenth on top of
    // the provider calls.
    state.counters["vsProviderCalls"] = own / baseline;
    state.counters["attemptMs"] = own * 1000 / static_cast<double>(state.iterations());
    state.counters["providerCallsMs"] = baseline * 1000 / static_cast<double>(state.iterations());
}

void BM_TopicsAttemptAgainstProviderCalls(benchmark::State& state) {
    const JSValue transcript =
        transcriptOf256Chunks(2600, [](const JSValue& t) { return MeetingCategoryAnalysis::plan(t); });
    // The empty options leave the choice of version to the service.
    attemptAgainstProviderCalls<MeetingTopicsService, MeetingTopicsRecords, NativeMeetingTopicsProvider>(
        state, transcript, {});
}

void BM_ChaptersAttemptAgainstProviderCalls(benchmark::State& state) {
    const JSValue transcript = transcriptOf256Chunks(
        2600, [](const JSValue& t) { return MeetingChapterPlanner::plan(t, std::nullopt, "meeting-chapters-v2"); });
    // The version given here has to match the one used to size the transcript above; otherwise the
    // limit of 256 chunks would have been tested with another plan than the one that runs.
    attemptAgainstProviderCalls<MeetingChaptersService, MeetingChaptersRecords, NativeMeetingChaptersProvider>(
        state, transcript, {std::string("meeting-chapters-v2")});
}

void BM_ChaptersGetAgainstStoreAndRead(benchmark::State& state) {
    BenchLibrary bench;
    // Ten hours: a short final segment every 3.6 seconds.
    bench.writeTranscript(transcriptOf(10'000, 0, "Let us move the review to Thursday."));
    auto service = std::make_shared<MeetingChaptersService>(
        bench.context<MeetingChaptersRecords>(std::make_shared<NativeMeetingChaptersProvider>(bench.environment)));
    const std::string id = uuid(500);
    // This attempt is only preparation. It runs to its end before the loop, so no companion run
    // falls into the timed part.
    service->start(JSValue(JSObject{{"meetingId", JSValue(kMeetingId)}}), id, {});
    service->wait(kMeetingId, id);
    // Checked once before timing, and kept: the coverage check and the counters after the loop
    // read the suggestion from this view, which they need to be present.
    const JSValue view = service->get(kMeetingId);
    if (!bench::holds(
            state, *view["attempts"]->array()->back()["status"] == JSValue("completed") && !*view["stale"]->boolean(),
            "no fresh completed attempt"))
        return;
    double own = 0;
    double baseline = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(service->get(kMeetingId));
        own += bench::seconds(start);
        start = std::chrono::steady_clock::now();
        // These two reads together are the baseline, so what the ratio shows above 1 is the work
        // the view does beyond them.
        benchmark::DoNotOptimize(service->store()->get(kMeetingId));
        benchmark::DoNotOptimize(bench.library->read(kMeetingId, "original", std::nullopt));
        baseline += bench::seconds(start);
    }
    // Where the view's time goes, once each: re-planning and the coverage check.
    {
        // The transcript is fetched before the clock starts, so `replanMs` covers planning alone.
        // Both figures in this block are single samples taken after the loop and do not enter the
        // ratio.
        const JSValue transcript = bench.transcript();
        auto start = std::chrono::steady_clock::now();
        const JSValue planned =
            MeetingChapterPlanner::plan(transcript, std::nullopt, std::string("meeting-chapters-v2"));
        state.counters["replanMs"] = bench::seconds(start) * 1000;
        start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(MeetingChapterPlanner::sourceCoverageMatches(*view["suggestion"], planned));
        state.counters["coverageCheckMs"] = bench::seconds(start) * 1000;
    }
    state.counters["chapters"] = static_cast<double>((*view["suggestion"])["chapters"]->array()->size());
    state.counters["chunks"] = *(*(*view["suggestion"])["progress"])["totalChunks"]->number();
    state.counters["vsStoreAndRead"] = own / baseline;
    state.counters["getMs"] = own * 1000 / static_cast<double>(state.iterations());
    state.counters["storeAndReadMs"] = baseline * 1000 / static_cast<double>(state.iterations());
}

// One iteration covers the chunks twice, once through the service and once directly, and each
// chunk means a process run. A small fixed count keeps the total time bounded.
BENCHMARK(BM_TopicsAttemptAgainstProviderCalls)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChaptersAttemptAgainstProviderCalls)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ChaptersGetAgainstStoreAndRead)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace analysis_services_bench
