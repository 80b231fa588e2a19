/*
 * Clears leftover temporaries from opened trees on one queue's thread, a delay after each open. An
 * open files a flag under its root in open_ and queues a run holding the same flag; a close sets
 * that flag and drops the entry. A run that reaches its end unclosed moves the root to swept_,
 * which turns later opens away. Stopping sets one flag that both sweeps and the work given to
 * later look at.
 */
#include "CoreDomain/Work/BackgroundTemporarySweep.hpp"

#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/Work/WorkDeadline.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"

#include <utility>

namespace orvane {

// The clock is copied into clock_ before it is moved into queue_, because clock_ is declared
// first.
BackgroundTemporarySweep::BackgroundTemporarySweep(const CoreFileSystem& fileSystem, std::string label,
                                                   std::chrono::milliseconds delay,
                                                   std::shared_ptr<const WorkClock> clock)
    : fileSystem_(fileSystem), delay_(delay), clock_(clock), queue_(std::move(label), std::move(clock)) {}

BackgroundTemporarySweep::~BackgroundTemporarySweep() { stop(); }

void BackgroundTemporarySweep::stop() noexcept {
    stopped_.store(true);
    // A sweep standing aside looks again now, not at its bound.
    CoreForeground::ring();
}

void BackgroundTemporarySweep::open(const std::string& root, CoreTemporaryFile::Folders folders) noexcept {
    Closed closed;
    try {
        {
            MutexLock hold(lock_);
            if (stopped_.load() || swept_.contains(root) || open_.contains(root)) return;
            if (open_.size() >= maximumRoots) return;
            closed = std::make_shared<std::atomic<bool>>(false);
            open_.emplace(root, closed);
        }
        // Counted from the open, not from the run: with a delay of 5 s, 20 s of standing aside are
        // left for the whole tree.
        const WorkClock::TimePoint asideUntil = clock_->now() + standingAside;
        queue_.after(delay_, [this, root, folders = std::move(folders), closed, asideUntil] {
            run(root, folders, closed, asideUntil);
        });
    } catch (...) {
        // No thread to be had: the stores still sweep each folder they use.
        if (!closed) return;
        MutexLock hold(lock_);
        const auto found = open_.find(root);
        // A close and a new open may have filed another flag for this root meanwhile; only this
        // call's own entry goes, as a leftover one would turn later opens away.
        if (found != open_.end() && found->second == closed) open_.erase(found);
    }
}

void BackgroundTemporarySweep::later(std::function<void()> work) noexcept {
    try {
        const WorkDeadline asideUntil(clock_, clock_->now() + standingAside);
        queue_.after(delay_, [this, work = std::move(work), asideUntil] {
            WorkThread::lowerPriority();
            const auto stopped = [this] { return stopped_.load(); };
            // Tied to no root, so a close does not end it.
            if (!CoreForeground::waitIdle(stopped, nullptr, &asideUntil) || stopped()) return;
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
        const auto found = open_.find(root);
        if (found == open_.end()) return;
        // The run shares the flag, so it still sees it set after the entry is gone.
        found->second->store(true);
        open_.erase(found);
    } catch (...) {
    }
    CoreForeground::ring();
}

void BackgroundTemporarySweep::run(const std::string& root, const CoreTemporaryFile::Folders& folders,
                                   const Closed& closed, WorkClock::TimePoint asideUntil) noexcept {
    try {
        const WorkDeadline bound(clock_, asideUntil);
        // Nobody waits on it: it takes the processor only as far as the other threads leave it.
        WorkThread::lowerPriority();
        // Both flags are only ever set: once one is, the walk was cut short.
        const auto ended = [&] { return stopped_.load() || closed->load(); };
        CoreTemporaryFile::sweepWithin(
            fileSystem_, root, folders,
            [&](const std::function<void()>& sweepOne) {
                if (!CoreForeground::waitIdle(ended, nullptr, &bound) || ended()) return false;
                sweepOne();
                return true;
            },
            ended);
        // A close sets its flag under this lock, so none can slip in between the check and the
        // insert.
        MutexLock hold(lock_);
        // Swept whole only when no close came: a later open sweeps again otherwise.
        if (ended()) return;
        const auto found = open_.find(root);
        if (found == open_.end() || found->second != closed) return;
        open_.erase(found);
        // With 256 roots remembered, a further one is swept again at its next open.
        if (swept_.size() < maximumRoots) swept_.insert(root);
    } catch (...) {
    }
}

}  // namespace orvane
