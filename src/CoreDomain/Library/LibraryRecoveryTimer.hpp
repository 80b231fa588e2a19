#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <memory>
#include <string>
#include <utility>

#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CoreDomain/Work/DelayedTaskQueue.hpp"
#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Looks again at a meeting folder that a listing found a recording left open
// and not yet quiet, as soon as it will have been quiet long enough, or
// whose settling failed for a reason that may pass, when it is to be tried
// again; so that it is settled without waiting for the next listing. A
// settled folder is told to `settled`. A folder waits once however often it
// is seen, at most `maximumFolders` at a time; past that, or for a time
// further ahead than `longestWaitMs` (a file dated far ahead of the clock),
// the next listing looks. A closed library's folders wait no more.
class LibraryRecoveryTimer {
public:
    static constexpr std::size_t maximumFolders = 256;
    static constexpr std::size_t maximumClosedRoots = 256;
    // Later than the quiet time by this much, so that the look finds it passed.
    static constexpr double marginMs = 50;
    // A file dated ahead of the clock by as much as the recovery counts.
    static constexpr double longestWaitMs = RecordingRecovery::quietMs + RecordingRecovery::maximumAheadMs + marginMs;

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
    // Drops the root's folders waiting and refuses its later `arm`s until it
    // is opened again; waits for a look under way, unless called from one.
    void close(const std::string& root) noexcept ORVANE_EXCLUDES(lock_);
    // Arms the root's folders again.
    void open(const std::string& root) noexcept ORVANE_EXCLUDES(lock_);

private:
    using Folder = std::pair<std::string, std::string>;
    void fire(const Folder& folder) noexcept ORVANE_EXCLUDES(lock_);

    const Look look_;
    const Settled settled_;
    const FileClock fileClock_;
    Mutex lock_;
    std::set<Folder> waiting_ ORVANE_GUARDED_BY(lock_);
    std::set<std::string> closed_ ORVANE_GUARDED_BY(lock_);
    bool stopped_ ORVANE_GUARDED_BY(lock_) = false;
    // Whether the queue ever had a look, and so a thread to wait for.
    bool armed_ ORVANE_GUARDED_BY(lock_) = false;
    // Under its own lock, unannotated: a DelayedTaskQueue locks itself. Last, so that it goes first.
    DelayedTaskQueue queue_;
};

}  // namespace orvane
