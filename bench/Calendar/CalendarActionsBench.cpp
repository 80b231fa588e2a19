// Two calendar paths that run the companion, each beside the bare runs of the
// companion double on the same command lines (read from the double's log):
// - "vsDoubleRunsAndParse": "calendar.planner" through the real core over 31
//   days with 2,048 near-maximal occurrences (a result of several MiB, read
//   back as a transfer), against the double's runs for that planner plus one
//   JSValue parse of its occurrence reply.
// - "vsDoubleRuns": `resolveReminder` of 32 identities against the same
//   number of bare double runs.
// Each iteration times the operation and its baseline right after it; the
// counters are ratios of the two sums.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BenchTimers.hpp"
#include "CoreDomain/Calendar/CalendarEventActions.hpp"
#include "CoreDomain/Calendar/EventKitCalendar.hpp"
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using bench::seconds;

constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kRangeMs = 2'678'400'000;

// The command lines the double logged, in order.
std::vector<std::string> loggedCommands(const fs::path& log) {
    std::vector<std::string> commands;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("command ")) commands.push_back(line.substr(8));
    }
    return commands;
}

// Runs the double once on each command line; the last reply is returned.
std::string runDouble(const PosixProcessRunner& runner, const std::string& executable,
                      const std::map<std::string, std::string>& environment, const std::vector<std::string>& commands) {
    std::string reply;
    for (const std::string& command : commands) {
        ProcessRun run;
        run.executable = executable;
        run.environment = environment;
        const std::string line = command + "\n";
        run.input = std::vector<std::uint8_t>(line.begin(), line.end());
        run.maximumOutputBytes = EventKitCalendar::maximumReplyBytes;
        run.timeoutSeconds = 20;
        const ProcessOutcome outcome = runner.start(run)->wait();
        reply.assign(outcome.stdout.begin(), outcome.stdout.end());
    }
    return reply;
}

// A near-maximal occurrence: long ids, title and join link.
JSValue bigOccurrence(int i, std::int64_t startMs) {
    const std::string series = std::to_string(100000 + i);
    return JSValue::obj({{"calendarId", JSValue("work")},
                         {"seriesId", JSValue(std::string(512 - series.size(), 's') + series)},
                         {"occurrenceStartMs", JSValue(startMs)},
                         {"startMs", JSValue(startMs)},
                         {"endMs", JSValue(startMs + 1'800'000)},
                         {"title", JSValue(std::string(200, 't'))},
                         {"isRecurring", JSValue(true)},
                         {"status", JSValue("confirmed")},
                         {"meetingKey", JSValue("zoom:123456789")},
                         {"joinUrl", JSValue("https://zoom.us/j/123456789?pwd=" + std::string(2048 - 35, 'p'))}});
}

