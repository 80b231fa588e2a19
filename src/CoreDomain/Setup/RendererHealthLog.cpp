#include "CoreDomain/Setup/RendererHealthLog.hpp"

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Setup/SettingsFiles.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

RendererHealthLog::RendererHealthLog(std::string directory, std::shared_ptr<const CoreAppendFileSystem> fileSystem,
                                     std::function<std::int64_t()> now)
    : directory_(std::move(directory)), fs_(std::move(fileSystem)), now_(std::move(now)) {}

RendererHealthLog::~RendererHealthLog() { flush(); }

void RendererHealthLog::record(const JSValue& value) {
    if (auto event = RendererHealthEvent::parse(value)) record(*event);
}

void RendererHealthLog::record(const RendererHealthEvent& event) {
    MutexLock guard(mutex_);
    const std::int64_t t = now_();
    // A clock that went backwards counts in the current window.
    int counted = count_;
    if (t - windowStart_ >= windowMs) {
        windowStart_ = t;
        counted = 0;
    }
    count_ = counted + 1;
    if (count_ > eventsPerWindow) return;
    pending_.emplace_back(event, t);
    if (writing_) return;
    writing_ = true;
    try {
        // Uses `this`: the destructor waits for it to end (flush).
        WorkThread::start("orvane.renderer-health", writerStackBytes, [this] { drain(); }).detach();
    } catch (...) {
        // No thread: the queued events wait for the next report's writer.
        writing_ = false;
    }
}

void RendererHealthLog::drain() {
    MutexLock guard(mutex_);
    while (!pending_.empty()) {
        auto [event, at] = std::move(pending_.front());
        pending_.pop_front();
        guard.unlock();
        try {
            write(event, at);
        } catch (...) {
            // That event is lost; the next one tries again.
        }
        guard.lock();
    }
    writing_ = false;
    condition_.notify_all();
}

void RendererHealthLog::flush() {
    MutexLock guard(mutex_);
    condition_.wait(guard.native(), [this]() ORVANE_REQUIRES(mutex_) { return !writing_; });
}

void RendererHealthLog::write(const RendererHealthEvent& event, std::int64_t at) const {
    fs_->makeDirectory(directory_);
    const std::string current = SettingsFiles::joined(directory_, "renderer-health.ndjson");
    std::optional<CoreFileMetadata> metadata;
    try {
        metadata = fs_->metadata(current);
    } catch (...) {
    }
    if (metadata && metadata->size >= rotationBytes)
        fs_->rename(current, SettingsFiles::joined(directory_, "renderer-health.previous.ndjson"));

    std::string line = JSValue::obj({{"at", JSValue(JSText::iso(at))},
                                     {"kind", JSValue(event.kind)},
                                     {"scope", JSValue(event.scope)}})
                           .compact();
    line.push_back('\n');
    const std::int32_t descriptor = fs_->openAppend(current);
    try {
        fs_->write(descriptor, std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    } catch (...) {
        closeQuietly(*fs_, descriptor);
        throw;
    }
    closeQuietly(*fs_, descriptor);
}

}  // namespace orvane
