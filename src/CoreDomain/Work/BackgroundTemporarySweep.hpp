#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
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
// would keep what dead writers left on the disk. A tree is swept once per
// process; a closed one not at all. A close, an open or a stop never waits
// for the sweep, which holds no lock of theirs while it reads the disk: it
// looks whether it should end before each entry of a folder, so that once a
// close returns, at most the removal of the entry under way is still to end.
class BackgroundTemporarySweep {
public:
    static constexpr std::size_t maximumRoots = 256;
    static constexpr std::chrono::seconds standingAside{25};

    BackgroundTemporarySweep(const CoreFileSystem& fileSystem, std::string label, std::chrono::milliseconds delay,
                             std::shared_ptr<const WorkClock> clock = WorkClock::system());
    BackgroundTemporarySweep(const BackgroundTemporarySweep&) = delete;
    BackgroundTemporarySweep& operator=(const BackgroundTemporarySweep&) = delete;
    // Drops the sweeps not begun and waits for the entry under way.
    ~BackgroundTemporarySweep();

    // Sweeps `folders` of `root`, unless this process swept it already.
    // Never fails.
    void open(const std::string& root, CoreTemporaryFile::Folders folders) noexcept ORVANE_EXCLUDES(lock_);
    // Runs `work` on the sweep's thread after the delay, once no call a user
    // waits on runs or standingAside after this has passed, unless stopped
    // first: another clearing of the same kind. What it throws is dropped.
    void later(std::function<void()> work) noexcept ORVANE_EXCLUDES(lock_);
    // Ends the sweep of `root` until it is opened again; returns at once.
    void close(const std::string& root) noexcept ORVANE_EXCLUDES(lock_);
    // Ends every sweep for good, at the next entry; returns at once.
    void stop() noexcept ORVANE_EXCLUDES(lock_);

private:
    // Set by the close of its root.
    using Closed = std::shared_ptr<std::atomic<bool>>;
    void run(const std::string& root, const CoreTemporaryFile::Folders& folders, const Closed& closed,
             WorkClock::TimePoint asideUntil) noexcept ORVANE_EXCLUDES(lock_);

    const CoreFileSystem& fileSystem_;
    const std::chrono::milliseconds delay_;
    const std::shared_ptr<const WorkClock> clock_;
    // Set once, for good; read by the sweep before each entry, under no lock.
    std::atomic<bool> stopped_{false};
    // Held only to look at or change the roots, never while the disk is read.
    Mutex lock_;
    // The roots opened and not yet swept whole, each with the flag its close sets.
    std::map<std::string, Closed> open_ ORVANE_GUARDED_BY(lock_);
    std::set<std::string> swept_ ORVANE_GUARDED_BY(lock_);
    // Under its own lock, unannotated: a DelayedTaskQueue locks itself. Last, so that it goes first.
    DelayedTaskQueue queue_;
};

}  // namespace orvane