// The text of a result, read back through "core.transfer.read" when it came as a transfer.
std::string resultText(testing::CoreShell& core, const JSONValue& reply) {
    const JSONValue* result = reply["result"];
    if (result == nullptr) return {};
    const JSONValue* transfer = (*result)["$transfer"];
    if (transfer == nullptr) return result->serialized();
    std::string text;
    for (int chunk = 0;; ++chunk) {
        JSONValue::Object params;
        params["transferId"] = *transfer;
        params["offset"] = JSONValue(static_cast<double>(text.size()));
        // Named values: g++ 12 misreads the temporaries' variant as uninitialised.
        const JSONValue id(static_cast<double>(10'000 + chunk));
        const JSONValue request(std::move(params));
        core.request(id, "core.transfer.read", request);
        const JSONValue answer = core.frame();
        const JSONValue* read = answer["result"];
        if (read == nullptr) return {};
        const auto bytes = wireBase64Decoded(*(*read)["bytes"]->string());
        if (!bytes) return {};
        text.append(bytes->begin(), bytes->end());
        if (*(*read)["done"]->boolean()) return text;
    }
}

void BM_PlannerOverTheWireAgainstDoubleRunsAndParse(benchmark::State& state) {
    test::TempFolder profile{"orvane-planner-bench-profile"};
    test::TempFolder fixture{"orvane-planner-bench-fixture"};
    const fs::path companion = fixture / "orvane-calendar";
    fs::copy_file(test::builtPath(ORVANE_CALENDAR_DOUBLE), companion);
    const fs::path log = fixture / "calendar.log";
    const std::int64_t rangeStart = kStart - kDay;
    JSValue::Array events;
    for (int i = 0; i < 2048; ++i) events.push_back(bigOccurrence(i, kStart + (i % 29) * kDay + (i / 29) * 600'000));
    std::ofstream(fixture / "orvane-calendar.json")
        << JSValue::obj({{"log", JSValue(log.string())},
                         {"calendars",
                          JSValue(JSValue::Array{JSValue::obj({{"id", JSValue("work")}, {"title", JSValue("Work")}})})},
                         {"events", JSValue(std::move(events))}})
               .compact();
    std::ofstream(fixture / "calendar-clock.json") << R"({"nowMs":)" << kStart - 240'000 << "}";

    auto core = testing::CoreShell::process(test::builtPath(ORVANE_CORE),
                                            {"--profile", profile.path().string(), "--identity", "development",
                                             "--recording-fixture", fixture.path().string()});
    core->frameText();  // hello
    MeetingAssistantPreferences preferences;
    preferences.calendarEnabled = true;
    preferences.selectedCalendarIds = {"work"};
    core->request(JSONValue(1.0), "assistant.preferences.save",
                  JSONValue::parse(R"({"preferences":)" + preferences.json().compact() + "}"));
    core->frame();

    const JSONValue range = JSONValue::parse(R"({"startMs":)" + std::to_string(rangeStart) + R"(,"endMs":)" +
                                             std::to_string(rangeStart + kRangeMs) + "}");
    const auto planner = [&](double id) {
        const JSONValue requestId(id);
        core->request(requestId, "calendar.planner", range);
        return resultText(*core, core->frame());
    };
    fs::remove(log);
    const std::string first = planner(2);
    const std::vector<std::string> commands = loggedCommands(log);
    const JSValue parsed = first.empty() ? JSValue() : JSValue::parse(first);
    const JSValue* meetings = parsed["meetings"];
    if (!bench::holds(state, meetings && meetings->array() && meetings->array()->size() == 2048 && !commands.empty(),
                      [&] { return "the planner did not list the double's meetings: " + first.substr(0, 300); }))
        return;

    PosixProcessRunner runner;
    const std::map<std::string, std::string> environment;
    double own = 0;
    double baseline = 0;
    std::size_t bytes = 0;
    double id = 3;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        const std::string text = planner(id++);
        own += seconds(started);
        bytes = text.size();

        started = std::chrono::steady_clock::now();
        const std::string reply = runDouble(runner, companion.string(), environment, commands);
        benchmark::DoNotOptimize(JSValue::parse(reply));
        baseline += seconds(started);
    }
    core->closeInput();
    core->wait();
    state.counters["vsDoubleRunsAndParse"] = own / baseline;
    state.counters["doubleRuns"] = static_cast<double>(commands.size());
    state.counters["plannerMs"] = own * 1000 / static_cast<double>(state.iterations());
    state.counters["resultBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlannerOverTheWireAgainstDoubleRunsAndParse)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ResolveReminderAgainstDoubleRuns(benchmark::State& state) {
    test::TempFolder folder{"orvane-resolve-bench"};
    const fs::path scenario = folder / "scenario.json";
    const fs::path log = folder / "calendar.log";
    JSValue::Array events;
    std::vector<CalendarOccurrenceIdentity> identities;
    for (int i = 0; i < static_cast<int>(CalendarEventActions::maximumIdentities); ++i) {
        CalendarOccurrence occurrence;
        occurrence.calendarId = "work";
        occurrence.seriesId = "series-" + std::to_string(i);
        occurrence.occurrenceStartMs = kStart;
        occurrence.startMs = kStart;
        occurrence.endMs = kStart + 3'600'000;
        occurrence.title = "Sync " + std::to_string(i);
        occurrence.status = "confirmed";
        occurrence.responseStatus = "accepted";
        occurrence.meetingKey = "zoom:123456";
        occurrence.joinUrl = "https://zoom.us/j/123456";
        events.push_back(occurrence.json());
        identities.push_back({occurrence.calendarId, occurrence.seriesId, occurrence.occurrenceStartMs,
                              occurrence.startMs, occurrence.endMs});
    }
    std::ofstream(scenario)
        << JSValue::obj({{"log", JSValue(log.string())}, {"events", JSValue(std::move(events))}}).compact();
    const std::map<std::string, std::string> environment{{"ORVANE_CALENDAR_SCENARIO", scenario.string()}};
    auto runner = std::make_shared<PosixProcessRunner>();
    MeetingAssistantPreferences preferences;
    preferences.calendarEnabled = true;
    preferences.selectedCalendarIds = {"work"};
    preferences.calendarRemindersEnabled = true;
    preferences.calendarReminderPolicy = "all-supported";
    CalendarEventActions actions(
        [&] { return preferences; },
        std::make_shared<EventKitCalendar>(test::builtPath(ORVANE_CALENDAR_DOUBLE), runner, environment),
        [] { return false; }, [] { return kStart - 240'000; });

    fs::remove(log);
    if (!bench::holds(state, actions.resolveReminder(identities).size() == identities.size(),
                      "the reminder did not resolve every meeting"))
        return;
    const std::vector<std::string> commands = loggedCommands(log);

    double own = 0;
    double baseline = 0;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(actions.resolveReminder(identities));
        own += seconds(started);

        started = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(runDouble(*runner, test::builtPath(ORVANE_CALENDAR_DOUBLE), environment, commands));
        baseline += seconds(started);
    }
    state.counters["vsDoubleRuns"] = own / baseline;
    state.counters["doubleRuns"] = static_cast<double>(commands.size());
    state.counters["resolveMs"] = own * 1000 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ResolveReminderAgainstDoubleRuns)->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace
