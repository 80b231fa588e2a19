// Library search and reads over corrected meetings against the same meetings
// uncorrected, in one run: libraries of 100 and of 1,000 meetings of 400
// final segments, and with ORVANE_BENCH_FULL=1 one of 10,000 meetings of 120
// (the searched phrase in about 1% of them), each once as
// saved and once with three chained corrections per meeting published
// through "library.correctTranscript", as the renderer's edits are.
// - "repeated<N>": the median "library.search" of the phrase, five times in
//   one core after its first search, corrected over uncorrected.
// - "first<N>": the first search of a core made afresh over the folder (the
//   page cache warm), the median of three, corrected over uncorrected.
// - "read50": "ui.meetings.read" of 50 meetings in turn, after one such pass,
//   the median of three passes, corrected over uncorrected.
// - "keptMBAt10000": the heap what the handlers keep after a first search of
//   the 1,000 corrected meetings takes above what they keep of the same
//   meetings uncorrected, for 10,000 such meetings; "keptRevisions1000" and
//   "keptSearches1000" count the revision files and meetings kept.
// - "afterOpen<N>", "afterOpen2s<N>": the first search of a core made
//   afresh whose library the renderer opened first ("library.session.open"),
//   sent at once and 2 s after the open, corrected over uncorrected, the
//   median of three; "..._ms" give the corrected side's.
// - "afterOpenUnwarmed<N>", "afterOpen2sUnwarmed<N>": the same with the
//   composition not told of the open, so that nothing reads ahead.
// - "sweep2sOverNone<N>" (1,000 and 10,000): the search of the corrected
//   library sent 2 s after the open, as the library's sweep of temporaries
//   begins, over the same search with the library not told of the open, so
//   that nothing is swept; the median of eight each, "sweep2s<N>_ms" the
//   swept side's.
// - "list1000DuringWarmUp", "read1000DuringWarmUp", "correct1000DuringWarmUp":
//   "ui.meetings.list", "ui.meetings.read" of one meeting and a correction of
//   the 1,000 corrected meetings (a copy), sent right after the open, while
//   the composition reads ahead, over the same without that reading; the
//   median of three.
// - "open<N>DuringWarmUp", "reopen<N>DuringWarmUp", "openOther<N>DuringWarmUp"
//   (1,000 and 10,000): the open of the corrected library itself, a second
//   open of it and the open of the next smaller corrected library, both
//   sent at once after the first, with the reading ahead over without it.
// - "residentWarmedMB<N>" (1,000 and 10,000): the resident size once the
//   reading ahead after the open of the corrected library is done, no search
//   made, above the size before the core was made; "residentWarmingPeakMB<N>"
//   the most it reached while the reading ran (sampled every 5 ms),
//   "keptWarmed<N>" the meetings it kept and "keptWarmedMB<N>" the heap the
//   search holds for them. "...Plain..." give the same for the uncorrected
//   library, "residentWarmedOverPlainMB<N>" the difference.
// - "residentCorrectedMB1000", "residentPlainMB1000": the resident size of
//   the process (/proc/self/statm) after that first search above what it was
//   before the core was made, the heap trimmed then. The heap in use does
//   not show the freed pages the allocator keeps; this does.
// - "firstCpu<N>": the processor time of that first search of the corrected
//   library (every thread of the process), over the Python floor: CPython's
//   json.loads, a compact json.dumps and SHA-256 of every revision file of
//   that library, on one thread ("json-floor.py" beside this file, run as a
//   child once per size). "firstCpu<N>_s" and "pythonFloor<N>_s" are the two.
// - "jsonVsPython<N>": the same reading of those files by the core's own
//   reader, on one thread (JSValue::parse, then the digest of the compact
//   text, CoreSHA256::hexOfCompact), over the Python floor. The digests must
//   match CPython's, file by file.
// - "readingFloorAfterOpen<N>": that reading alone, spread evenly over every
//   processor this process may run on, over the uncorrected first search at
//   once after the open: the ratio the corrected side would have if reading
//   each revision file once were all it did.
// Other times are wall times; "..._ms" give the corrected side's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchTimers.hpp"
#include "OrderedCall.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "TranscriptComposition/CompositionHandlers.hpp"
#include "TranscriptComposition/GeneratedLibrary.hpp"
#include "BenchFiles.hpp"
#include "BenchSize.hpp"
#include "support/BuildPaths.hpp"

