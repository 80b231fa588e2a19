#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Work/DelayedTaskQueue.hpp"
#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Clears what dead writers left in a folder's tree (CoreTemporaryFile's
// sweep of the folders of the tree where temporaries can be left) on a
// thread of its own, `delay` after the folder is opened, so that no open,
// listing or read waits for it and a temporary no longer waits for its own
// store to be used: a copy of a meeting's audio left in a version being
// built is hundreds of MB. It runs at the lowest priority, and before each
// folder it stands aside while a call a user waits on runs (CoreForeground),
// as the reading ahead after an open does, though no longer than
// `standingAside` after the open: a stream of such calls, or one that lasts,
// would keep what dead writers left on the disk. A tree is swept once per process; a
// closed one not at all, and `close` waits for the folder under way, so
// nothing is removed there once it returns.
class BackgroundTemporarySweep {
public:
    static constexpr std::size_t maximumRoots = 256;
    static constexpr std::chrono::seconds standingAside{25};

    BackgroundTemporarySweep(const CoreFileSystem& fileSystem, std::string label, std::chrono::milliseconds delay,
                             std::shared_ptr<const WorkClock> clock = WorkClock::system());
    BackgroundTemporarySweep(const BackgroundTemporarySweep&) = delete;
    BackgroundTemporarySweep& operator=(const BackgroundTemporarySweep&) = delete;
    // Drops the sweeps not begun and waits for the one under way.
    ~BackgroundTemporarySweep();

    // Sweeps `folders` of `root`, unless this process swept it already.
    // Never fails.
    void open(const std::string& root, CoreTemporaryFile::Folders folders) noexcept ORVANE_EXCLUDES(lock_);
    // Runs `work` on the sweep's thread after the delay, once no call a user
    // waits on runs or standingAside after this has passed, unless stopped
    // first: another clearing of the same kind. What it throws is dropped.
    void later(std::function<void()> work) noexcept ORVANE_EXCLUDES(lock_);
    // Ends the sweep of `root` until it is opened again.
    void close(const std::string& root) noexcept ORVANE_EXCLUDES(lock_);
    // Ends every sweep for good, after the folder under way.
    void stop() noexcept ORVANE_EXCLUDES(lock_);

private:
    void run(const std::string& root, const CoreTemporaryFile::Folders& folders,
             WorkClock::TimePoint asideUntil) noexcept ORVANE_EXCLUDES(lock_);
    bool stopped() noexcept ORVANE_EXCLUDES(lock_);

    const CoreFileSystem& fileSystem_;
    const std::chrono::milliseconds delay_;
    const std::shared_ptr<const WorkClock> clock_;
    // Held while one folder is swept, so that `close` waits for it; never while standing aside.
    Mutex lock_;
    std::set<std::string> open_ ORVANE_GUARDED_BY(lock_);
    std::set<std::string> swept_ ORVANE_GUARDED_BY(lock_);
    bool stopped_ ORVANE_GUARDED_BY(lock_) = false;
    // Under its own lock, unannotated: a DelayedTaskQueue locks itself. Last, so that it goes first.
    DelayedTaskQueue queue_;
};

}  // namespace orvane
