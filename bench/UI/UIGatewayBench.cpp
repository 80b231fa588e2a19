// The UI gateway's two costs of its own:
// - "vsList": "library.session.open" of a generated library of 5,000 meetings
//   (its listing, one recovery call per meeting and the final count, all in
//   process through the call table) against one "library.list" of the same
//   library. Each iteration closes the session first, so every open takes the
//   recovering road, and times the listing right after the open.
// - "vsPing": 10,000 pipelined "ui.storage.get" with a library open (one
//   "orvane.ui.request" thread and a read under the gateway's lock) against
//   10,000 pipelined "health.ping" over the real executable, in the same run;
//   with it, 10,000 empty call threads of the same kind started alone
//   ("threadsVsPing", and "detachedVsPing" for detached ones): the floor that
//   one thread per call sets.
// - "pingsWhileWaiting": the time of 10,000 pipelined "health.ping" alone
//   against the same while 50 "ui.recordingSetup.get" wait on a shell that
//   never answers (throughput alone / throughput while waiting, inverted so
//   that 1 means no loss).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "BenchTimers.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/UI/UILibrarySession.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using bench::seconds;

constexpr int kMeetings = 5'000;
constexpr int kPipelined = 10'000;

// A library of completed meetings, each with its manifest only.
const test::TempFolder& library() {
    static const std::unique_ptr<test::TempFolder> folder = [] {
        auto made = std::make_unique<test::TempFolder>("orvane-gateway-bench");
        for (int n = 0; n < kMeetings; ++n) {
            char id[40];
            std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", n, n);
            const fs::path meeting = made->path() / id;
            fs::create_directory(meeting);
            std::ofstream(meeting / "manifest.json")
                << "{\n  \"schemaVersion\": 1,\n  \"id\": \"" << id
                << "\",\n  \"title\": \"Weekly sync\",\n  \"titleOrigin\": \"placeholder\",\n  \"startedAt\": "
                   "\"2026-03-01T10:00:00.000Z\",\n  \"endedAt\": null,\n  \"status\": \"completed\",\n  "
                   "\"captureMode\": "
                   "\"all-system\",\n  \"tracks\": [{\"source\": \"microphone\", \"file\": \"microphone.webm\"}]\n}\n";
        }
        return made;
    }();
    return *folder;
}

void BM_SessionOpenAgainstListing(benchmark::State& state) {
    const std::string root = library().path().string();
    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output(sink);
    auto files = std::make_shared<PosixCoreFileSystem>();
    const auto now = [] { return std::int64_t{1'700'000'000'000}; };
    int ids = 0;
    const auto makeID = [&ids] { return "id-" + std::to_string(++ids); };
    auto revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, makeID);
    auto libraryHandler = std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/home/bench", makeID);
    auto local = std::make_shared<CoreLocalCalls>(
        std::vector<std::shared_ptr<CoreDomainHandler>>{revisions, libraryHandler}, &output);
    auto gateway = UIGatewayHandler::make(std::make_shared<AudioWork>(), &output, std::nullopt, false, makeID);
    gateway->connect(local);
    const JSValue open = JSValue::obj({{"root", JSValue(root)}});
    const JSValue listing = JSValue::obj({{"root", JSValue(root)}});
    const JSValue first = UILibrarySession::open(*gateway, open);
    const JSValue listed = local->call("library.list", listing, 600);
    if (!bench::holds(state, listed["entries"] && listed["entries"]->array()->size() == kMeetings,
                      [&] { return "the library did not list its meetings: " + listed.compact().substr(0, 300); }))
        return;
    double own = 0;
    double baseline = 0;
    for (auto _ : state) {
        UILibrarySession::close(*gateway, JSValue());
        auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(UILibrarySession::open(*gateway, open));
        own += seconds(started);
        started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(local->call("library.list", listing, 600));
        baseline += seconds(started);
    }
    gateway->shutdown();
    gateway.reset();
    libraryHandler->shutdown();
    revisions->shutdown();
    ::close(sink);
    state.counters["vsList"] = own / baseline;
    state.counters["openMs"] = own * 1000 / static_cast<double>(state.iterations());
    state.counters["listMs"] = baseline * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SessionOpenAgainstListing)->Unit(benchmark::kMillisecond)->Iterations(10);

// Sends `count` requests of one method at once, then reads every reply.
double pipelined(testing::CoreShell& core, const std::string& method, const std::string& params, int& id) {
    std::string frames;
    for (int k = 0; k < kPipelined; ++k) {
        frames += R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) + R"(,"method":")" + method + R"(","params":)" +
                  params + "}\n";
    }
    const auto started = std::chrono::steady_clock::now();
    core.write(frames);
    for (int k = 0; k < kPipelined; ++k) {
        if (!core.frameText()) return -1;
    }
    return seconds(started);
}

// The thread each gateway call starts, alone: `kPipelined` empty bodies
// started back to back through the gateway's per-call thread class (joined as
// later ones start, the rest at the end), or as detached threads with the same
// stack size that count themselves down.
double callThreads() {
    const auto started = std::chrono::steady_clock::now();
    CallThreads threads(UIGatewayHandler::requestThreadName, UIGatewayHandler::threadStackBytes,
                        std::numeric_limits<std::size_t>::max());
    for (int k = 0; k < kPipelined; ++k) threads.start([] {});
    threads.joinAll();
    return seconds(started);
}