namespace {

using namespace orvane;
using bench::generatedMeetingId;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSegments = 400;
// The largest library's meetings are shorter, as a year of weekly calls.
constexpr int kLargestSegments = 120;
constexpr int kCorrections = 3;
const std::string kPhrase = "quarterly budget";

// The revision files of a library, in order.
std::vector<fs::path> revisionFiles(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& meeting : fs::directory_iterator(root)) {
        const fs::path folder = meeting.path() / "transcript-revisions";
        if (!fs::is_directory(folder)) continue;
        for (const auto& file : fs::directory_iterator(folder)) files.push_back(file.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct FloorRun {
    double seconds = 0;
    std::vector<std::string> digests;
};

// CPython's reading of the files: its processor time and the digest of each.
FloorRun pythonFloor(const std::vector<fs::path>& files, const fs::path& scratch) {
    const fs::path list = scratch / "revision-files.txt";
    {
        std::ofstream out(list);
        for (const fs::path& file : files) out << file.string() << "\n";
    }
    const std::string command =
        "python3 '" + test::sourcePath("bench/TranscriptComposition/json-floor.py") + "' < '" + list.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    FloorRun run;
    if (!pipe) return run;
    std::string text;
    char buffer[4096];
    while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, count);
    if (::pclose(pipe) != 0) return run;
    std::istringstream lines(text);
    std::string line;
    if (std::getline(lines, line)) run.seconds = std::stod(line);
    while (std::getline(lines, line)) run.digests.push_back(line);
    return run;
}

// The processors this process may run on (a taskset narrows them).
double processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

// The core's own reading of the same files, on this thread.
FloorRun ownReading(const std::vector<fs::path>& files) {
    FloorRun run;
    const double began = bench::threadSeconds();
    for (const fs::path& file : files) {
        const JSValue value = JSValue::parse(bench::readText(file));
        run.digests.push_back(CoreSHA256::hexOfCompact(value));
    }
    run.seconds = bench::threadSeconds() - began;
    return run;
}

// The same meetings in every folder made with the same count.
void generate(const fs::path& root, int meetings) {
    bench::writeGeneratedLibrary(root, meetings, meetings > 1'000 ? kLargestSegments : kSegments, kPhrase);
}

std::size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

// The resident size of the process, in bytes.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The handlers of a core over one folder, with the gateway open on it.
struct Core {
    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{sink};
    int next = 100'000;
    std::string root;
    bench::CompositionHandlers handlers{output, [this] { return generatedMeetingId(next++); }};
    std::shared_ptr<CoreLocalCalls> local;
    std::shared_ptr<UIGatewayHandler> gateway;

    // With `open`, the library is opened as the renderer opens it, listing
    // and all; with `warm`, the composition is told of it as the core's
    // wiring tells it, and reads ahead for the first search; with `sweep`,
    // the library handler too, which sweeps the library's temporaries.
    explicit Core(std::string folder, bool open = false, bool warm = true, bool sweep = true)
        : root(std::move(folder)) {
        local = std::make_shared<CoreLocalCalls>(
            std::vector<std::shared_ptr<CoreDomainHandler>>{handlers.revisions, handlers.library, handlers.speakers,
                                                            handlers.analysis, handlers.composition},
            &output);
        gateway = UIGatewayHandler::make(
            std::make_shared<AudioWork>(), &output, std::nullopt, false, [this] { return generatedMeetingId(next++); },
            2.0, [] { return std::int64_t{1'700'000'000'000}; }, [] { return std::string("UTC"); });
        gateway->connect(local);
        gateway->setLibraryTurn([library = sweep ? std::weak_ptr<MeetingLibraryHandler>(handlers.library)
                                                 : std::weak_ptr<MeetingLibraryHandler>(),
                                 composition = warm ? std::weak_ptr<TranscriptCompositionHandler>(handlers.composition)
                                                    : std::weak_ptr<TranscriptCompositionHandler>()](
                                    const std::string& opened, bool isOpen) {
            if (const auto handler = library.lock())
                isOpen ? handler->libraryOpened(opened) : handler->libraryClosed(opened);
            if (const auto handler = composition.lock())
                isOpen ? handler->libraryOpened(opened) : handler->libraryClosed(opened);
        });
        if (open) {
            bench::callOrdered(gateway->methods(), "library.session.open", JSValue::obj({{"root", JSValue(root)}}));
            return;
        }
        std::lock_guard guard(gateway->lock);
        gateway->root = root;
    }
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    ~Core() {
        gateway->shutdown();
        gateway.reset();
        handlers.shutdown();
        ::close(sink);
    }

    // The search's wall time, and its total.
    std::pair<double, std::string> search() {
        const auto began = Clock::now();
        const JSValue answer = bench::callOrdered(
            handlers.composition->methods(), "library.search",
            JSValue(JSObject{{"root", JSValue(root)}, {"query", JSValue(kPhrase)}, {"limit", JSValue(50)}}));
        const double took = bench::seconds(began);
        const JSValue* total = answer["total"];
        return {took, total ? total->compact() : "?"};
    }
    double read50() {
        const auto began = Clock::now();
        for (int n = 0; n < 50; ++n) {
            benchmark::DoNotOptimize(bench::callOrdered(
                gateway->methods(), "ui.meetings.read",
                JSValue::obj({{"request", JSValue::obj({{"meetingId", JSValue(generatedMeetingId(n + 1))}})}})));
        }
        return bench::seconds(began);
    }
    // Three chained corrections of each meeting, each published as the current transcript.
    bool correct(int meetings) {
        for (int n = 0; n < meetings; ++n) {
            const std::string id = generatedMeetingId(n + 1);
            std::string digest = CoreSHA256::hex(bench::readText(fs::path(root) / id / "transcript.json"));
            std::optional<JSValue> revision;
            for (int c = 0; c < kCorrections; ++c) {
                JSObject params{
                    {"root", JSValue(root)},
                    {"meetingId", JSValue(id)},
                    {"transcriptSha256", JSValue(digest)},
                    {"corrections", JSValue(JSValue::Array{JSValue(
                                        JSObject{{"source", JSValue(c % 2 ? "system-audio" : "microphone")},
                                                 {"segmentId", JSValue("s" + std::to_string(10 * c + c % 2))},
                                                 {"text", JSValue("the plan as corrected " + std::to_string(c))}})})},
                    {"publishedAt", JSValue("2026-03-01T12:00:00.000Z")}};
                if (revision) params.set("transcriptRevisionId", *revision);
                const JSValue published = local->call("library.correctTranscript", JSValue(std::move(params)), 600);
                const JSValue* detail = published["detail"];
                if (!detail || !(*detail)["transcriptRevisionId"] || !(*detail)["transcriptSha256"]) return false;
                revision = *(*detail)["transcriptRevisionId"];
                digest = *(*detail)["transcriptSha256"]->string();
            }
        }
        return true;
    }
};

// The calls a renderer sends right after the open of the corrected library,
// while the composition reads ahead, over the same calls without that
// reading, the median of three each; and the resident size the reading
// leaves once done.
void duringWarmUp(benchmark::State& state, const std::string& corrected, const fs::path& folder) {
    // Corrections go to a copy, so the library measured before stays as it was.
    const fs::path edits = folder / "corrected-edits";
    fs::remove_all(edits);
    fs::copy(corrected, edits, fs::copy_options::recursive);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int edited = 0;
    // As the renderer sends it, through the gateway.
    const auto correction = [&](Core& core) {
        const std::string id = generatedMeetingId(1 + 37 * edited++);
        const JSValue request = JSValue::obj(
            {{"meetingId", JSValue(id)},
             {"transcriptSha256",
              JSValue(CoreSHA256::hex(bench::readText(fs::path(core.root) / id / "transcript.json")))},
             {"corrections", JSValue(JSValue::Array{JSValue(JSObject{{"source", JSValue("microphone")},
                                                                     {"segmentId", JSValue("s2")},
                                                                     {"text", JSValue("the plan as edited")}})})}});
        benchmark::DoNotOptimize(bench::callOrdered(core.gateway->methods(), "ui.meetings.correctTranscript",
                                                    JSValue::obj({{"request", request}})));
    };
    struct Call {
        const char* name;
        bool edits;
        std::function<void(Core&)> send;
    };
    const std::vector<Call> calls{
        {"list1000DuringWarmUp", false,
         [](Core& core) {
             benchmark::DoNotOptimize(bench::callOrdered(core.gateway->methods(), "ui.meetings.list", JSValue()));
         }},
        {"read1000DuringWarmUp", false,
         [](Core& core) {
             benchmark::DoNotOptimize(bench::callOrdered(
                 core.gateway->methods(), "ui.meetings.read",
                 JSValue::obj({{"request", JSValue::obj({{"meetingId", JSValue(generatedMeetingId(500))}})}})));
         }},
        {"correct1000DuringWarmUp", true, correction},
    };
    for (const Call& call : calls) {
        std::vector<double> warmed, unwarmed;
        for (int round = 0; round < 3; ++round) {
            for (const bool warm : {true, false}) {
                Core core(call.edits ? edits.string() : corrected, true, warm);
                const auto began = Clock::now();
                call.send(core);
                (warm ? warmed : unwarmed).push_back(bench::seconds(began));
            }
        }
        state.counters[call.name] = bench::median(warmed) / bench::median(unwarmed);
        state.counters[std::string(call.name) + "_ms"] = bench::median(warmed) * 1000;
    }
    fs::remove_all(edits);
}

// The core's resident size once the reading ahead after the open of `root`
// is done, no search made: above the size before the core was made, the
// most it reached meanwhile (sampled every 5 ms), the meetings kept and the
// heap the search's cache of them holds.
void residentWarmed(benchmark::State& state, const std::string& root, const std::string& side,
                    const std::string& size) {
    ::malloc_trim(0);
    const std::size_t residentBefore = residentBytes();
    std::atomic<bool> sampling{true};
    std::atomic<std::size_t> peak{residentBytes()};
    std::thread sampler([&] {
        while (sampling) {
            const std::size_t now = residentBytes();
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    Core core(root, true, true);
    MeetingSearchCache& cache = core.handlers.composition->composition(root)->searched();
    // Done once nothing more is kept and the process is all but idle for half a second.
    std::size_t seen = cache.size();
    for (int wait = 0; wait < 240; ++wait) {
        const double cpu = bench::processSeconds();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const std::size_t now = cache.size();
        if (now == seen && bench::processSeconds() - cpu < 0.05) break;
        seen = now;
    }
    sampling = false;
    sampler.join();
    const double mb = 1e6;
    state.counters["residentWarmed" + side + "MB" + size] =
        (static_cast<double>(residentBytes()) - static_cast<double>(residentBefore)) / mb;
    state.counters["residentWarming" + side + "PeakMB" + size] =
        (static_cast<double>(peak.load()) - static_cast<double>(residentBefore)) / mb;
    state.counters["keptWarmed" + side + size] = static_cast<double>(cache.size());
    const std::size_t heapBefore = heapInUse();
    cache.clear();
    state.counters["keptWarmed" + side + "MB" + size] =
        (static_cast<double>(heapBefore) - static_cast<double>(heapInUse())) / mb;
}

// The open of the corrected library with the reading ahead it starts; a
// second open of it, and the open of `other` from it, sent while that
// reading runs; each over the same without the reading, the median of three.
void opensDuringWarmUp(benchmark::State& state, const std::string& corrected, const std::string& other,
                       const std::string& size) {
    const auto open = [](Core& core, const std::string& root) {
        const auto began = Clock::now();
        bench::callOrdered(core.gateway->methods(), "library.session.open", JSValue::obj({{"root", JSValue(root)}}));
        return bench::seconds(began);
    };
    for (const char* kind : {"open", "reopen", "openOther"}) {
        const std::string_view which = kind;
        std::vector<double> warmed, unwarmed;
        for (int round = 0; round < 3; ++round) {
            for (const bool warm : {true, false}) {
                const auto began = Clock::now();
                Core core(corrected, true, warm);
                double took = bench::seconds(began);
                if (which != "open") took = open(core, which == "reopen" ? corrected : other);
                (warm ? warmed : unwarmed).push_back(took);
            }
        }
        const std::string name = kind + size + "DuringWarmUp";
        state.counters[name] = bench::median(warmed) / bench::median(unwarmed);
        state.counters[name + "_ms"] = bench::median(warmed) * 1000;
    }
}

void BM_CorrectedLibrarySearch(benchmark::State& state) {
    const fs::path folder = fs::temp_directory_path() / "orvane-bench-corrected-library-search";
    fs::remove_all(folder);
    struct Library {
        int meetings;
        std::string plain;
        std::string corrected;
    };
    std::vector<Library> libraries;
    std::vector<int> sizes{100, 1'000};
    if (bench::fullSize()) sizes.push_back(10'000);
    for (const int meetings : sizes) {
        const fs::path plain = folder / ("plain-" + std::to_string(meetings));
        const fs::path corrected = folder / ("corrected-" + std::to_string(meetings));
        generate(plain, meetings);
        generate(corrected, meetings);
        Core writer(corrected.string());
        if (!bench::holds(state, writer.correct(meetings), "a correction was not published")) return;
        libraries.push_back({meetings, plain.string(), corrected.string()});
    }
    // Files written within the last tenth of a second are read again until
    // their times settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    for (auto _ : state) {
        for (const Library& library : libraries) {
            const std::string size = std::to_string(library.meetings);
            std::vector<double> firstPlain, firstCorrected, firstCpu;
            std::string totals;
            for (int round = 0; round < 3; ++round) {
                for (const bool corrected : {false, true}) {
                    const std::size_t before = heapInUse();
                    // From a trimmed heap: what earlier cores left free is not counted.
                    ::malloc_trim(0);
                    const std::size_t residentBefore = residentBytes();
                    Core core(corrected ? library.corrected : library.plain);
                    const double cpuBefore = bench::processSeconds();
                    const auto [took, total] = core.search();
                    if (corrected) firstCpu.push_back(bench::processSeconds() - cpuBefore);
                    (corrected ? firstCorrected : firstPlain).push_back(took);
                    if (round == 0) totals += (corrected ? " corrected " : " uncorrected ") + total;
                    if (round == 0 && library.meetings == 1'000) {
                        const double kept = static_cast<double>(heapInUse()) - static_cast<double>(before);
                        state.counters[corrected ? "keptCorrectedMB1000" : "keptPlainMB1000"] = kept / 1e6;
                        const double resident =
                            static_cast<double>(residentBytes()) - static_cast<double>(residentBefore);
                        state.counters[corrected ? "residentCorrectedMB1000" : "residentPlainMB1000"] = resident / 1e6;
                        if (corrected) {
                            state.counters["keptRevisions1000"] =
                                static_cast<double>(core.handlers.revisions->store(library.corrected)->keptRevisions());
                            state.counters["keptSearches1000"] = static_cast<double>(
                                core.handlers.composition->composition(library.corrected)->searched().size());
                        }
                    }
                }
            }
            std::fprintf(stderr, "%s meetings, totals:%s\n", size.c_str(), totals.c_str());
            double plainAfterOpen = 0;
            for (const int waitMs : {0, 2'000}) {
                for (const bool warm : {true, false}) {
                    std::vector<double> openedPlain, openedCorrected;
                    for (int round = 0; round < 3; ++round) {
                        for (const bool corrected : {false, true}) {
                            Core core(corrected ? library.corrected : library.plain, true, warm);
                            std::this_thread::sleep_for(std::chrono::milliseconds(waitMs));
                            (corrected ? openedCorrected : openedPlain).push_back(core.search().first);
                        }
                    }
                    const std::string name =
                        (waitMs == 0 ? "afterOpen" + size : "afterOpen2s" + size) + (warm ? "" : "Unwarmed");
                    if (waitMs == 0 && warm) plainAfterOpen = bench::median(openedPlain);
                    state.counters[name] = bench::median(openedCorrected) / bench::median(openedPlain);
                    state.counters[name + "_ms"] = bench::median(openedCorrected) * 1000;
                }
            }
            if (library.meetings >= 1'000) {
                std::vector<double> swept, unswept;
                for (int round = 0; round < 8; ++round) {
                    for (const bool sweep : {true, false}) {
                        Core core(library.corrected, true, true, sweep);
                        std::this_thread::sleep_for(std::chrono::milliseconds(2'000));
                        (sweep ? swept : unswept).push_back(core.search().first);
                    }
                }
                state.counters["sweep2sOverNone" + size] = bench::median(swept) / bench::median(unswept);
                state.counters["sweep2s" + size + "_ms"] = bench::median(swept) * 1000;
            }
            if (library.meetings == 1'000) duringWarmUp(state, library.corrected, folder);
            if (library.meetings >= 1'000) {
                // The other library is the next smaller corrected one.
                opensDuringWarmUp(state, library.corrected, (&library - 1)->corrected, size);
                residentWarmed(state, library.corrected, "", size);
                residentWarmed(state, library.plain, "Plain", size);
                state.counters["residentWarmedOverPlainMB" + size] =
                    state.counters["residentWarmedMB" + size] - state.counters["residentWarmedPlainMB" + size];
            }
            state.counters["first" + size] = bench::median(firstCorrected) / bench::median(firstPlain);
            state.counters["first" + size + "_ms"] = bench::median(firstCorrected) * 1000;

            const std::vector<fs::path> files = revisionFiles(library.corrected);
            const FloorRun floor = pythonFloor(files, folder);
            const FloorRun own = ownReading(files);
            if (!bench::holds(state, floor.seconds > 0 && floor.digests == own.digests,
                              "CPython's digests of the revision files differ from the core's"))
                return;
            state.counters["pythonFloor" + size + "_s"] = floor.seconds;
            state.counters["firstCpu" + size + "_s"] = bench::median(firstCpu);
            state.counters["firstCpu" + size] = bench::median(firstCpu) / floor.seconds;
            state.counters["jsonVsPython" + size] = own.seconds / floor.seconds;
            state.counters["readingFloorAfterOpen" + size] = own.seconds / processors() / plainAfterOpen;

            Core plain(library.plain);
            Core corrected(library.corrected);
            plain.search();
            corrected.search();
            std::vector<double> repeatedPlain, repeatedCorrected;
            for (int round = 0; round < 5; ++round) {
                repeatedPlain.push_back(plain.search().first);
                repeatedCorrected.push_back(corrected.search().first);
            }
            state.counters["repeated" + size] = bench::median(repeatedCorrected) / bench::median(repeatedPlain);
            state.counters["repeated" + size + "_ms"] = bench::median(repeatedCorrected) * 1000;

            if (library.meetings == 100) {
                plain.read50();
                corrected.read50();
                std::vector<double> readPlain, readCorrected;
                for (int round = 0; round < 3; ++round) {
                    readPlain.push_back(plain.read50());
                    readCorrected.push_back(corrected.read50());
                }
                state.counters["read50"] = bench::median(readCorrected) / bench::median(readPlain);
                state.counters["read50_ms"] = bench::median(readCorrected) * 1000;
            }
        }
        state.counters["keptMBAt10000"] =
            (state.counters["keptCorrectedMB1000"] - state.counters["keptPlainMB1000"]) * 10;
    }
    fs::remove_all(folder);
}

}  // namespace

BENCHMARK(BM_CorrectedLibrarySearch)->Unit(benchmark::kSecond)->Iterations(1);
