#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Briefs/BriefJobChanges.hpp"
#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Jobs/AnalysisJobProcesses.hpp"
#include "CoreDomain/Jobs/LeasedJobFolder.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The brief jobs of one library in <settings>/brief-jobs/<library id>/jobs.json.
// Every operation reads and checks the whole file under the folder's lock;
// every change checks the lease and replaces the file only when it is still
// the one it read. A damaged file is refused whole and never repaired.
class BriefJobStore {
public:
    static constexpr const char* folderName = "brief-jobs";
    static constexpr std::int64_t maximumBytes = 8'388'608;
    static constexpr std::size_t maximumJobs = 5'000;
    static constexpr const char* storageMessage =
        "Could not read or save the brief queue. Check storage permissions and free space, then try again.";
    static constexpr const char* leaseMessage =
        "Another app process owns the brief queue, or its ownership could not be verified. Quit the other app and "
        "try again.";
    static constexpr const char* diskMessage =
        "The brief queue cannot be kept on the disk of its settings folder: that disk cannot read back a file in a "
        "folder renamed there. Keep the settings folder on another disk.";
    static constexpr const char* directoriesMessage = "Brief queue directories must be absolute.";
    static constexpr const char* otherLibraryMessage = "The brief job belongs to another library.";
    static constexpr const char* idInUseMessage = "The brief job ID is already in use.";
    static constexpr const char* attemptInUseMessage = "The brief attempt ID is already in use.";
    static constexpr const char* queueFullMessage = "The brief queue is full. Existing jobs were kept.";
    static constexpr const char* notFoundMessage = "The brief job was not found.";

    struct Snapshot {
        std::vector<JSValue> jobs;
        CoreFileMetadata metadata;
    };
    using Change = std::function<JSValue(const JSValue&)>;

    // Throws BriefJobsError; touches nothing but the canonical-path lookups.
    BriefJobStore(const std::string& settingsDirectory, const std::string& libraryRoot,
                  const CoreMediaFileSystem& fileSystem, AnalysisJobProcesses processes,
                  std::function<std::string()> makeID);

    LeasedJobFolder& folder() noexcept { return folder_; }
    const std::string& path() const noexcept { return path_; }
    // Rung after a write that ended a live job, and after every failed write
    // (it may still have replaced the file): only these can end a wait for a
    // job, so waiters do not re-read the whole file at each step of a run.
    BriefJobChanges& changes() noexcept { return changes_; }

    // Callers hold the folder's lock. Nothing when the folders or the file are missing.
    std::optional<Snapshot> read() ORVANE_REQUIRES(folder().lock);
    std::optional<JSValue> get(const std::string& id);
    std::pair<JSValue, bool> create(const JSValue& job);
    JSValue update(const std::string& id, const Change& change);
    // `endsLiveJob`: the write takes a job out of the live states.
    // The lock is named through folder(), as callers take it, so their locks match.
    void write(std::vector<JSValue> jobs, const std::optional<CoreFileMetadata>& previous, bool endsLiveJob)
        ORVANE_REQUIRES(folder().lock);

private:
    LeasedJobFolder folder_;
    std::string path_;
    BriefJobChanges changes_;
};

}  // namespace orvane
