#include "CoreDomain/Library/LibraryRecoveryTimer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

LibraryRecoveryTimer::LibraryRecoveryTimer(Look look, Settled settled, std::shared_ptr<const WorkClock> clock,
                                           FileClock fileClock)
    : look_(std::move(look)),
      settled_(std::move(settled)),
      fileClock_(std::move(fileClock)),
      // The look reads the folder as the library's own thread does.
      queue_("orvane.library.recovery", std::move(clock), SerialWorkerThread::stackBytes) {}

LibraryRecoveryTimer::~LibraryRecoveryTimer() { stop(); }

void LibraryRecoveryTimer::arm(const std::string& root, const std::string& meetingId, double quietAtMs) noexcept {
    try {
        const double delayMs = quietAtMs - fileClock_() + marginMs;
        if (!(delayMs <= longestWaitMs)) {
            // A time so far ahead is no change anyone made: the next listing looks.
            return;
        }
        MutexLock hold(lock_);
        if (stopped_ || waiting_.size() >= maximumFolders || closed_.contains(root)) return;
        Folder folder(root, meetingId);
        if (waiting_.contains(folder)) return;
        const auto delay = std::chrono::microseconds(static_cast<std::int64_t>(std::max(0.0, delayMs) * 1000));
        queue_.after(delay, [this, folder] { fire(folder); });
        waiting_.insert(std::move(folder));
        armed_ = true;
    } catch (...) {
        // Not armed: the next listing looks at the folder.
        CoreBoundaryLog::caught("library_recovery_timer_failed", "arming the recovery of a meeting folder");
    }
}

void LibraryRecoveryTimer::stop() noexcept {
    MutexLock hold(lock_);
    stopped_ = true;
    // A look still queued finds its folder gone and ends at once.
    waiting_.clear();
}

void LibraryRecoveryTimer::close(const std::string& root) noexcept {
    try {
        {
            MutexLock hold(lock_);
            // Past the bound a closed root may be armed again: a look at a
            // library no one listed since.
            if (closed_.size() >= maximumClosedRoots) closed_.clear();
            closed_.insert(root);
            std::erase_if(waiting_, [&](const Folder& folder) { return folder.first == root; });
            if (!armed_) return;
        }
        queue_.sync([] {});
    } catch (...) {
        // Nothing is left waiting; no thread to wait on runs a look.
    }
}

void LibraryRecoveryTimer::open(const std::string& root) noexcept {
    MutexLock hold(lock_);
    closed_.erase(root);
}

void LibraryRecoveryTimer::stopAndWait() noexcept {
    stop();
    {
        MutexLock hold(lock_);
        if (!armed_) return;
    }
    try {
        // Queued behind a look under way, or inline on the queue's own thread.
        queue_.sync([] {});
    } catch (...) {
        // No thread to wait on: none runs a look.
    }
}

void LibraryRecoveryTimer::fire(const Folder& folder) noexcept {
    try {
        {
            MutexLock hold(lock_);
            if (waiting_.erase(folder) == 0) return;
        }
        if (look_(folder.first, folder.second)) settled_(folder.first, folder.second);
    } catch (...) {
        CoreBoundaryLog::caught("library_recovery_timer_failed", "settling a meeting folder");
    }
}

}  // namespace orvane
