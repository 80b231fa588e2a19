// Reading one long meeting, against parsing its files, over generated
// meetings (tests/support/LongMeetings.hpp: passages on both sources, a
// completed speaker attempt with labels and corrections, not published):
// - "vsParse": "library.get" through the real composition handler against
//   reading and parsing the meeting's files with the project's JSON parser,
//   at 1,200 and at 12,000 segments in the same iteration;
//   "sizeRatio" is the time at 12,000 over the time at 1,200; each ratio is
//   the median of the iterations' own, so one disturbed iteration does not
//   move it;
//   "printVsParse12000" and "reparseVsParse12000" are the floors of any
//   reading that holds the answer as values: printing the finished answer of
//   12,000 segments, and parsing that text back, each over parsing the files;
//   "answerValuesMB" is the heap that answer takes as values;
//   "vsNode12000" is "library.get" of 12,000 segments against node reading
//   the same files with JSON.parse and printing that answer with
//   JSON.stringify ("read-floor.mjs" beside this file, run as a child once,
//   the median of its rounds), and "node12000Ms" is node's time.
// - "vsLibraryGet": "ui.meetings.read" of the 12,000-segment meeting through
//   the gateway against "library.get" of it, the median of five pairs.
// Both in processor time of the whole process.
// - "firstReadVsNode", "repeatReadVsNode": "ui.meetings.read" of the
//   12,000-segment meeting, the first in a fresh core and the one after it
//   of the unchanged meeting, against node reading the meeting's files with
//   JSON.parse and printing that page with JSON.stringify (read-floor.mjs);
//   the median of the iterations' ratios, in processor time of the whole
//   process; "firstReadMs", "repeatReadMs" and "nodeReadMs" are the times.
//   "ownFloorVsNode" is node's reading done by the project's own JSON
//   parser and printer on this thread (each file parsed, the page printed),
//   the median of five rounds, over node's.
// - "peakAboveIdleMB": the real core's peak resident memory during one
//   "library.get" of the 12,000-segment meeting above its resident memory
//   just before the call (the kernel's high-water mark, reset before the
//   call), a fresh core each iteration, the median of three.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFiles.hpp"
#include "BenchTimers.hpp"
#include "OrderedCall.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "TranscriptComposition/CompositionHandlers.hpp"
#include "support/BuildPaths.hpp"
#include "support/CoreShell.hpp"
#include "support/LongMeetings.hpp"
#include "support/TempFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

std::string meetingId(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", n, n);
    return id;
}

// The plain reading of a meeting: each of its files read and parsed once.
void parseFiles(const fs::path& meeting) {
    for (const auto& entry : fs::directory_iterator(meeting)) {
        if (entry.is_regular_file()) benchmark::DoNotOptimize(JSValue::parse(bench::readText(entry.path())));
    }
}

// Node's processor time for one reading of the meeting's files and one
// print of the answer written to `answerFile`; 0 when node could not run.
double nodeFloor(const fs::path& meeting, const fs::path& answerFile) {
    const std::string command = "node '" + test::sourcePath("bench/TranscriptComposition/read-floor.mjs") + "' '" +
                                meeting.string() + "' '" + answerFile.string() + "' 5";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return 0;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    if (::pclose(pipe) != 0 || !read) return 0;
    return std::atof(line);
}

// Bytes the allocator has handed out, mapped blocks included.
std::size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Processor time of the whole process: the calls run on the handlers'
// threads, and a loaded machine leaves wall time to its scheduler.
double since(double started) { return bench::processSeconds() - started; }

// The composition and gateway handlers over one recordings folder, called in
// process as the core calls them.
struct Reader {
    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{sink};
    int next = 10'000;
    std::string root;
    bench::CompositionHandlers handlers{output, [this] { return meetingId(next++); }};
    std::shared_ptr<CoreLocalCalls> local;
    std::shared_ptr<UIGatewayHandler> gateway;

