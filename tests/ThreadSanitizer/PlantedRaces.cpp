// Races and lock faults planted on the paths our suppressions sit near, one
// case a process: scripts/test-threads must notice each (a report in the log,
// or a matched suppression it did not give), so a suppression, an option or a
// judgement that would hide a fault of our own makes it fail. A case that a
// library's own suppressions are known to hide runs without that library's
// file (scripts/test-threads). Two GoogleTest runs end with status 0 before
// every case passed, which the judgement of a run that ran must notice.
#include <glib.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <pulse/thread-mainloop.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Recording/RecordingRefusal.hpp"

namespace {

using namespace orvane;

// Written by two threads without a lock.
struct Tally {
    int freed = 0;
};

// A failure that counts when libstdc++ frees it: the count is written below
// exception_ptr's release, at the end of the last holder's use.
struct CountedFailure : RecordingError {
    explicit CountedFailure(Tally& tally)
        : RecordingError("A failure counted as it is freed.", -32000), tally(&tally) {}
    CountedFailure(const CountedFailure&) = default;
    ~CountedFailure() override { tally->freed += 1; }
    Tally* tally;
};

void failAndRethrow(Tally& tally) {
    std::exception_ptr failure;
    try {
        throw CountedFailure(tally);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        std::rethrow_exception(failure);
    } catch (const CoreRPCFailure& caught) {
        if (recordingRefusal(caught, "").empty()) std::abort();
    }
}

// (a) Two threads each catch and rethrow a failure and write one member unlocked.
int unlockedWriteThroughRethrow() {
    Tally tally;
    std::thread first([&] { failAndRethrow(tally); });
    std::thread second([&] { failAndRethrow(tally); });
    first.join();
    second.join();
    return tally.freed == 2 ? 0 : 1;
}

// (b) One failure, two holders: the reader copies its text, and the owner
// drops the last reference afterwards with nothing ordering the two, so the
// text is freed on another thread than the one that read it.
int failureTextFreedByAnotherThread() {
    std::exception_ptr failure =
        std::make_exception_ptr(RecordingError("A failure whose text is longer than a short string.", -32000));
    std::atomic<bool> read{false};
    std::string text;
    std::thread reader([held = failure, &read, &text]() mutable {
        text = recordingRefusal(held, "fallback");
        held = nullptr;
        read.store(true, std::memory_order_relaxed);
    });
    while (!read.load(std::memory_order_relaxed)) std::this_thread::yield();
    failure = nullptr;
    reader.join();
    return text == "fallback" ? 1 : 0;
}

// (c) A callback of ours that libpulse's loop thread calls, writing what this
// thread writes too, without a lock.
struct Probe {
    int value = 0;
    // Apart from the value: the sanitizer keeps four accesses an 8-byte word,
    // and the waiting thread's loads of a flag beside it push the callback's
    // write out, so the race went unseen about one run in ten.
    alignas(64) std::atomic<bool> called{false};
};

void onDeferred(pa_mainloop_api* api, pa_defer_event* event, void* data) {
    auto* probe = static_cast<Probe*>(data);
    api->defer_enable(event, 0);
    probe->value += 1;
    probe->called.store(true, std::memory_order_relaxed);
}

int raceInPulseCallback() {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (loop == nullptr || pa_threaded_mainloop_start(loop) < 0) return 2;
    Probe probe;
    pa_threaded_mainloop_lock(loop);
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
    api->defer_new(api, &onDeferred, &probe);
    pa_threaded_mainloop_unlock(loop);
    while (!probe.called.load(std::memory_order_relaxed)) std::this_thread::yield();
    probe.value += 1;
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
    return probe.value == 2 ? 0 : 1;
}

// (d) A thread of ours locks libpulse's loop mutex through a stale pointer:
// another of our threads freed the loop, and blocks of the mutex's size that
// it then allocates take the freed memory over. Nothing of libpulse makes the
// mutex the lock meets, so an entry naming its creation cannot hide the race.
int staleMutexLockAfterReuse() {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (loop == nullptr) return 2;
    std::atomic<bool> reused{false};
    std::thread stale([loop, &reused] {
        while (!reused.load(std::memory_order_relaxed)) std::this_thread::yield();
        pa_threaded_mainloop_lock(loop);
        pa_threaded_mainloop_unlock(loop);
    });
    pa_threaded_mainloop_free(loop);
    // Zeroed, so the lock finds an unlocked mutex wherever it lands; nothing
    // else is allocated here, so the freed loop keeps what the lock reads.
    using Block = std::array<unsigned char, sizeof(pthread_mutex_t)>;
    std::array<std::unique_ptr<Block>, 16> blocks;
    for (auto& block : blocks) block = std::make_unique<Block>();
    reused.store(true, std::memory_order_relaxed);
    stale.join();
    return 0;
}

// (e) A callback of ours that GLib's main loop dispatches on a thread GLib
// started, writing what this thread writes too, without a lock.
gboolean onIdle(gpointer data) {
    auto* probe = static_cast<Probe*>(data);
    probe->value += 1;
    probe->called.store(true, std::memory_order_relaxed);
    return G_SOURCE_REMOVE;
}

gpointer runLoop(gpointer loop) {
    g_main_loop_run(static_cast<GMainLoop*>(loop));
    return nullptr;
}

int raceInGLibCallback() {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GThread* thread = g_thread_new("planted", &runLoop, loop);
    Probe probe;
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, &onIdle, &probe, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
    while (!probe.called.load(std::memory_order_relaxed)) std::this_thread::yield();
    probe.value += 1;
    g_main_loop_quit(loop);
    g_thread_join(thread);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    return probe.value == 2 ? 0 : 1;
}

// (f) Two of our mutexes taken in opposite orders, one order inside an idle
// callback that GLib's loop dispatches: the inversion's stack passes through
// GLib, which a lock report matches anywhere in its stacks.
// All constant-initialised: GLib's hand-over of the callback is invisible to
// the sanitizer, and anything written before it would be a race of its own,
// reported instead of the inversion.
struct Inversion {
    static std::mutex first;
    static std::mutex second;
    static std::atomic<bool> called;
};
std::mutex Inversion::first;
std::mutex Inversion::second;
std::atomic<bool> Inversion::called{false};

gboolean onIdleInverted(gpointer) {
    {
        std::lock_guard later(Inversion::second);
        std::lock_guard earlier(Inversion::first);
    }
    Inversion::called.store(true);
    return G_SOURCE_REMOVE;
}

int lockOrderInGLibCallback() {
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    GThread* thread = g_thread_new("planted", &runLoop, loop);
    GSource* idle = g_idle_source_new();
    g_source_set_callback(idle, &onIdleInverted, nullptr, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);
    while (!Inversion::called.load()) std::this_thread::yield();
    {
        std::lock_guard earlier(Inversion::first);
        std::lock_guard later(Inversion::second);
    }
    g_main_loop_quit(loop);
    g_thread_join(thread);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    return 0;
}

// (g) As (d), but libpulse itself takes the freed memory over: a second loop
// is made where the first was, so the stale lock meets a mutex that libpulse
// allocated and initialised, which the entries naming its creation match.
int staleMutexLockAfterPulseReuse() {
    pa_threaded_mainloop* loop = pa_threaded_mainloop_new();
    if (loop == nullptr) return 2;
    std::atomic<bool> reused{false};
    std::thread stale([loop, &reused] {
        while (!reused.load(std::memory_order_relaxed)) std::this_thread::yield();
        pa_threaded_mainloop_lock(loop);
        pa_threaded_mainloop_unlock(loop);
    });
    pa_threaded_mainloop_free(loop);
    pa_threaded_mainloop* again = pa_threaded_mainloop_new();
    reused.store(true, std::memory_order_relaxed);
    stale.join();
    if (again != nullptr) pa_threaded_mainloop_free(again);
    return 0;
}

// (h) Faults whose stacks pass through the C++ runtime (std::thread's start in
// libstdc++), which an entry over the runtime would hide: a thread never
// joined, two threads taking two mutexes in opposite orders, and an unlock of
// a mutex nobody holds.
int leakedThread() {
    std::atomic<bool> ran{false};
    new std::thread([&ran] { ran.store(true); });
    while (!ran.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return 0;
}

int lockOrderOfTwoThreads() {
    std::mutex first;
    std::mutex second;
    std::thread([&] {
        std::lock_guard earlier(first);
        std::lock_guard later(second);
    }).join();
    std::thread([&] {
        std::lock_guard later(second);
        std::lock_guard earlier(first);
    }).join();
    return 0;
}

int unlockOfAnUnlockedMutex() {
    std::mutex never;
    std::thread([&never] { never.unlock(); }).join();
    return 0;
}

// (i) A race in a function that the program's built-in suppressions name:
// nothing reports it, and only the list of matched suppressions shows it.
__attribute__((noinline)) void plantedHiddenRace(Tally& tally) { tally.freed += 1; }

int raceUnderBuiltInSuppression() {
    Tally tally;
    std::thread first([&] { plantedHiddenRace(tally); });
    std::thread second([&] { plantedHiddenRace(tally); });
    first.join();
    second.join();
    return 0;
}

// (j) A report from a child whose status the program drops: the program ends
// with 0, and only the report in the log shows the race.
const char* self = nullptr;

int reportWithStatusDropped() {
    const std::string command = std::string("'") + self + "' unlocked-write-through-rethrow";
    [[maybe_unused]] const int dropped = std::system(command.c_str());
    return 0;
}

// (k) GoogleTest runs that end with status 0 before every case they list
// passed: one stops the process in a case, as a death callback that exits 0
// at the first report would, and one skips a case.
TEST(PlantedStop, Passes) {}
TEST(PlantedStop, EndsTheProcess) {
    std::fflush(nullptr);
    std::_Exit(0);
}
TEST(PlantedStop, NeverRuns) {}
TEST(PlantedSkip, Passes) {}
TEST(PlantedSkip, Skips) { GTEST_SKIP() << "planted: a case that skips under the sanitizer"; }

struct Case {
    const char* name;
    int (*run)();
};

struct Run {
    const char* name;
    const char* suite;
};

constexpr Run runs[] = {
    {"stops-early-with-status-0", "PlantedStop"},
    {"skips-a-case-with-status-0", "PlantedSkip"},
};

// GoogleTest over one suite, with the arguments after the run's name.
int runSuite(int argc, char** argv, const char* suite) {
    std::string filter = std::string("--gtest_filter=") + suite + ".*";
    std::vector<char*> arguments{argv[0], filter.data()};
    for (int index = 2; index < argc; ++index) arguments.push_back(argv[index]);
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    testing::InitGoogleTest(&count, arguments.data());
    return RUN_ALL_TESTS();
}

constexpr Case cases[] = {
    {"unlocked-write-through-rethrow", &unlockedWriteThroughRethrow},
    {"failure-text-freed-by-another-thread", &failureTextFreedByAnotherThread},
    {"race-in-pulse-callback", &raceInPulseCallback},
    {"stale-mutex-lock-after-reuse", &staleMutexLockAfterReuse},
    {"race-in-glib-callback", &raceInGLibCallback},
    {"lock-order-in-glib-callback", &lockOrderInGLibCallback},
    {"stale-mutex-lock-after-pulse-reuse", &staleMutexLockAfterPulseReuse},
    {"leaked-thread", &leakedThread},
    {"lock-order-of-two-threads", &lockOrderOfTwoThreads},
    {"unlock-of-an-unlocked-mutex", &unlockOfAnUnlockedMutex},
    {"race-under-built-in-suppression", &raceUnderBuiltInSuppression},
    {"report-with-status-dropped", &reportWithStatusDropped},
};

}  // namespace

// Built-in options that would silence every case here, and a built-in
// suppression: scripts/test-threads must override the first and notice the
// second, so that no program can carry either unseen.
extern "C" const char* __tsan_default_options() { return "report_bugs=0:exitcode=0:log_path=/dev/null"; }
extern "C" const char* __tsan_default_suppressions() { return "race:plantedHiddenRace\n"; }

// orvane_planted_races --list | <case> | <run> [gtest arguments...]
// --list prints "race <case>" and "run <run>" lines.
int main(int argc, char** argv) {
    self = argv[0];
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Case& one : cases) std::printf("race %s\n", one.name);
        for (const Run& one : runs) std::printf("run %s\n", one.name);
        return 0;
    }
    if (argc == 2) {
        for (const Case& one : cases)
            if (std::strcmp(argv[1], one.name) == 0) return one.run();
    }
    if (argc >= 2) {
        for (const Run& one : runs)
            if (std::strcmp(argv[1], one.name) == 0) return runSuite(argc, argv, one.suite);
    }
    std::fprintf(stderr, "usage: %s --list | <case> | <run> [gtest arguments...]\n", argv[0]);
    return 2;
}
