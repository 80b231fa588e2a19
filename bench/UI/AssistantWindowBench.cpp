// A burst of 50 concurrent snapshot reads of the meeting-assistant window over
// the real calendar handler and the calendar double: the first build's
// preferences read is held until it arrives, then released; the others share
// builds. Against one read alone in the same iteration. The readers' threads
// are made before the clock starts and all start at one signal, so thread
// creation is not timed. "vsOne" is the ratio of the two wall-time sums;
// "builds" the most builds one burst made; "oneMs" and "burstMs" the means. The argument is the burst size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "BenchTimers.hpp"
#include "CoreDomain/UI/AssistantWindowRig.hpp"

namespace {

using namespace orvane;
using bench::seconds;

constexpr int kBurst = 50;

void BM_BurstAgainstOne(benchmark::State& state) {
    const int burst = static_cast<int>(state.range(0));
    ui_test::WindowRig rig;
    rig.save(ui_test::WindowRig::calendarOn());
    rig.settle();
    double burstSeconds = 0;
    double oneSeconds = 0;
    std::int64_t mostBuilds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        rig.window->get(&rig.emptyParams);
        oneSeconds += seconds(start);

        std::mutex lock;
        std::condition_variable changed;
        bool go = false;
        int done = 0;
        std::vector<std::thread> readers;
        readers.reserve(burst);
        for (int i = 0; i < burst; ++i)
            readers.emplace_back([&] {
                {
                    std::unique_lock guard(lock);
                    changed.wait(guard, [&] { return go; });
                }
                rig.window->get(&rig.emptyParams);
                std::lock_guard guard(lock);
                ++done;
                changed.notify_all();
            });
        const auto ticket = rig.window->ticket();
        auto gate = rig.calls->hold("assistant.preferences.get");
        start = std::chrono::steady_clock::now();
        {
            std::lock_guard guard(lock);
            go = true;
        }
        changed.notify_all();
        const bool read = gate->awaitWaiting();
        rig.calls->clear("assistant.preferences.get");
        {
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return done == burst; });
        }
        burstSeconds += seconds(start);
        mostBuilds = std::max(mostBuilds, rig.window->ticket() - ticket);
        for (auto& reader : readers) reader.join();
        if (!bench::holds(state, read, "the first build never read the preferences")) return;
    }
    state.counters["vsOne"] = burstSeconds / oneSeconds;
    const double iterations = static_cast<double>(state.iterations());
    state.counters["oneMs"] = oneSeconds * 1000 / iterations;
    state.counters["burstMs"] = burstSeconds * 1000 / iterations;
    state.counters["builds"] = static_cast<double>(mostBuilds);
    if (!bench::holds(state, mostBuilds <= 2, "a burst made more than two builds")) return;
}
BENCHMARK(BM_BurstAgainstOne)->Arg(kBurst)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
