// Races planted on the paths our suppressions sit near, one case a process:
// ThreadSanitizer must report each (a non-zero exit under halt_on_error), so a
// suppression that would hide a race of our own makes scripts/test-threads fail.
#include <pulse/thread-mainloop.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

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
    std::atomic<bool> called{false};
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

struct Case {
    const char* name;
    int (*run)();
};

constexpr Case cases[] = {
    {"unlocked-write-through-rethrow", &unlockedWriteThroughRethrow},
    {"failure-text-freed-by-another-thread", &failureTextFreedByAnotherThread},
    {"race-in-pulse-callback", &raceInPulseCallback},
};

}  // namespace

// orvane_planted_races --list | <case>
int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const Case& one : cases) std::printf("%s\n", one.name);
        return 0;
    }
    if (argc == 2) {
        for (const Case& one : cases)
            if (std::strcmp(argv[1], one.name) == 0) return one.run();
    }
    std::fprintf(stderr, "usage: %s --list | <case>\n", argv[0]);
    return 2;
}
