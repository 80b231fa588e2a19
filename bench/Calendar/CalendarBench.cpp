// - "vsDoubleParse": `occurrences` of 2,048 near-maximal occurrences (about
//   7 MiB) from the companion double, against running the same double on the
//   same command and parsing its output with JSValue alone.
// - "vsParse": the preferences parse of a document at the store's
//   131,072-byte limit (JSValue parse, two validation passes and the print
//   between them) against the JSValue parse of the same bytes.
// - "vsRewrite": `claim` on a 4,096-entry attempts file against one read,
//   parse, compact print, write and sync of the same file.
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
#include "BenchTimers.hpp"
#include "Calendar/PreferencesAtLimit.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingAutomationStore.hpp"
#include "CoreDomain/Calendar/EventKitCalendar.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;

constexpr std::int64_t kStart = 1'700'000'000'000;

using bench::preferencesAtLimit;
using bench::readText;
using bench::seconds;

void BM_OccurrencesAgainstDoubleAndParse(benchmark::State& state) {
    test::TempFolder folder{"orvane-calendar-bench"};
    const std::string calendarId(512, 'c');
    JSValue::Array events;
    for (int i = 0; i < 2048; ++i) {
        std::string series = std::to_string(100000 + i);
        events.push_back(
            JSValue::obj({{"calendarId", JSValue(calendarId)},
                          {"seriesId", JSValue(std::string(512 - series.size(), 's') + series)},
                          {"occurrenceStartMs", JSValue(kStart)},
                          {"startMs", JSValue(kStart)},
                          {"endMs", JSValue(kStart + 3'600'000)},
                          {"title", JSValue(std::string(200, 't'))},
                          {"isRecurring", JSValue(true)},
                          {"status", JSValue("confirmed")},
                          {"meetingKey", JSValue("zoom:123456789")},
                          {"joinUrl", JSValue("https://zoom.us/j/123456789?pwd=" + std::string(2048 - 35, 'p'))}}));
    }
    const fs::path scenario = folder / "scenario.json";
    std::ofstream(scenario) << JSValue::obj({{"events", JSValue(std::move(events))}}).compact();
    auto runner = std::make_shared<PosixProcessRunner>();
    const std::map<std::string, std::string> environment{{"ORVANE_CALENDAR_SCENARIO", scenario.string()}};
    EventKitCalendar calendar(test::builtPath(ORVANE_CALENDAR_DOUBLE), runner, environment);
    const std::string command = JSValue::obj({{"command", JSValue("list-occurrences")},
                                              {"calendarIds", JSValue(JSValue::Array{JSValue(calendarId)})},
                                              {"startMs", JSValue(kStart)},
                                              {"endMs", JSValue(kStart + 3'600'000)}})
                                    .compact() +
                                "\n";
    ProcessRun run;
    run.executable = test::builtPath(ORVANE_CALENDAR_DOUBLE);
    run.environment = environment;
    run.input = std::vector<std::uint8_t>(command.begin(), command.end());
    run.maximumOutputBytes = EventKitCalendar::maximumReplyBytes;
    run.timeoutSeconds = 20;

    double own = 0;
    double baseline = 0;
    std::size_t replyBytes = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        auto answered = calendar.occurrences({calendarId}, kStart, kStart + 3'600'000);
        own += seconds(begin);
        if (!bench::holds(state, answered.size() == 2048, "the double did not answer 2,048 occurrences")) break;
        state.PauseTiming();
        begin = std::chrono::steady_clock::now();
        auto outcome = runner->start(run)->wait();
        benchmark::DoNotOptimize(JSValue::parse(
            std::string_view(reinterpret_cast<const char*>(outcome.stdout.data()), outcome.stdout.size())));
        baseline += seconds(begin);
        replyBytes = outcome.stdout.size();
        state.ResumeTiming();
    }
    state.counters["vsDoubleParse"] = own / baseline;
    state.counters["MiB"] = static_cast<double>(replyBytes) / (1 << 20);
}

void BM_PreferencesParseAgainstJSValue(benchmark::State& state) {
    const std::string bytes = preferencesAtLimit();
    double own = 0;
    double baseline = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(MeetingAssistantPreferences::parsing(JSValue::parse(bytes)));
        own += seconds(begin);
        state.PauseTiming();
        begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(JSValue::parse(bytes));
        baseline += seconds(begin);
        state.ResumeTiming();
    }
    state.counters["vsParse"] = own / baseline;
    state.counters["KiB"] = static_cast<double>(bytes.size()) / 1024;
}

void BM_ClaimAgainstRewrite(benchmark::State& state) {
    test::TempFolder folder{"orvane-automation-bench"};
    auto files = std::make_shared<PosixCoreFileSystem>();
    MeetingAutomationStore store(folder.path().string(), files);
    JSValue::Array attempts;
    for (int i = 0; i < 4096; ++i) {
        std::string series = std::to_string(100000 + i);
        attempts.push_back(MeetingAutomationAttempt{{std::string(150, 'c'), std::string(150, 's') + series, kStart},
                                                    MeetingAutomationAttempt::State::saved,
                                                    kStart}
                               .json());
    }
    const fs::path path = folder / MeetingAutomationStore::fileName;
    std::ofstream(path)
        << JSValue::obj({{"schemaVersion", JSValue(1)}, {"attempts", JSValue(std::move(attempts))}}).compact() << "\n";
    const MeetingOccurrenceIdentity present{std::string(150, 'c'), std::string(150, 's') + "100000", kStart};
    const fs::path copy = folder / "baseline.json";

    double own = 0;
    double baseline = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(store.claim(present, kStart));
        own += seconds(begin);
        state.PauseTiming();
        begin = std::chrono::steady_clock::now();
        std::string text = JSValue::parse(readText(path)).compact() + "\n";
        int descriptor = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        benchmark::DoNotOptimize(::write(descriptor, text.data(), text.size()));
        ::fsync(descriptor);
        ::close(descriptor);
        baseline += seconds(begin);
        state.ResumeTiming();
    }
    state.counters["vsRewrite"] = own / baseline;
    state.counters["MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
}

}  // namespace

BENCHMARK(BM_OccurrencesAgainstDoubleAndParse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PreferencesParseAgainstJSValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClaimAgainstRewrite)->Unit(benchmark::kMillisecond)->Iterations(20);
