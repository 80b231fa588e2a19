#include "CoreDomain/Work/BackgroundTemporarySweep.hpp"

#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreJS/MutexLock.hpp"

#include <utility>

namespace orvane {

BackgroundTemporarySweep::BackgroundTemporarySweep(const CoreFileSystem& fileSystem, std::string label,
                                                   std::chrono::milliseconds delay,
                                                   std::shared_ptr<const WorkClock> clock)
    : fileSystem_(fileSystem), delay_(delay), queue_(std::move(label), std::move(clock)) {}

BackgroundTemporarySweep::~BackgroundTemporarySweep() { stop(); }

void BackgroundTemporarySweep::stop() noexcept {
    MutexLock hold(lock_);
    stopped_ = true;
}

void BackgroundTemporarySweep::open(const std::string& root, int levels) noexcept {
    try {
        {
            MutexLock hold(lock_);
            if (stopped_ || swept_.contains(root) || open_.contains(root)) return;
            if (open_.size() >= maximumRoots) return;
            open_.insert(root);
        }
        queue_.after(delay_, [this, root, levels] { run(root, levels); });
    } catch (...) {
        // No thread to be had: the stores still sweep each folder they use.
        MutexLock hold(lock_);
        open_.erase(root);
    }
}

void BackgroundTemporarySweep::later(std::function<void()> work) noexcept {
    try {
        queue_.after(delay_, [this, work = std::move(work)] {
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
}

void BackgroundTemporarySweep::run(const std::string& root, int levels) noexcept {
    try {
        CoreTemporaryFile::sweepBelow(fileSystem_, root, levels, [&](const std::function<void()>& sweepOne) {
            MutexLock hold(lock_);
            if (stopped_ || !open_.contains(root)) return false;
            sweepOne();
            return true;
        });
        MutexLock hold(lock_);
        const bool ended = open_.erase(root) > 0;
        // Swept whole only when no close came between: a later open sweeps again otherwise.
        if (ended && swept_.size() < maximumRoots) swept_.insert(root);
    } catch (...) {
    }
}

}  // namespace orvane
