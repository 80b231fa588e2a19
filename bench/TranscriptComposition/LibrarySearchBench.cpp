// Library search and composed reads through the composition handler over a
// generated library of one-hour meetings, 1,000 at full size
// (ORVANE_BENCH_FULL=1) and 100 by default (1,200 final segments of about
// 12 words each, no word or run alignments; the searched two-word phrase in
// about 1% of the segments), in one run beside ripgrep over the same
// "transcript.json" files (-j1 and its default threads, page cache warm).
// - "search": "library.search" of the phrase against `rg --fixed-strings
//   --ignore-case --count-matches`, with original transcripts only and after
//   every meeting was published (each read then verifies its snapshot);
//   rounds alternate search and ripgrep, the medians are compared.
// - "replaced": from the second search's arrival to the first one's answer
//   "A newer search replaced this request.".
// - "get": "library.get" of one meeting on its live path against the same
//   call on its snapshot path.
// - "burst": how long a "library.get" waits behind 20 publications queued on
//   the worker just before it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BenchSize.hpp"
#include "BenchTimers.hpp"
#include "TranscriptComposition/CompositionHandlers.hpp"
#include "TranscriptComposition/GeneratedLibrary.hpp"

namespace {

using namespace orvane;
using bench::generatedMeetingId;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int meetingCount() { return bench::fullSize() ? 1'000 : 100; }
constexpr int kSegments = 1'200;
const std::string kPhrase = "quarterly budget";

// Writes the library; returns its root.
std::string generate(const fs::path& root, int meetings) {
    bench::writeGeneratedLibrary(root, meetings, kSegments, kPhrase);
    return root.string();
}

// The composition handler and its neighbours over the real file system.
struct Core {
    CoreOutput output{-1};
    bench::CompositionHandlers handlers{output, [next = 10'000]() mutable { return generatedMeetingId(next++); }};
    std::vector<CoreMethod> methods = handlers.composition->methods();

    // Sends "library.search" as the server would; the future holds the
    // outcome and the time it came.
    std::future<std::pair<CoreReply::Outcome, Clock::time_point>> search(const std::string& root) {
        auto promise = std::make_shared<std::promise<std::pair<CoreReply::Outcome, Clock::time_point>>>();
        auto future = promise->get_future();
        auto reply = std::make_shared<CoreReply>([promise](CoreReply::Outcome outcome) {
            promise->set_value({std::move(outcome), Clock::now()});
        });
        const JSValue params(JSObject{{"root", JSValue(root)}, {"query", JSValue(kPhrase)}, {"limit", JSValue(50)}});
        for (CoreMethod& method : methods) {
            if (method.name == "library.search") std::get<CoreMethod::Ordered>(method.body).call(params, reply);
        }
        return future;
    }
};

double wallOf(const std::string& command) {
    const auto began = Clock::now();
    if (std::system((command + " > /dev/null").c_str()) != 0) return -1;
    return bench::seconds(began);
}

std::string totalOf(const CoreReply::Outcome& outcome) {
    if (const auto* value = std::get_if<CoreMethodResult>(&outcome)) {
        const JSValue* total = value->ordered ? (*value->ordered)["total"] : nullptr;
        return total ? total->compact() : "?";
    }
    try {
        std::get<CoreFailure>(outcome).raise();
    } catch (const std::exception& error) {
        return error.what();
    }
}

void BM_LibrarySearch(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / "orvane-bench-library-search";
    fs::remove_all(folder);
    const int meetings = meetingCount();
    const std::string root = generate(folder, meetings);
    Core core;
    const bool ripgrep = std::system("rg --version > /dev/null 2>&1") == 0;
    const std::string rg = "cd " + root +
                           " && rg --fixed-strings --ignore-case --count-matches --glob transcript.json '" + kPhrase +
                           "' .";

    const auto compare = [&](const char* label) {
        std::vector<double> searched, single, threaded;
        std::string total;
        for (int round = 0; round < 5; ++round) {
            const auto began = Clock::now();
            auto answer = core.search(root).get();
            searched.push_back(std::chrono::duration<double>(answer.second - began).count());
            total = totalOf(answer.first);
            if (ripgrep) {
                single.push_back(wallOf(rg + " -j1"));
                threaded.push_back(wallOf(rg));
            }
        }
        state.counters[std::string(label) + "_search_s"] = bench::median(searched);
        if (ripgrep) {
            state.counters[std::string(label) + "_vs_rg_j1"] = bench::median(searched) / bench::median(single);
            state.counters[std::string(label) + "_vs_rg"] = bench::median(searched) / bench::median(threaded);
            state.counters[std::string(label) + "_rg_j1_s"] = bench::median(single);
        }
        std::fprintf(stderr, "%s: total %s\n", label, total.c_str());
    };

    for (auto _ : state) {
        compare("original");

        // A newer search replaces the running one.
        auto older = core.search(root);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto second = Clock::now();
        auto newer = core.search(root);
        const auto replaced = older.get();
        state.counters["replaced_ms"] = std::chrono::duration<double, std::milli>(replaced.second - second).count();
        std::fprintf(stderr, "older search: %s\n", totalOf(replaced.first).c_str());
        newer.get();

        // A get waits behind 20 publications queued just before it.
        std::vector<std::thread> publishers;
        for (int n = 0; n < 20; ++n) {
            publishers.emplace_back([&, n] {
                core.handlers.composition->publishCurrentTranscript(root, generatedMeetingId(n + 1), std::nullopt);
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const auto queued = Clock::now();
        core.handlers.composition->detail(root, JSObject{{"meetingId", JSValue(generatedMeetingId(meetings / 2))}});
        state.counters["get_behind_20_publications_ms"] = bench::seconds(queued) * 1000;
        for (std::thread& publisher : publishers) publisher.join();

        for (int n = 20; n < meetings; ++n) {
            core.handlers.composition->publishCurrentTranscript(root, generatedMeetingId(n + 1), std::nullopt);
        }
        compare("published");

        // One meeting read live (projected and verified) against its snapshot.
        const JSObject live{{"meetingId", JSValue(generatedMeetingId(7))}};
        const JSObject snapshot{{"meetingId", JSValue(generatedMeetingId(7))}, {"preferCurrent", JSValue(true)}};
        std::vector<double> liveTimes, snapshotTimes;
        for (int round = 0; round < 5; ++round) {
            auto began = Clock::now();
            core.handlers.composition->detail(root, live);
            liveTimes.push_back(bench::seconds(began));
            began = Clock::now();
            core.handlers.composition->detail(root, snapshot);
            snapshotTimes.push_back(bench::seconds(began));
        }
        state.counters["get_live_ms"] = bench::median(liveTimes) * 1000;
        state.counters["get_snapshot_ms"] = bench::median(snapshotTimes) * 1000;
        state.counters["get_live_vs_snapshot"] = bench::median(liveTimes) / bench::median(snapshotTimes);
    }
    state.counters["meetings"] = meetings;
    fs::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_LibrarySearch)->Unit(benchmark::kSecond)->Iterations(1);
