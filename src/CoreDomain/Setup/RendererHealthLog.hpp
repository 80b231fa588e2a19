#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Setup/RendererHealthEvent.hpp"

namespace orvane {

// A small, rate-limited record of the renderer's health in
// "renderer-health.ndjson" of the log folder: at most 30 events from the
// first event of a window until 60 seconds later, appended as JSON lines by
// a short-lived writer thread, so the caller never waits for the disk. The
// file is rotated to "renderer-health.previous.ndjson" at 256 KiB. Nothing
// is ever reported back. The writer shares the log's state, so it may go on
// after the log is gone.
class RendererHealthLog {
public:
    static constexpr std::int64_t windowMs = 60'000;
    static constexpr int eventsPerWindow = 30;
    static constexpr std::int64_t rotationBytes = 262'144;
    static constexpr std::size_t writerStackBytes = 1'048'576;
    // How long closing waits for the writer; a line it writes later still lands.
    static constexpr std::chrono::milliseconds closeWait{2'000};

    // Touches no file and starts no thread.
    RendererHealthLog(std::string directory, std::shared_ptr<const CoreAppendFileSystem> fileSystem,
                      std::function<std::int64_t()> now);
    // Waits for the writer at most closeWait.
    ~RendererHealthLog();
    RendererHealthLog(const RendererHealthLog&) = delete;
    RendererHealthLog& operator=(const RendererHealthLog&) = delete;

    // Parses and records one event; anything that does not parse is ignored.
    void record(const JSValue& value);
    // Records a parsed event at the clock's time.
    void record(const RendererHealthEvent& event);
    // Returns once no writer runs: every accepted event is written or lost.
    void flush();
    // As flush, giving up after `limit`; whether the writer had ended.
    bool flush(std::chrono::milliseconds limit);

    const std::string& directory() const noexcept;

    struct State;

private:
    const std::shared_ptr<State> state_;
};

}  // namespace orvane
