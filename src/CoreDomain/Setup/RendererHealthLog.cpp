/*
 * Queues health events in memory and appends them to a log file on a separate thread. record()
 * counts an event against the current window, queues it and starts a writer if none runs; drain()
 * empties the queue on that thread, and flush() waits for it to end. The mutex covers the window,
 * the queue and the writing flag, but is released during disk work. Since writing stays true until
 * drain() finds the queue empty, at most one writer runs at a time.
 */
#include "CoreDomain/Setup/RendererHealthLog.hpp"

#include <condition_variable>
#include <deque>
#include <utility>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Setup/SettingsFiles.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

struct RendererHealthLog::State {
    State(std::string directory, std::shared_ptr<const CoreAppendFileSystem> fileSystem,
          std::function<std::int64_t()> now)
        : directory(std::move(directory)), fs(std::move(fileSystem)), now(std::move(now)) {}

    const std::string directory;
    const std::shared_ptr<const CoreAppendFileSystem> fs;
    const std::function<std::int64_t()> now;
    Mutex mutex;
    std::condition_variable condition;
    std::int64_t windowStart ORVANE_GUARDED_BY(mutex) = 0;
    int count ORVANE_GUARDED_BY(mutex) = 0;
    std::deque<std::pair<RendererHealthEvent, std::int64_t>> pending ORVANE_GUARDED_BY(mutex);
    bool writing ORVANE_GUARDED_BY(mutex) = false;

    void drain() ORVANE_EXCLUDES(mutex);
    void write(const RendererHealthEvent& event, std::int64_t at) const;
};

RendererHealthLog::RendererHealthLog(std::string directory, std::shared_ptr<const CoreAppendFileSystem> fileSystem,
                                     std::function<std::int64_t()> now)
    : state_(std::make_shared<State>(std::move(directory), std::move(fileSystem), std::move(now))) {}

RendererHealthLog::~RendererHealthLog() { flush(closeWait); }

const std::string& RendererHealthLog::directory() const noexcept { return state_->directory; }

void RendererHealthLog::record(const JSValue& value) {
    if (auto event = RendererHealthEvent::parse(value)) record(*event);
}

void RendererHealthLog::record(const RendererHealthEvent& event) {
    State& state = *state_;
    MutexLock guard(state.mutex);
    const std::int64_t t = state.now();
    // A clock that went backwards counts in the current window.
    int counted = state.count;
    // With a window opened at 100000, an event at 159999 still counts in it and one at 160000
    // opens the next. The 30th event of a window is queued; the 31st only raises the count.
    if (t - state.windowStart >= windowMs) {
        state.windowStart = t;
        counted = 0;
    }
    state.count = counted + 1;
    if (state.count > eventsPerWindow) return;
    state.pending.emplace_back(event, t);
    if (state.writing) return;
    // Set before the thread starts, under the lock: drain() cannot take the mutex until this call
    // releases it, and later reports see a writer and only queue.
    state.writing = true;
    try {
        // Shares the state, so a writer still at the disk when the log is
        // destroyed finishes its lines on its own.
        WorkThread::start("orvane.renderer-health", writerStackBytes, [shared = state_] { shared->drain(); }).detach();
    } catch (...) {
        // No thread: the queued events wait for the next report's writer.
        state.writing = false;
    }
}

void RendererHealthLog::State::drain() {
    MutexLock guard(mutex);
    while (!pending.empty()) {
        auto [event, at] = std::move(pending.front());
        pending.pop_front();
        // Keeps record() from waiting for the disk. The event was moved out of the queue first,
        // since others may add to the queue meanwhile.
        guard.unlock();
        try {
            write(event, at);
        } catch (...) {
            // That event is lost; the next one tries again.
        }
        guard.lock();
    }
    // Cleared in the same locked stretch that found the queue empty, so no report falls in
    // between: this loop sees it, or it starts a new writer.
    writing = false;
    condition.notify_all();
}

void RendererHealthLog::flush() {
    State& state = *state_;
    MutexLock guard(state.mutex);
    while (state.writing) guard.wait(state.condition);
}

bool RendererHealthLog::flush(std::chrono::milliseconds limit) {
    State& state = *state_;
    MutexLock guard(state.mutex);
    const auto deadline = guard.deadlineAfter(limit);
    // After a timeout the flag is read once more, as the writer may have ended just when the limit
    // passed.
    while (state.writing)
        if (guard.waitUntil(state.condition, deadline) == std::cv_status::timeout) return !state.writing;
    return true;
}

void RendererHealthLog::State::write(const RendererHealthEvent& event, std::int64_t at) const {
    fs->makeDirectory(directory);
    const std::string current = SettingsFiles::joined(directory, "renderer-health.ndjson");
    // Stays empty when the lookup fails, as for a file that does not exist yet; then nothing is
    // rotated and the append goes ahead.
    std::optional<CoreFileMetadata> metadata;
    try {
        metadata = fs->metadata(current);
    } catch (...) {
    }
    // Checked before the append, so the file can end slightly above the limit: at 262143 bytes the
    // line is still added, and the next event rotates.
    if (metadata && metadata->size >= rotationBytes)
        fs->rename(current, SettingsFiles::joined(directory, "renderer-health.previous.ndjson"));

    std::string line =
        JSValue::obj({{"at", JSValue(JSText::iso(at))}, {"kind", JSValue(event.kind)}, {"scope", JSValue(event.scope)}})
            .compact();
    line.push_back('\n');
    const std::int32_t descriptor = fs->openAppend(current);
    try {
        fs->write(descriptor, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    } catch (...) {
        closeQuietly(*fs, descriptor);
        throw;
    }
    closeQuietly(*fs, descriptor);
}

}  // namespace orvane