    explicit Reader(std::string folder) : root(std::move(folder)) {
        local = std::make_shared<CoreLocalCalls>(
            std::vector<std::shared_ptr<CoreDomainHandler>>{handlers.revisions, handlers.library, handlers.speakers,
                                                            handlers.analysis, handlers.composition},
            &output);
        gateway = UIGatewayHandler::make(
            std::make_shared<AudioWork>(), &output, std::nullopt, false, [this] { return meetingId(next++); }, 2.0,
            [] { return std::int64_t{1'700'000'000'000}; }, [] { return std::string("UTC"); });
        gateway->connect(local);
        std::lock_guard guard(gateway->lock);
        gateway->root = root;
    }
    ~Reader() {
        gateway->shutdown();
        gateway.reset();
        handlers.shutdown();
        ::close(sink);
    }

    JSValue get(const std::string& id) {
        return local->call(
            "library.get",
            JSValue::obj({{"meetingId", JSValue(id)}, {"preferCurrent", JSValue(true)}, {"root", JSValue(root)}}), 600);
    }
    JSValue read(const std::string& id) {
        return bench::callOrdered(gateway->methods(), "ui.meetings.read",
                                  JSValue::obj({{"request", JSValue::obj({{"meetingId", JSValue(id)}})}}));
    }
};

// Whether the answer holds the meeting with its speakers proven.
bool annotated(const JSValue& answer, int segments) {
    const JSValue* detail = answer["detail"];
    const JSValue* enrichment = detail ? (*detail)["transcriptEnrichment"] : nullptr;
    const JSValue* speakers = enrichment ? (*enrichment)["speakers"] : nullptr;
    const JSValue* annotations = speakers ? (*speakers)["annotations"] : nullptr;
    return annotations && annotations->array() && annotations->array()->size() == static_cast<std::size_t>(segments) &&
           (*detail)["transcriptDocument"] != nullptr;
}

