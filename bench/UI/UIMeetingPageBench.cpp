// The meeting page's gateway methods against the in-process calls they wrap,
// each pair timed in the same iteration:
// - "vsLibraryList": "ui.meetings.list" of a generated library of 10,000
//   meetings against one "library.list" of it.
// - "vsListAndBook": "ui.journals.list" of 200 journals over a library of
//   5,000 meetings against one "library.list" and one "journals.get".
// - "vsParse": "ui.meetings.read" of a generated 10,000-segment meeting
//   through the real composition handler (no brief jobs handler here: the
//   brief panel is the unreadable one, and the meeting has no published
//   speakers or chapters) against reading and parsing the meeting's files;
//   "vsLibraryGet" is the same read against "library.get" of the meeting.
// - "vsViews": the meeting page's three views of a 10,000-segment meeting
//   (entry, transcript and brief) against parsing that meeting's detail.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "BenchFiles.hpp"
#include "BenchTimers.hpp"
#include "OrderedCall.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Journals/JournalStore.hpp"
#include "CoreDomain/Journals/JournalsHandler.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/MeetingViews/MeetingReadingRules.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "TranscriptComposition/CompositionHandlers.hpp"
#include "support/TempFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using bench::seconds;

// The number appears in hex in the first group and in decimal in the last: 10 gives
// "0000000a-0000-4000-8000-000000000010". The 36 characters and the terminator fit the buffer. The
// same number gives the same id, which lets the journals below name meetings that exist in the
// generated library.
std::string meetingId(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", n, n);
    return id;
}

// A library of completed meetings, each with its manifest only.
std::unique_ptr<test::TempFolder> library(int meetings) {
    // The caller owns the folder and has to keep it for as long as a handler reads its path.
    auto made = std::make_unique<test::TempFolder>("orvane-page-bench");
    for (int n = 0; n < meetings; ++n) {
        const std::string id = meetingId(n);
        const fs::path meeting = made->path() / id;
        fs::create_directory(meeting);
        // The stream is a temporary that closes at the end of the statement, so each manifest is
        // complete on disk and only one of these files is open at a time.
        std::ofstream(meeting / "manifest.json")
            << "{\n  \"schemaVersion\": 1,\n  \"id\": \"" << id
            << "\",\n  \"title\": \"Weekly sync\",\n  \"titleOrigin\": \"placeholder\",\n  \"startedAt\": "
               "\"2026-03-01T10:00:00.000Z\",\n  \"endedAt\": null,\n  \"status\": \"completed\",\n  \"captureMode\": "
               "\"all-system\",\n  \"tracks\": [{\"source\": \"microphone\", \"file\": \"microphone.webm\"}]\n}\n";
    }
    return made;
}

// The gateway with `root` open over the real library and journals handlers.
struct Core {
    // Declared before the output because members are initialized in declaration order and the
    // output is built on this descriptor. What is written to it is discarded.
    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{sink};
    // The journals handler is built on this folder; the journals benchmark writes its
    // "journals.json" here directly.
    test::TempFolder profile{"orvane-page-bench-profile"};
    std::shared_ptr<PosixCoreFileSystem> files = std::make_shared<PosixCoreFileSystem>();
    std::shared_ptr<TranscriptRevisionsHandler> revisions;
    std::shared_ptr<MeetingLibraryHandler> libraryHandler;
    std::shared_ptr<JournalsHandler> journals;
    std::shared_ptr<CoreLocalCalls> local;
    std::shared_ptr<UIGatewayHandler> gateway;
    // The id maker reaches this counter through the Core's own address, so the object has to stay
    // in place while its handlers can still ask for ids.
    int ids = 0;

    explicit Core(const std::string& root) {
        // The clock stands still, so the handlers get the same time in every iteration and every
        // run.
        const auto now = [] { return std::int64_t{1'700'000'000'000}; };
        const auto makeID = [this] { return "id-" + std::to_string(++ids); };
        // The order matters: the library handler takes the revisions handler, the call table takes
        // all three handlers, and the gateway is connected to the finished table.
        revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, makeID);
        libraryHandler = std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/home/bench", makeID);
        journals = std::make_shared<JournalsHandler>(profile.path().string(), files, now);
        // Benchmarks call this table directly for their baseline and the gateway is connected to
        // the same one, so both sides of a ratio run on the same handlers and files.
        local = std::make_shared<CoreLocalCalls>(
            std::vector<std::shared_ptr<CoreDomainHandler>>{revisions, libraryHandler, journals}, &output);
        gateway = UIGatewayHandler::make(std::make_shared<AudioWork>(), &output, std::nullopt, false, makeID, 2.0, now,
                                         [] { return std::string("UTC"); });
        gateway->connect(local);
        // The root is put in place by hand under the gateway's lock instead of through
        // "library.session.open", so setting up does not run that method's recovery call for each
        // meeting.
        MutexLock guard(gateway->lock);
        gateway->root = root;
    }
    ~Core() {
        // The gateway goes first because its calls run in the handlers. They then stop in the
        // reverse order of their construction, the library before the revisions handler it was
        // given.
        gateway->shutdown();
        gateway.reset();
        journals->shutdown();
        libraryHandler->shutdown();
        revisions->shutdown();
        ::close(sink);
    }

    // One renderer call through the gateway's own request road.
    JSValue call(const std::string& name, const JSValue& params) {
        // The method table is fetched on every call, so that cost falls on the gateway's side of a
        // ratio and not on the direct calls.
        return bench::callOrdered(gateway->methods(), name, params);
    }
};

