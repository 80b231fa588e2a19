#include "CoreDomain/Work/BackgroundTemporarySweep.hpp"

#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/Work/WorkDeadline.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"

#include <utility>

namespace orvane {

BackgroundTemporarySweep::BackgroundTemporarySweep(const CoreFileSystem& fileSystem, std::string label,
                                                   std::chrono::milliseconds delay,
                                                   std::shared_ptr<const WorkClock> clock)
    : fileSystem_(fileSystem), delay_(delay), clock_(clock), queue_(std::move(label), std::move(clock)) {}

BackgroundTemporarySweep::~BackgroundTemporarySweep() { stop(); }

void BackgroundTemporarySweep::stop() noexcept {
    {
        MutexLock hold(lock_);
        stopped_ = true;
    }
    CoreForeground::ring();
}

void BackgroundTemporarySweep::open(const std::string& root, CoreTemporaryFile::Folders folders) noexcept {
    try {
        {
            MutexLock hold(lock_);
            if (stopped_ || swept_.contains(root) || open_.contains(root)) return;
            if (open_.size() >= maximumRoots) return;
            open_.insert(root);
        }
        const WorkClock::TimePoint asideUntil = clock_->now() + standingAside;
        queue_.after(delay_,
                     [this, root, folders = std::move(folders), asideUntil] { run(root, folders, asideUntil); });
    } catch (...) {
        // No thread to be had: the stores still sweep each folder they use.
        MutexLock hold(lock_);
        open_.erase(root);
    }
}

void BackgroundTemporarySweep::later(std::function<void()> work) noexcept {
    try {
        const WorkDeadline asideUntil(clock_, clock_->now() + standingAside);
        queue_.after(delay_, [this, work = std::move(work), asideUntil] {
            WorkThread::lowerPriority();
            if (!CoreForeground::waitIdle([this] { return stopped(); }, nullptr, &asideUntil)) return;
            MutexLock hold(lock_);
            if (stopped_) return;
            try {
                work();
            } catch (...) {
            }
        });
    } catch (...) {
    }
}

void BackgroundTemporarySweep::close(const std::string& root) noexcept {
    try {
        MutexLock hold(lock_);
        open_.erase(root);
    } catch (...) {
    }
    CoreForeground::ring();
}

bool BackgroundTemporarySweep::stopped() noexcept {
    MutexLock hold(lock_);
    return stopped_;
}

void BackgroundTemporarySweep::run(const std::string& root, const CoreTemporaryFile::Folders& folders,
                                   WorkClock::TimePoint asideUntil) noexcept {
    try {
        const WorkDeadline bound(clock_, asideUntil);
        // Nobody waits on it: it takes the processor only as far as the other threads leave it.
        WorkThread::lowerPriority();
        const auto ended = [&] {
            MutexLock hold(lock_);
            return stopped_ || !open_.contains(root);
        };
        CoreTemporaryFile::sweepWithin(fileSystem_, root, folders, [&](const std::function<void()>& sweepOne) {
            // Between folders, never within one, so that a close waits for one folder at most.
            if (!CoreForeground::waitIdle(ended, nullptr, &bound)) return false;
            MutexLock hold(lock_);
            if (stopped_ || !open_.contains(root)) return false;
            sweepOne();
            return true;
        });
        MutexLock hold(lock_);
        const bool whole = open_.erase(root) > 0;
        // Swept whole only when no close came between: a later open sweeps again otherwise.
        if (whole && swept_.size() < maximumRoots) swept_.insert(root);
    } catch (...) {
    }
}

}  // namespace orvane