void BM_LibraryGetAgainstParsing(benchmark::State& state) {
    test::TempFolder folder("orvane-meeting-read-bench");
    const std::string small = meetingId(1);
    const std::string large = meetingId(2);
    test::writeLongMeeting(folder.path(), small, 1'200);
    test::writeLongMeeting(folder.path(), large, 12'000);
    Reader reader(folder.path().string());
    if (!bench::holds(state, annotated(reader.get(small), 1'200) && annotated(reader.get(large), 12'000),
                      "the generated meetings do not read with their speakers"))
        return;
    double getSmall = 0;
    double getLarge = 0;
    double parseSmall = 0;
    double parseLarge = 0;
    double answerBytes = 0;
    std::vector<double> vsParseSmall, vsParseLarge, sizeRatios, printRatios, reparseRatios, getsLarge;
    // Beside the library, not in it.
    test::TempFolder answerFolder("orvane-meeting-read-bench-answer");
    const fs::path answerFile = answerFolder.path() / "answer.json";
    for (auto _ : state) {
        double started = bench::processSeconds();
        benchmark::DoNotOptimize(reader.get(small));
        const double oneGetSmall = since(started);
        started = bench::processSeconds();
        parseFiles(folder.path() / small);
        const double oneParseSmall = since(started);
        started = bench::processSeconds();
        JSValue answer = reader.get(large);
        const double oneGetLarge = since(started);
        started = bench::processSeconds();
        const std::string text = answer.compact();
        const double onePrint = since(started);
        if (getsLarge.empty()) std::ofstream(answerFile, std::ios::binary) << text;
        getsLarge.push_back(oneGetLarge);
        answer = JSValue();
        double oneReparse = 0;
        {
            const std::size_t heldBefore = heapInUse();
            started = bench::processSeconds();
            JSValue reparsed = JSValue::parse(text);
            oneReparse = since(started);
            answerBytes = static_cast<double>(heapInUse() - heldBefore);
            benchmark::DoNotOptimize(reparsed);
        }
        started = bench::processSeconds();
        parseFiles(folder.path() / large);
        const double oneParseLarge = since(started);
        getSmall += oneGetSmall;
        getLarge += oneGetLarge;
        parseSmall += oneParseSmall;
        parseLarge += oneParseLarge;
        vsParseSmall.push_back(oneGetSmall / oneParseSmall);
        vsParseLarge.push_back(oneGetLarge / oneParseLarge);
        sizeRatios.push_back(oneGetLarge / oneGetSmall);
        printRatios.push_back(onePrint / oneParseLarge);
        reparseRatios.push_back(oneReparse / oneParseLarge);
    }
    const double node = nodeFloor(folder.path() / large, answerFile);
    if (!bench::holds(state, node > 0, "node did not read the meeting")) return;
    state.counters["vsNode12000"] = bench::median(getsLarge) / node;
    state.counters["node12000Ms"] = node * 1000;
    const auto ms = [&](double total) { return total * 1000 / static_cast<double>(state.iterations()); };
    state.counters["vsParse1200"] = bench::median(vsParseSmall);
    state.counters["vsParse12000"] = bench::median(vsParseLarge);
    state.counters["sizeRatio"] = bench::median(sizeRatios);
    state.counters["printVsParse12000"] = bench::median(printRatios);
    state.counters["reparseVsParse12000"] = bench::median(reparseRatios);
    state.counters["answerValuesMB"] = answerBytes / 1e6;
    state.counters["get1200Ms"] = ms(getSmall);
    state.counters["get12000Ms"] = ms(getLarge);
    state.counters["parse1200Ms"] = ms(parseSmall);
    state.counters["parse12000Ms"] = ms(parseLarge);
}
BENCHMARK(BM_LibraryGetAgainstParsing)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MeetingsReadAgainstLibraryGet(benchmark::State& state) {
    test::TempFolder folder("orvane-meeting-read-bench");
    const std::string id = meetingId(3);
    test::writeLongMeeting(folder.path(), id, 12'000);
    Reader reader(folder.path().string());
    const JSValue page = reader.read(id);
    const JSValue* transcript = page["transcript"];
    const JSValue* turns = transcript ? (*transcript)["turns"] : nullptr;
    if (!bench::holds(state, turns && turns->array() && !turns->array()->empty(),
                      [&] { return "the page has no turns: " + page.compact().substr(0, 300); }))
        return;
    // The gateway answers before its thread has let go of what the read
    // built: each window waits for that work, so it is charged to its own
    // call and not to the next one.
    const auto settled = [](double started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return since(started);
    };
    double own = 0;
    double baseline = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        double started = bench::processSeconds();
        benchmark::DoNotOptimize(reader.read(id));
        const double read = settled(started);
        started = bench::processSeconds();
        benchmark::DoNotOptimize(reader.get(id));
        const double get = settled(started);
        own += read;
        baseline += get;
        ratios.push_back(read / get);
    }
    // The middle of the pairs' ratios: one disturbed pair does not move it.
    state.counters["vsLibraryGet"] = bench::median(ratios);
    state.counters["readMs"] = own * 1000 / static_cast<double>(state.iterations());
    state.counters["getMs"] = baseline * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MeetingsReadAgainstLibraryGet)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MeetingsReadAgainstNode(benchmark::State& state) {
    test::TempFolder folder("orvane-meeting-read-bench");
    const std::string id = meetingId(4);
    test::writeLongMeeting(folder.path(), id, 12'000);
    test::TempFolder answerFolder("orvane-meeting-read-bench-answer");
    const fs::path answerFile = answerFolder.path() / "page.json";
    {
        Reader reader(folder.path().string());
        std::ofstream(answerFile, std::ios::binary) << reader.read(id).compact();
    }
    const double node = nodeFloor(folder.path() / id, answerFile);
    if (!bench::holds(state, node > 0, "node could not read the meeting")) return;
    const JSValue printed = JSValue::parse(bench::readText(answerFile));
    std::vector<double> ownFloor;
    for (int round = 0; round < 5; ++round) {
        const double started = bench::threadSeconds();
        parseFiles(folder.path() / id);
        benchmark::DoNotOptimize(printed.compact());
        ownFloor.push_back(bench::threadSeconds() - started);
    }
    // As above: the work a read leaves to its thread is charged to that read.
    const auto settled = [](double started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return since(started);
    };
    std::vector<double> firsts, repeats;
    for (auto _ : state) {
        Reader reader(folder.path().string());
        double started = bench::processSeconds();
        benchmark::DoNotOptimize(reader.read(id).compact());
        firsts.push_back(settled(started));
        started = bench::processSeconds();
        benchmark::DoNotOptimize(reader.read(id).compact());
        repeats.push_back(settled(started));
    }
    state.counters["firstReadVsNode"] = bench::median(firsts) / node;
    state.counters["repeatReadVsNode"] = bench::median(repeats) / node;
    state.counters["firstReadMs"] = bench::median(firsts) * 1000;
    state.counters["repeatReadMs"] = bench::median(repeats) * 1000;
    state.counters["nodeReadMs"] = node * 1000;
    state.counters["ownFloorVsNode"] = bench::median(ownFloor) / node;
}
BENCHMARK(BM_MeetingsReadAgainstNode)->Unit(benchmark::kMillisecond)->Iterations(5);

// A "kB" line of /proc/<pid>/status, in bytes; -1 when absent.
double statusBytes(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::stod(line.substr(name.size() + 1)) * 1024;
    }
    return -1;
}

void BM_CorePeakMemoryOfLibraryGet(benchmark::State& state) {
    test::TempFolder folder("orvane-meeting-read-bench");
    test::TempFolder profile("orvane-meeting-read-bench-profile");
    const std::string id = meetingId(4);
    test::writeLongMeeting(folder.path(), id, 12'000);
    const std::string root = fs::canonical(folder.path()).string();
    const std::string params = R"({"meetingId":")" + id + R"(","preferCurrent":true,"root":")" + root + "\"}";
    std::vector<double> peaks;
    for (auto _ : state) {
        // A fresh core each time: what an earlier read left to the allocator
        // would count as idle.
        auto core = testing::CoreShell::process(test::builtPath(ORVANE_CORE),
                                                {"--profile", profile.path().string(), "--identity", "development"});
        if (!bench::holds(state, core->frameText().has_value(), "the core did not start")) return;
        int next = 0;
        const auto call = [&](const std::string& method, const std::string& arguments) {
            const std::string requestId = std::to_string(++next);
            core->send(R"({"jsonrpc":"2.0","id":)" + requestId + R"(,"method":")" + method + R"(","params":)" +
                       arguments + "}");
            // Notifications may come first; the reply names the request.
            while (auto frame = core->frameText(std::chrono::minutes(5))) {
                if (frame->find("\"id\":" + requestId + ",") != std::string::npos) return *frame;
            }
            return std::string();
        };
        call("health.ping", "{}");
        const double idle = statusBytes(core->pid(), "VmRSS");
        // Resets the high-water mark to the present resident size.
        std::ofstream("/proc/" + std::to_string(core->pid()) + "/clear_refs") << "5";
        const std::string answer = call("library.get", params);
        peaks.push_back(statusBytes(core->pid(), "VmHWM") - idle);
        // A large answer waits as a transfer: read it through, which ends it.
        const auto transfer = answer.find("\"$transfer\":\"");
        if (!bench::holds(state,
                          transfer != std::string::npos || answer.find("\"transcriptDocument\"") != std::string::npos,
                          [&] { return "the core did not read the meeting: " + answer.substr(0, 300); }))
            return;
        if (transfer != std::string::npos) {
            const std::string transferId = answer.substr(transfer + 13, 36);
            for (std::int64_t offset = 0;; offset += 2'097'152) {
                const std::string chunk =
                    call("core.transfer.read",
                         R"({"transferId":")" + transferId + R"(","offset":)" + std::to_string(offset) + "}");
                if (chunk.find("\"done\":true") != std::string::npos) break;
                if (!bench::holds(state, chunk.find("\"error\"") == std::string::npos && !chunk.empty(),
                                  [&] { return "the transfer did not read: " + chunk.substr(0, 300); }))
                    return;
            }
        }
        core->closeInput();
        core->wait();
    }
    state.counters["peakAboveIdleMB"] = bench::median(peaks) / 1e6;
}
BENCHMARK(BM_CorePeakMemoryOfLibraryGet)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
