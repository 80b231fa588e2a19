// "library.search" of one word over a generated library of short meetings
// (120 final segments of about 26 words each, alternating sources; the word in
// about one segment in a hundred and in a few titles), in one run beside a
// plain scan of the same "transcript.json" files (read, bytes compared with
// memmem, one thread) and ripgrep when installed (`rg -c -i -F word`, its
// default threads and -j1). Rounds alternate; medians are compared.
//
// 1,000 meetings by default (about 35 MB); ORVANE_BENCH_SEARCH_MEETINGS=10000
// gives the full library of about 353 MB. The library stays in the temporary
// folder between runs and is made again only when its size changes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "BenchTimers.hpp"
#include "TranscriptComposition/CompositionHandlers.hpp"
#include "TranscriptComposition/GeneratedLibrary.hpp"

namespace {

using namespace orvane;
using bench::generatedMeetingId;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSegments = 120;
const std::string kWord = "budget";

int meetingCount() {
    const char* given = std::getenv("ORVANE_BENCH_SEARCH_MEETINGS");
    const int count = given ? std::atoi(given) : 0;
    return count > 0 ? count : 1'000;
}

// Several meetings share each start, so that the listing's order breaks ties.
std::string iso(int n) {
    char buffer[64];
    const int slot = n / 3;
    std::snprintf(buffer, sizeof buffer, "2026-%02d-%02dT%02d:00:00.000Z", 1 + (slot / 240) % 12, 1 + (slot / 8) % 28,
                  8 + slot % 8);
    return buffer;
}

void generate(const fs::path& root, int meetings) {
    std::mt19937 random(53);
    std::uniform_int_distribution<std::size_t> word(0, std::size(bench::kGeneratedWords) - 1);
    std::uniform_int_distribution<int> hundred(0, 99);
    for (int n = 0; n < meetings; ++n) {
        const std::string id = generatedMeetingId(n + 1);
        fs::create_directories(root / id);
        const std::string startedAt = iso(n);
        JSObject manifest{{"schemaVersion", JSValue(1)},
                          {"id", JSValue(id)},
                          {"title", JSValue(n % 50 == 7 ? "Budget review" : "Weekly sync")},
                          {"titleOrigin", JSValue("placeholder")},
                          {"startedAt", JSValue(startedAt)},
                          {"endedAt", JSValue(startedAt)},
                          {"status", JSValue("completed")},
                          {"captureMode", JSValue("all-system")}};
        std::ofstream(root / id / "manifest.json") << JSValue(std::move(manifest)).pretty() << "\n";
        bench::writeGeneratedTranscript(root / id, id, startedAt, kSegments, [&](int) {
            std::string text;
            for (int w = 0; w < 26; ++w) {
                if (w) text += ' ';
                text += bench::kGeneratedWords[word(random)];
            }
            if (hundred(random) == 0) {
                text += " the ";
                text += kWord;
            }
            return text;
        });
    }
}

// The library of that size, made unless a finished one is there.
fs::path library(int meetings) {
    const fs::path folder = fs::temp_directory_path() / "orvane-bench-library-search-scale";
    const fs::path done = folder / ("done-" + std::to_string(meetings));
    if (fs::exists(done)) return folder / "root";
    fs::remove_all(folder);
    generate(folder / "root", meetings);
    std::ofstream(done) << "\n";
    return folder / "root";
}

struct Core {
    CoreOutput output{-1};
    bench::CompositionHandlers handlers{output, [next = 100'000]() mutable { return generatedMeetingId(next++); }};
    std::vector<CoreMethod> methods = handlers.composition->methods();

    // "library.search" as the server sends it; the answer's total.
    std::string search(const std::string& root) {
        std::promise<std::string> done;
        auto reply = std::make_shared<CoreReply>([&done](CoreReply::Outcome outcome) {
            if (const auto* value = std::get_if<CoreMethodResult>(&outcome)) {
                const JSValue* total = value->ordered ? (*value->ordered)["total"] : nullptr;
                done.set_value(total ? total->compact() : "?");
                return;
            }
            try {
                std::get<CoreFailure>(outcome).raise();
            } catch (const std::exception& error) {
                done.set_value(error.what());
            }
        });
        const JSValue params(JSObject{{"root", JSValue(root)}, {"query", JSValue(kWord)}, {"limit", JSValue(50)}});
        for (CoreMethod& method : methods) {
            if (method.name == "library.search") std::get<CoreMethod::Ordered>(method.body).call(params, reply);
        }
        return done.get_future().get();
    }
};

// Every transcript read whole and its bytes compared with memmem: the
// occurrences of the word as written.
long scan(const fs::path& root) {
    long found = 0;
    std::vector<char> buffer;
    for (const auto& folder : fs::directory_iterator(root)) {
        const int descriptor = ::open((folder.path() / "transcript.json").c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) continue;
        buffer.resize(static_cast<std::size_t>(fs::file_size(folder.path() / "transcript.json")));
        std::size_t have = 0;
        while (have < buffer.size()) {
            const ssize_t got = ::read(descriptor, buffer.data() + have, buffer.size() - have);
            if (got <= 0) break;
            have += static_cast<std::size_t>(got);
        }
        ::close(descriptor);
        const char* at = buffer.data();
        const char* end = buffer.data() + have;
        while (const void* hit = memmem(at, static_cast<std::size_t>(end - at), kWord.data(), kWord.size())) {
            ++found;
            at = static_cast<const char*>(hit) + kWord.size();
        }
    }
    return found;
}

double wallOf(const std::string& command) {
    const auto began = Clock::now();
    if (std::system((command + " > /dev/null").c_str()) != 0) return -1;
    return bench::seconds(began);
}

void BM_LibrarySearchScale(benchmark::State& state) {
    const int meetings = meetingCount();
    const std::string root = library(meetings).string();
    Core core;
    const bool ripgrep = std::system("rg --version > /dev/null 2>&1") == 0;
    const std::string rg = "cd " + root + " && rg -c -i -F --glob transcript.json " + kWord + " .";
    for (auto _ : state) {
        std::vector<double> searched, scanned, threaded, single;
        std::string total;
        long occurrences = 0;
        // The first round warms the page cache and the listing's memory.
        for (int round = 0; round < 6; ++round) {
            auto began = Clock::now();
            total = core.search(root);
            const double searchSeconds = bench::seconds(began);
            began = Clock::now();
            occurrences = scan(root);
            const double scanSeconds = bench::seconds(began);
            const double rgSeconds = ripgrep ? wallOf(rg) : 0;
            const double rgSingle = ripgrep ? wallOf(rg + " -j1") : 0;
            if (round == 0) continue;
            searched.push_back(searchSeconds);
            scanned.push_back(scanSeconds);
            threaded.push_back(rgSeconds);
            single.push_back(rgSingle);
        }
        state.counters["meetings"] = meetings;
        state.counters["search_s"] = bench::median(searched);
        state.counters["memmem_scan_s"] = bench::median(scanned);
        state.counters["search_vs_memmem"] = bench::median(searched) / bench::median(scanned);
        if (ripgrep) {
            state.counters["rg_s"] = bench::median(threaded);
            state.counters["rg_j1_s"] = bench::median(single);
            state.counters["search_vs_rg"] = bench::median(searched) / bench::median(threaded);
            state.counters["search_vs_rg_j1"] = bench::median(searched) / bench::median(single);
        }
        std::fprintf(stderr, "search total %s, occurrences in the files %ld\n", total.c_str(), occurrences);
    }
}

}  // namespace

BENCHMARK(BM_LibrarySearchScale)->Unit(benchmark::kSecond)->Iterations(1);