double detachedThreads() {
    std::mutex lock;
    std::condition_variable done;
    int running = kPipelined;
    const auto started = std::chrono::steady_clock::now();
    for (int k = 0; k < kPipelined; ++k) {
        WorkThread::start(UIGatewayHandler::requestThreadName, UIGatewayHandler::threadStackBytes, [&] {
            std::lock_guard guard(lock);
            if (--running == 0) done.notify_one();
        }).detach();
    }
    std::unique_lock guard(lock);
    done.wait(guard, [&] { return running == 0; });
    return seconds(started);
}

void BM_PipelinedGatewayCallsAgainstPing(benchmark::State& state) {
    test::TempFolder profile{"orvane-gateway-bench-profile"};
    auto core = testing::CoreShell::process(test::builtPath(ORVANE_CORE),
                                            {"--profile", profile.path().string(), "--identity", "development"});
    core->frameText();  // hello
    int id = 0;
    double own = 0;
    double baseline = 0;
    core->write(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                R"(,"method":"library.session.open","params":{"root":")" + profile.path().string() + "\"}}\n");
    core->frameText();
    double threads = 0;
    double detached = 0;
    for (auto _ : state) {
        const double calls = pipelined(*core, "ui.storage.get", "{}", id);
        const double pings = pipelined(*core, "health.ping", "{}", id);
        if (!bench::holds(state, calls >= 0 && pings >= 0, "the core stopped answering")) return;
        own += calls;
        baseline += pings;
        threads += callThreads();
        detached += detachedThreads();
    }
    core->closeInput();
    core->wait();
    const auto perCall = [&](double total) {
        return total * 1e6 / kPipelined / static_cast<double>(state.iterations());
    };
    state.counters["vsPing"] = own / baseline;
    state.counters["callsMs"] = own * 1000 / static_cast<double>(state.iterations());
    state.counters["pingsMs"] = baseline * 1000 / static_cast<double>(state.iterations());
    // The floor a thread per call sets: the threads alone against the pings.
    state.counters["threadsVsPing"] = threads / baseline;
    state.counters["detachedVsPing"] = detached / baseline;
    state.counters["callUs"] = perCall(own);
    state.counters["pingUs"] = perCall(baseline);
    state.counters["threadUs"] = perCall(threads);
    state.counters["detachedUs"] = perCall(detached);
}
BENCHMARK(BM_PipelinedGatewayCallsAgainstPing)->Unit(benchmark::kMillisecond)->Iterations(5);

// Sends 10,000 pings at once and reads until each has its reply; other frames
// (the waiting calls' shell requests and late replies) are skipped.
double pings(testing::CoreShell& core, int& id) {
    std::string frames;
    const int first = id + 1;
    for (int k = 0; k < kPipelined; ++k)
        frames += R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                  R"(,"method":"health.ping"})"
                  "\n";
    const auto started = std::chrono::steady_clock::now();
    core.write(frames);
    for (int answered = 0; answered < kPipelined;) {
        const auto text = core.frameText();
        if (!text) return -1;
        const JSONValue frame = JSONValue::parse(*text);
        const JSONValue* got = frame["id"];
        if (got && got->number() && *got->number() >= first && *got->number() <= id) ++answered;
    }
    return seconds(started);
}

void BM_PingsWhileSetupChecksWaitOnTheShell(benchmark::State& state) {
    test::TempFolder profile{"orvane-gateway-bench-waiting"};
    auto core = testing::CoreShell::process(test::builtPath(ORVANE_CORE),
                                            {"--profile", profile.path().string(), "--identity", "development"});
    core->frameText();  // hello
    int id = 0;
    double alone = 0;
    double waiting = 0;
    for (auto _ : state) {
        const double quiet = pings(*core, id);
        std::string checks;
        const int firstCheck = id + 1;
        for (int k = 0; k < 50; ++k)
            checks += R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                      R"(,"method":"ui.recordingSetup.get"})"
                      "\n";
        core->write(checks);
        const int lastCheck = id;
        // Their threads start and reach the shell's wait (2 s) first: the
        // pings are timed while they wait, not while they are created.
        state.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        state.ResumeTiming();
        const double busy = pings(*core, id);
        if (!bench::holds(state, quiet >= 0 && busy >= 0, "the core stopped answering")) return;
        alone += quiet;
        waiting += busy;
        // The checks end by the shell's time-out before the next round.
        state.PauseTiming();
        for (int answered = 0; answered < 50;) {
            const auto text = core->frameText(std::chrono::seconds(30));
            if (!text) break;
            const JSONValue frame = JSONValue::parse(*text);
            const JSONValue* got = frame["id"];
            if (got && got->number() && *got->number() >= firstCheck && *got->number() <= lastCheck) ++answered;
        }
        state.ResumeTiming();
    }
    core->closeInput();
    core->wait();
    state.counters["pingsWhileWaiting"] = alone / waiting;
}
BENCHMARK(BM_PingsWhileSetupChecksWaitOnTheShell)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
