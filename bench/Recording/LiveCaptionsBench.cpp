// How long a final live line waits before the recording is told of it, on an
// idle disk and beside a second process that writes a large file with
// fdatasync in a loop on the same disk, after 20, 500 and 2,000 lines. Per
// probe line, three delays from receive():
// - told: the line's event, as the live transcript tells it now;
// - wholeFile: the whole-file write that holds it in place, which the line
//   waited for when it was told only after that write;
// - tellFirst: the old order, told before the write is queued, taken from a
//   provisional copy of the line, which goes the same way up to its event.
// Counters are in milliseconds: the median, the 90th percentile and the most.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <sys/wait.h>
#include <vector>

#include "BenchTimers.hpp"
#include "CoreDomain/Recording/LiveTranscript.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A second process writing 256 MB files with fdatasync in a loop, in a folder
// of its own beside the transcript's, until it is dropped.
class BusyDisk {
public:
    explicit BusyDisk(const fs::path& folder) : folder_(folder) {
        fs::create_directories(folder_);
        pid_ = ::fork();
        if (pid_ == 0) {
            // A group of its own, so that dropping it ends the dd it runs.
            ::setpgid(0, 0);
            const std::string target = "of=" + (folder_ / "busy").string();
            for (;;) {
                const pid_t dd = ::fork();
                if (dd == 0) {
                    ::execlp("dd", "dd", "if=/dev/zero", target.c_str(), "bs=1M", "count=256", "conv=fdatasync",
                             "status=none", static_cast<char*>(nullptr));
                    ::_exit(127);
                }
                int status = 0;
                ::waitpid(dd, &status, 0);
                if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(1);
            }
        }
        // Let the writer fill the disk's queue.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    ~BusyDisk() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

private:
    fs::path folder_;
    pid_t pid_ = -1;
};

std::string benchLine(const std::string& id, double startMs, bool isFinal) {
    return R"({"type":"segment","id":")" + id + R"(","source":"microphone","startMs":)" + std::to_string(startMs) +
           R"(,"endMs":)" + std::to_string(startMs + 900) +
           R"(,"text":"a few words of a meeting that goes on","isFinal":)" + (isFinal ? "true" : "false") + "}";
}

double percentile(std::vector<double> values, double share) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

void BM_FinalLineDelay(benchmark::State& state) {
    const int before = static_cast<int>(state.range(0));
    const bool busy = state.range(1) != 0;
    const fs::path root = fs::temp_directory_path() / ("orvane-captions-" + std::to_string(::getpid()));
    fs::create_directories(root);
    PosixCoreFileSystem files;
    TranscriptWrites writes;
    std::vector<double> told;
    std::vector<double> wholeFile;
    std::vector<double> tellFirst;
    for (auto _ : state) {
        std::optional<BusyDisk> disk;
        if (busy) disk.emplace(root / "busy");
        const fs::path folder = root / "meeting";
        fs::create_directories(folder);
        std::mutex lock;
        std::string awaited;
        Clock::time_point sent;
        std::optional<double> heard;
        std::atomic<int> ids{0};
        LiveTranscript::Setup setup;
        setup.sessionId = "bench";
        setup.path = (folder / "transcript.json").string();
        setup.fileSystem = &files;
        setup.makeID = [&] { return std::to_string(++ids); };
        setup.writes = &writes;
        setup.emit = [&](const JSValue& event) {
            const JSValue* segment = event["segment"];
            if (!segment || *(*segment)["id"]->string() != awaited) return;
            heard = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        };
        auto transcript = LiveTranscript::make(std::move(setup));
        transcript->receive(R"({"type":"ready"})");
        transcript->open();
        for (int index = 0; index < before; ++index)
            transcript->receive(benchLine("line-" + std::to_string(index), index * 1'000.0, true));
        transcript->awaitCheckpoints();
        const auto hear = [&](const std::string& id, const std::string& line) {
            {
                std::lock_guard guard(lock);
                awaited = id;
                heard.reset();
                sent = Clock::now();
            }
            transcript->receive(line);
            for (;;) {
                {
                    std::lock_guard guard(lock);
                    if (heard) return *heard;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        };
        for (int probe = 0; probe < 27; ++probe) {
            const double startMs = (before + probe) * 1'000.0;
            tellFirst.push_back(
                hear("copy-" + std::to_string(probe), benchLine("copy-" + std::to_string(probe), startMs, false)));
            const std::string id = "probe-" + std::to_string(probe);
            told.push_back(hear(id, benchLine(id, startMs + 1, true)));
            writes.waitSettled("bench", Clock::now() + std::chrono::seconds(30), std::chrono::microseconds(100), {});
            wholeFile.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        transcript->receive(R"({"type":"stopped"})");
        transcript->finish(false, 30);
        transcript->awaitCheckpoints();
        fs::remove_all(folder);
    }
    fs::remove_all(root);
    const auto report = [&](const std::string& name, const std::vector<double>& values) {
        state.counters[name + "P50"] = percentile(values, 0.5);
        state.counters[name + "P90"] = percentile(values, 0.9);
        state.counters[name + "Max"] = percentile(values, 1.0);
    };
    report("told", told);
    report("wholeFile", wholeFile);
    report("tellFirst", tellFirst);
}
BENCHMARK(BM_FinalLineDelay)
    ->ArgsProduct({{20, 500, 2'000}, {0, 1}})
    ->ArgNames({"lines", "busyDisk"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace orvane