void BM_MeetingsListAgainstLibraryList(benchmark::State& state) {
    // Declared before the Core, so it is destroyed after it: the handlers shut down while the
    // library folder still exists.
    const auto folder = library(10'000);
    const std::string root = folder->path().string();
    Core core(root);
    const JSValue listing = JSValue::obj({{"root", JSValue(root)}});
    // This first listing is not timed. It checks the count, because a gateway that returned fewer
    // meetings would look faster than it is.
    if (!bench::holds(state, core.call("ui.meetings.list", JSValue()).array()->size() == 10'000,
                      "the gateway did not list the library"))
        return;
    double own = 0;
    double baseline = 0;
    for (auto _ : state) {
        // Both calls run back to back in one iteration, so a slow spell of the machine tends to
        // touch both sums and not just one side of the ratio.
        auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(core.call("ui.meetings.list", JSValue()));
        own += seconds(started);
        started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(core.local->call("library.list", listing, 600));
        baseline += seconds(started);
    }
    // A ratio of sums: 1300 ms in the gateway against 1000 ms of direct listing gives 1.3, so the
    // gateway's own work adds 0.3 of a listing.
    state.counters["vsLibraryList"] = own / baseline;
    // The sums are in seconds; the factor 1000 and the division by the iterations give mean
    // milliseconds per call.
    state.counters["listMs"] = own * 1000 / static_cast<double>(state.iterations());
    state.counters["libraryMs"] = baseline * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MeetingsListAgainstLibraryList)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_JournalsListAgainstListAndBook(benchmark::State& state) {
    // 5,000 meetings are exactly what 200 journals of 25 need.
    const auto folder = library(5'000);
    const std::string root = folder->path().string();
    Core core(root);
    // 200 journals of 25 meetings each, written by the journals store.
    JournalBook book;
    for (int j = 0; j < 200; ++j) {
        Journal journal;
        char id[40];
        // The second group is 1111 where meeting ids have 0000, so a journal's id cannot equal a
        // meeting's.
        std::snprintf(id, sizeof id, "%08x-1111-4000-8000-000000000000", j);
        journal.id = id;
        journal.name = "Journal " + std::to_string(j);
        journal.createdAtMs = 1'600'000'000'000 + j;
        // Each journal takes the next 25 numbers: journal 0 holds meetings 0 to 24 and journal 199
        // holds 4975 to 4999. Every meeting is thus in exactly one journal and every reference
        // names a meeting of the library.
        for (int m = 0; m < 25; ++m) journal.meetings.push_back({meetingId(j * 25 + m), 1'600'000'000'000 + m});
        book.journals.push_back(std::move(journal));
    }
    // Written after the Core has made its profile folder and before the first shelf call. The
    // temporary stream closes with the statement, so that call finds the whole file.
    std::ofstream(core.profile.path() / "journals.json") << JournalStore::json(book).compact();
    const JSValue listing = JSValue::obj({{"root", JSValue(root)}});
    const JSValue shelf = core.call("ui.journals.list", JSValue());
    // Tests that the member is there before counting it, and proves that the hand-written file was
    // read. The message is cut to 300 characters because a full shelf is long.
    if (!bench::holds(state, shelf["journals"] && shelf["journals"]->array()->size() == 200,
                      [&] { return "the shelf did not hold the journals: " + shelf.compact().substr(0, 300); }))
        return;
    double own = 0;
    double baseline = 0;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(core.call("ui.journals.list", JSValue()));
        own += seconds(started);
        started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(core.local->call("library.list", listing, 600));
        // The journals call takes no root: its handler was given the profile folder when it was
        // built. Both direct calls go into one baseline sum.
        benchmark::DoNotOptimize(core.local->call("journals.get", JSValue(JSObject()), 30));
        baseline += seconds(started);
    }
    state.counters["vsListAndBook"] = own / baseline;
    state.counters["shelfMs"] = own * 1000 / static_cast<double>(state.iterations());
    state.counters["baselineMs"] = baseline * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_JournalsListAgainstListAndBook)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_MeetingReadAgainstParsing(benchmark::State& state) {
    test::TempFolder folder("orvane-page-read-bench");
    // This one id names the folder and fills the manifest's "id" and the transcript's "sessionId".
    const std::string id = meetingId(7);
    fs::create_directories(folder.path() / id);
    JSObject manifest{{"schemaVersion", JSValue(1)},
                      {"id", JSValue(id)},
                      {"title", JSValue("Weekly sync")},
                      {"titleOrigin", JSValue("placeholder")},
                      {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                      {"endedAt", JSValue("2026-03-01T18:00:00.000Z")},
                      {"status", JSValue("completed")},
                      {"captureMode", JSValue("all-system")}};
    std::ofstream(folder.path() / id / "manifest.json") << JSValue(std::move(manifest)).pretty() << "\n";
    JSValue::Array segments;
    for (int s = 0; s < 10'000; ++s) {
        // The last segment starts at 24,997,500 ms and ends at 24,999,500 ms, just under seven
        // hours, so the whole transcript fits the eight hours between the manifest's start and
        // end.
        const double start = s * 2500.0;
        // Every third segment, from number 0 on, is system audio and the two after it are
        // microphone, so the source changes throughout the transcript.
        segments.emplace_back(
            JSObject{{"id", JSValue("s" + std::to_string(s))},
                     {"source", JSValue(s % 3 ? "microphone" : "system-audio")},
                     {"startMs", JSValue(start)},
                     {"endMs", JSValue(start + 2000)},
                     {"text", JSValue("Segment " + std::to_string(s) + " of the long weekly planning talk.")},
                     {"isFinal", JSValue(true)}});
    }
    // The segments are moved in, so the vector must not be used after this statement.
    JSValue transcript(JSObject{{"schemaVersion", JSValue(1)},
                                {"sessionId", JSValue(id)},
                                {"providerId", JSValue("apple-speech")},
                                {"locale", JSValue("en-US")},
                                {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                                {"status", JSValue("completed")},
                                {"segments", JSValue(std::move(segments))}});
    // Written indented, so the file is larger than its compact form and the baseline also reads
    // and parses that white space.
    std::ofstream(folder.path() / id / "transcript.json") << transcript.pretty() << "\n";
    const std::string root = folder.path().string();

    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output(sink);
    // Made ids start at number 10,000 and so cannot collide with the meeting's own, number 7. The
    // maker holds this counter by reference, so it is declared ahead of the handlers that use it.
    int next = 10'000;
    const auto makeID = [&next] { return meetingId(next++); };
    bench::CompositionHandlers handlers(output, makeID);
    // Only three handlers are in this table; there is no journals handler, unlike in Core.
    auto local = std::make_shared<CoreLocalCalls>(
        std::vector<std::shared_ptr<CoreDomainHandler>>{handlers.revisions, handlers.library, handlers.composition},
        &output);
    auto gateway = UIGatewayHandler::make(
        std::make_shared<AudioWork>(), &output, std::nullopt, false, makeID, 2.0,
        [] { return std::int64_t{1'700'000'000'000}; }, [] { return std::string("UTC"); });
    gateway->connect(local);
    {
        // The inner block releases the lock before the first read, so the gateway's own code can
        // take it during that call.
        MutexLock guard(gateway->lock);
        gateway->root = root;
    }
    // The request names only the meeting; the gateway supplies the root that was set above.
    const auto read = [&] {
        return bench::callOrdered(gateway->methods(), "ui.meetings.read",
                                  JSValue::obj({{"request", JSValue::obj({{"meetingId", JSValue(id)}})}}));
    };
    // This call goes straight to the table and past the gateway, so it has to carry the root
    // itself.
    const JSValue get =
        JSValue::obj({{"meetingId", JSValue(id)}, {"preferCurrent", JSValue(true)}, {"root", JSValue(root)}});
    // One read before the loop, outside the clock: it checks the page, and whatever the handlers
    // may keep from a first read is already in place when timing starts.
    const JSValue page = read();
    const JSValue* turns = (*page["transcript"])["turns"];
    // Covers both a missing list and an empty one, since a page without turns would make the
    // measured read too cheap.
    if (!bench::holds(state, turns && !turns->array()->empty(),
                      [&] { return "the page has no turns: " + page.compact().substr(0, 300); }))
        return;
    // The plain reading: each of the meeting's files read and parsed.
    const auto parseFiles = [&] {
        // The files are read from disk again on each pass, so the baseline holds file access as
        // well as parsing.
        for (const char* name : {"manifest.json", "transcript.json"}) {
            benchmark::DoNotOptimize(JSValue::parse(bench::readText(folder.path() / id / name)));
        }
    };
    double own = 0;
    double baseline = 0;
    double getting = 0;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(read());
        own += seconds(started);
        started = std::chrono::steady_clock::now();
        parseFiles();
        baseline += seconds(started);
        // A second baseline in the same iteration: the direct call for the same meeting, kept in
        // its own sum so that it does not mix with the plain parsing.
        started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(local->call("library.get", get, 120));
        getting += seconds(started);
    }
    // The same order as in Core, done by hand here: first the gateway, then the handlers its calls
    // run in, then the descriptor.
    gateway->shutdown();
    gateway.reset();
    handlers.shutdown();
    ::close(sink);
    // Both ratios share the gateway's sum. With 90 ms for the read, 60 for parsing and 75 for the
    // direct call, they are 1.5 and 1.2.
    state.counters["vsParse"] = own / baseline;
    state.counters["vsLibraryGet"] = own / getting;
    state.counters["readMs"] = own * 1000 / static_cast<double>(state.iterations());
    state.counters["parseMs"] = baseline * 1000 / static_cast<double>(state.iterations());
    state.counters["getMs"] = getting * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MeetingReadAgainstParsing)->Unit(benchmark::kMillisecond)->Iterations(10);

// A 10,000-segment completed meeting with a readable brief.
std::string detailText() {
    std::string segments;
    // Segment 1 is a microphone segment from 2000 to 3500 ms, and the brief's source S1 in the
    // benchmark below repeats exactly these values. Change the numbering, the sources or the times
    // here and that citation has to follow.
    for (int n = 0; n < 10'000; ++n) {
        const std::string source = n % 3 == 0 ? "system-audio" : "microphone";
        // The comma goes before every segment but the first, which keeps the array valid JSON. The
        // largest time, 19,999,500, fits an int.
        segments += (n ? "," : "") + std::string(R"({"id":"seg-)") + std::to_string(n) + R"(","source":")" + source +
                    R"(","startMs":)" + std::to_string(n * 2000) + R"(,"endMs":)" + std::to_string(n * 2000 + 1500) +
                    R"(,"text":"Segment number )" + std::to_string(n) +
                    R"( of the weekly planning talk.","isFinal":true})";
    }
    // The hash is 64 times the letter a, and the summary in the benchmark below carries the same
    // string, so the brief and the detail name the same transcript.
    return R"({"id":")" + meetingId(1) +
           R"(","title":"Weekly","startedAt":"2026-03-01T10:00:00.000Z","recordingStatus":"completed","transcriptStatus":"completed",)"
           R"("transcriptSha256":")" +
           std::string(64, 'a') + R"(","transcript":{"status":"completed","locale":"en-US","segments":[)" + segments +
           "]}}";
}

