// Publishing the meeting assistant's snapshot at its largest: 4,096 attempts
// and a preferences document at the store's 131,072-byte limit. One reported
// recording change, from the report to the end of its publication: the
// refresh pass it queues builds the snapshot, compares it with the previous
// one and writes the "assistant.state" frame (to /dev/null). Against one
// compact print of the same snapshot. Each iteration times the publication and its
// baseline right after it; "vsPrint" is the ratio of the two sums and
// "frameKiB" the size of the frame.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>

#include "BenchTimers.hpp"
#include "Calendar/PreferencesAtLimit.hpp"
#include "CoreDomain/Calendar/Assistant/AssistantRuntime.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using bench::seconds;

constexpr std::int64_t kStart = 1'700'000'000'000;

// Calls one ordered method of the table and waits for its answer.
void callMethod(std::vector<CoreMethod>& methods, const std::string& name) {
    for (auto& method : methods) {
        if (method.name != name) continue;
        std::promise<void> answered;
        auto reply = std::make_shared<CoreReply>([&](CoreReply::Outcome) { answered.set_value(); });
        std::get<CoreMethod::Ordered>(method.body).call(JSValue(JSObject()), reply);
        answered.get_future().wait();
    }
}

void BM_PublishAgainstPrint(benchmark::State& state) {
    test::TempFolder folder{"orvane-assistant-bench"};
    auto files = std::make_shared<PosixCoreFileSystem>();
    std::ofstream(folder / MeetingAssistantSettingsStore::fileName) << bench::preferencesAtLimit() << "\n";
    JSValue::Array attempts;
    for (int i = 0; i < 4096; ++i) {
        std::string series = std::to_string(100000 + i);
        attempts.push_back(MeetingAutomationAttempt{{std::string(150, 'c'), std::string(150, 's') + series, kStart},
                                                    MeetingAutomationAttempt::State::saved,
                                                    kStart}
                               .json());
    }
    std::ofstream(folder / MeetingAutomationStore::fileName)
        << JSValue::obj({{"schemaVersion", JSValue(1)}, {"attempts", JSValue(std::move(attempts))}}).compact() << "\n";

    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output(sink);
    AssistantDependencies dependencies;
    dependencies.schedule = [](std::function<void()>, std::int64_t) -> MeetingAssistantService::Cancel {
        return [] {};
    };
    auto store = std::make_shared<MeetingAssistantSettingsStore>(folder.path().string(), files);
    auto runtime = AssistantRuntime::make(
        store, folder.path().string(), files, nullptr, &output, WireSchemaValidator(), dependencies,
        [] { return kStart; }, [] { return std::string("id"); }, nullptr);
    auto methods = runtime->methods();
    callMethod(methods, "assistant.start");
    auto service = runtime->service();
    if (!bench::holds(state, service->getSnapshot().json()["attempts"]->array()->size() == 4096,
                      "the snapshot does not hold 4,096 attempts"))
        return;

    // Called after the runtime's listener, which writes the frame.
    std::mutex lock;
    std::condition_variable changed;
    std::int64_t published = 0;
    auto stop = service->subscribe([&](const MeetingAssistantSnapshot& snapshot, const auto&) {
        std::lock_guard guard(lock);
        published = snapshot.revision;
        changed.notify_all();
    });

    const AssistantRecordingState idle{};
    const AssistantRecordingState recording{"recording", "session-1", "all-system", std::nullopt};
    bool toRecording = true;
    double own = 0;
    double baseline = 0;
    for (auto _ : state) {
        auto before = service->getSnapshot().revision;
        auto begin = std::chrono::steady_clock::now();
        runtime->recording()->set(false, toRecording ? recording : idle);
        {
            std::unique_lock guard(lock);
            const bool changedInTime =
                changed.wait_for(guard, std::chrono::seconds(20), [&] { return published > before; });
            if (!bench::holds(state, changedInTime, "the change was not published")) break;
        }
        own += seconds(begin);
        state.PauseTiming();
        toRecording = !toRecording;
        auto snapshot = service->getSnapshot();
        if (!bench::holds(state, snapshot.revision == before + 1, "the change was not published")) break;
        begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(snapshot.json().compact());
        baseline += seconds(begin);
        state.ResumeTiming();
    }
    auto params = JSONValue::Object{{"snapshot", JSONValue::from(service->getSnapshot().json())}};
    auto frame = CoreOutput::encode(
        JSONValue::Object{{"jsonrpc", "2.0"}, {"method", "assistant.state"}, {"params", JSONValue(std::move(params))}});
    state.counters["vsPrint"] = own / baseline;
    state.counters["frameKiB"] = static_cast<double>(frame.size() + 1) / 1024;
    stop();
    runtime->shutdown();
    ::close(sink);
}

}  // namespace

BENCHMARK(BM_PublishAgainstPrint)->Unit(benchmark::kMillisecond)->Iterations(40);
