#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <memory>
#include <string>
#include <utility>

#include "CoreDomain/Work/DelayedTaskQueue.hpp"
#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Looks again at a meeting folder that a listing found a recording left open
// and not yet quiet, as soon as it will have been quiet long enough, so that
// it is settled without waiting for the next listing; a settled folder is
// told to `settled`. A folder waits once however often it is seen, at most
// `maximumFolders` at a time; past that, or for a time further ahead than one
// quiet period (a file dated ahead of the clock), the next listing looks.
class LibraryRecoveryTimer {
public:
    static constexpr std::size_t maximumFolders = 256;
    // Later than the quiet time by this much, so that the look finds it passed.
    static constexpr double marginMs = 50;

    // (root, meeting id) -> whether the look settled the folder; never throws.
    using Look = std::function<bool(const std::string& root, const std::string& meetingId)>;
    using Settled = std::function<void(const std::string& root, const std::string& meetingId)>;
    // The real time, in milliseconds since the epoch, of the quiet times.
    using FileClock = std::function<double()>;

    LibraryRecoveryTimer(Look look, Settled settled, std::shared_ptr<const WorkClock> clock, FileClock fileClock);
    LibraryRecoveryTimer(const LibraryRecoveryTimer&) = delete;
    LibraryRecoveryTimer& operator=(const LibraryRecoveryTimer&) = delete;
    // Stops and waits for a look under way.
    ~LibraryRecoveryTimer();

    // Looks at the folder once the file clock reaches `quietAtMs`. Never fails.
    void arm(const std::string& root, const std::string& meetingId, double quietAtMs) noexcept ORVANE_EXCLUDES(lock_);
    // Drops every folder waiting and every later `arm`; a look under way ends on its own.
    void stop() noexcept ORVANE_EXCLUDES(lock_);
    // Stops and waits for a look under way, unless called from the look.
    void stopAndWait() noexcept ORVANE_EXCLUDES(lock_);

private:
    using Folder = std::pair<std::string, std::string>;
    void fire(const Folder& folder) noexcept ORVANE_EXCLUDES(lock_);

    const Look look_;
    const Settled settled_;
    const FileClock fileClock_;
    Mutex lock_;
    std::set<Folder> waiting_ ORVANE_GUARDED_BY(lock_);
    bool stopped_ ORVANE_GUARDED_BY(lock_) = false;
    // Whether the queue ever had a look, and so a thread to wait for.
    bool armed_ ORVANE_GUARDED_BY(lock_) = false;
    // Under its own lock, unannotated: a DelayedTaskQueue locks itself. Last, so that it goes first.
    DelayedTaskQueue queue_;
};

}  // namespace orvane