void BM_MeetingViewsAgainstParsingTheDetail(benchmark::State& state) {
    const std::string text = detailText();
    // Parsed once before the loop, so the brief's own JSON is in neither sum.
    const JSValue summaries = JSValue::parse(
        R"([{"id":"s","providerId":"codex-cli","status":"completed","createdAt":"2026-03-02T00:00:00.000Z","text":"Brief [S1].",)"
        R"("transcriptSha256":")" +
        std::string(64, 'a') +
        R"(","sources":[{"id":"S1","source":"microphone","segmentId":"seg-1","startMs":2000,"endMs":3500}]}])");
    double own = 0;
    double baseline = 0;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        // This parse is the baseline and also makes the input of the views, so it has to come
        // first. The value is freed at the end of the iteration, outside both sums.
        const JSValue detail = JSValue::parse(text);
        baseline += seconds(started);
        started = std::chrono::steady_clock::now();
        // The three views are built inside the clock. The page lives until the iteration ends, so
        // freeing it is not counted.
        JSValue page = JSValue::obj(
            {{"entry", MeetingReadingRules::entry(detail)},
             {"transcript", MeetingReadingRules::transcript(detail)},
             {"brief", MeetingReadingRules::brief(*summaries.array(), {}, detail["id"], &detail, std::nullopt)}});
        benchmark::DoNotOptimize(page);
        own += seconds(started);
    }
    // The views' sum holds no parsing, so 0.25 means that building all three costs a quarter of
    // parsing the detail.
    state.counters["vsViews"] = own / baseline;
    state.counters["viewsMs"] = own * 1000 / static_cast<double>(state.iterations());
    state.counters["parseMs"] = baseline * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MeetingViewsAgainstParsingTheDetail)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
