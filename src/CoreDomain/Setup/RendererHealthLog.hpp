#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Setup/RendererHealthEvent.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// A small, rate-limited record of the renderer's health in
// "renderer-health.ndjson" of the log folder: at most 30 events from the
// first event of a window until 60 seconds later, appended as JSON lines by
// a short-lived writer thread, so the caller never waits for the disk. The
// file is rotated to "renderer-health.previous.ndjson" at 256 KiB. Nothing
// is ever reported back.
class RendererHealthLog {
public:
    static constexpr std::int64_t windowMs = 60'000;
    static constexpr int eventsPerWindow = 30;
    static constexpr std::int64_t rotationBytes = 262'144;
    static constexpr std::size_t writerStackBytes = 1'048'576;

    // Touches no file and starts no thread.
    RendererHealthLog(std::string directory, std::shared_ptr<const CoreAppendFileSystem> fileSystem,
                      std::function<std::int64_t()> now);
    // Waits for the writer.
    ~RendererHealthLog();
    RendererHealthLog(const RendererHealthLog&) = delete;
    RendererHealthLog& operator=(const RendererHealthLog&) = delete;

    // Parses and records one event; anything that does not parse is ignored.
    void record(const JSValue& value);
    // Records a parsed event at the clock's time.
    void record(const RendererHealthEvent& event);
    // Returns once no writer runs: every accepted event is written or lost.
    void flush();

    const std::string& directory() const noexcept { return directory_; }

private:
    void drain() ORVANE_EXCLUDES(mutex_);
    void write(const RendererHealthEvent& event, std::int64_t at) const;

    const std::string directory_;
    const std::shared_ptr<const CoreAppendFileSystem> fs_;
    const std::function<std::int64_t()> now_;
    Mutex mutex_;
    std::condition_variable condition_;
    std::int64_t windowStart_ ORVANE_GUARDED_BY(mutex_) = 0;
    int count_ ORVANE_GUARDED_BY(mutex_) = 0;
    std::deque<std::pair<RendererHealthEvent, std::int64_t>> pending_ ORVANE_GUARDED_BY(mutex_);
    bool writing_ ORVANE_GUARDED_BY(mutex_) = false;
};

}  // namespace orvane
