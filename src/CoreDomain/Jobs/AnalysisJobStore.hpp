#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Jobs/AnalysisJobProcesses.hpp"
#include "CoreDomain/Jobs/LeasedJobFolder.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The analysis jobs and title jobs of one library in
// <settings>/meeting-analysis/<library id>/jobs.json. Every operation reads and
// checks the whole file afresh under the folder's lock; every change checks
// the lease and replaces the file only when it is still the one it read.
// An invalid file is refused whole and never repaired.
class AnalysisJobStore {
public:
    static constexpr const char* folderName = "meeting-analysis";
    static constexpr std::int64_t maximumBytes = 8'388'608;
    static constexpr std::size_t maximumJobs = 5'000;
    static constexpr const char* storageMessage =
        "Could not read or save meeting processing status. Existing meetings and results were kept.";
    static constexpr const char* leaseMessage =
        "Another app process owns automatic meeting analysis, or its ownership could not be verified. Quit the other "
        "app and try again.";
    static constexpr const char* diskMessage =
        "Meeting processing status cannot be kept on the disk of its settings folder: that disk cannot read back a "
        "file in a folder renamed there. Keep the settings folder on another disk.";
    static constexpr const char* directoriesMessage = "Meeting analysis queue directories must be absolute.";
    static constexpr const char* otherLibraryMessage = "The meeting analysis job belongs to another library.";
    static constexpr const char* idInUseMessage = "The meeting analysis job ID is already in use.";
    static constexpr const char* queueFullMessage = "The meeting analysis queue is full. Existing jobs were kept.";
    static constexpr const char* notFoundMessage = "The meeting analysis job was not found.";
    static constexpr const char* titleMeetingMessage = "The meeting title job needs a valid meeting ID.";
    static constexpr const char* titleDigestMessage = "The meeting title job needs a valid transcript digest.";
    static constexpr const char* titleNotFoundMessage = "The meeting title job was not found.";
    static constexpr const char* titleQueueFullMessage = "The meeting title queue is full. Existing jobs were kept.";

    struct Snapshot {
        std::vector<JSValue> jobs;
        std::optional<std::vector<JSValue>> titleJobs;
        CoreFileMetadata metadata;
    };
    using Change = std::function<JSValue(const JSValue&)>;

    // Throws AnalysisJobError; touches nothing but the canonical-path lookups.
    AnalysisJobStore(const std::string& settingsDirectory, const std::string& libraryRoot,
                     const CoreMediaFileSystem& fileSystem, AnalysisJobProcesses processes,
                     std::function<std::string()> makeID, std::function<std::string()> nowISO);

    LeasedJobFolder& folder() noexcept { return folder_; }
    const std::string& path() const noexcept { return path_; }

    // Callers hold the folder's lock. Nothing when the folders or the file are missing.
    std::optional<Snapshot> read() ORVANE_REQUIRES(folder().lock);
    std::optional<JSValue> get(const std::string& id);
    std::pair<JSValue, bool> create(const JSValue& job);
    JSValue update(const std::string& id, const Change& change);
    JSValue createTitleEnrollment(const std::string& meetingId);
    std::pair<JSValue, bool> createManualTitleJob(const std::string& meetingId, const JSValue& snapshot,
                                                  const std::string& transcriptSha256);
    JSValue updateTitleJob(const std::string& id, const Change& change);
    // Room for one more title job: the finished one updated longest ago goes
    // once the list is full.
    static std::vector<JSValue> reserveTitleJobCapacity(std::vector<JSValue> titleJobs);
    // The lock is named through folder(), as callers take it, so their locks match.
    void write(std::vector<JSValue> jobs, std::optional<std::vector<JSValue>> titleJobs,
               const std::optional<CoreFileMetadata>& previous) ORVANE_REQUIRES(folder().lock);

private:
    enum class List { jobs, titleJobs };
    template <typename Edit>
    auto changeList(List list, Edit&& edit);
    JSValue replaceOne(List list, const std::string& id, const Change& change);

    LeasedJobFolder folder_;
    std::string path_;
    std::function<std::string()> makeID_;
    std::function<std::string()> nowISO_;
};

}  // namespace orvane
