#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Jobs/AnalysisJobProcesses.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/RecursiveMutex.hpp"

namespace orvane {

// The private job folder of one library under the settings directory:
// <settings>/<folder name>/<SHA-256 of the canonical library root>. One core
// process at a time owns it through the lease file "owner.json"; a guard
// folder ".ownership-change" serialises acquisitions between processes, and a
// process that dies at any step leaves files the next one checks and takes
// over. Folders must be private to the user, files private, singly linked and
// unchanged between looks.
//
// The lease goes into place by the durable writer and never over another
// one: renamed without replacing, else linked, else, on a disk that gives no
// second name, written straight under its name. Only a holder of the guard
// writes it, so one a kill cut short there is nobody's and is taken over.
//
// A lease's and a guard's liveness is by process id only: a reused id, or a
// process of another user, keeps a dead owner's lease until that id ends. A
// staged guard is named by CoreTemporaryFile's rule, whose pid and start time
// also tell a reused id apart; those of writers that no longer run go at the
// first look of a folder object and at each acquisition.
//
// The folder name and the three failures (storage, lease, and a disk that
// cannot hold the guard) come from the user of the folder; raw file-system
// errors of a few steps pass unchanged. A fault at the guard's read-back
// that may pass is one of them: it fails that call alone, this process's
// guard goes (or, where the disk would not let it go, the next attempt
// knows it by its record and retires it first), and the next call takes
// the lease afresh.
class LeasedJobFolder {
public:
    using Failure = std::function<std::exception_ptr()>;
    using MakeID = std::function<std::string()>;

    struct GuardSnapshot {
        CoreFileMetadata directory;
        JSValue owner;
        CoreFileMetadata ownerMetadata;
        std::string path;
    };
    struct OwnedGuard {
        GuardSnapshot snapshot;
    };
    struct RecoveredGuard {
        GuardSnapshot recovery;
        GuardSnapshot stale;
    };
    using Guard = std::variant<OwnedGuard, RecoveredGuard>;

    static constexpr std::int64_t leaseLimit = 512;

    // Resolves the library root (a failure is the storage failure); touches
    // nothing else. Both paths must already be absolute.
    LeasedJobFolder(std::string settingsDirectory, std::string_view folder, const std::string& libraryRoot,
                    const CoreMediaFileSystem& fileSystem, AnalysisJobProcesses processes, MakeID makeID,
                    Failure storageFailure, Failure leaseFailure, Failure diskFailure);

    const std::string& libraryId() const noexcept { return libraryId_; }
    const std::string& directory() const noexcept { return directory_; }
    const std::string& base() const noexcept { return base_; }
    const std::string& settingsDirectory() const noexcept { return settingsDirectory_; }
    const std::string& leasePath() const noexcept { return leasePath_; }
    const std::optional<JSValue>& lease() const noexcept ORVANE_REQUIRES(lock) { return lease_; }

    // Callers hold `lock` around lease changes and their own store operations.
    RecursiveMutex lock;

    void acquireLease() ORVANE_REQUIRES(lock);
    void releaseLease() ORVANE_REQUIRES(lock);
    void assertLease() ORVANE_REQUIRES(lock);

    bool present();
    bool checkSettingsDirectory(bool absent);
    std::optional<CoreFileMetadata> privateDirectory(const std::string& path, bool absent);
    void ensureDirectories();
    std::optional<std::pair<std::string, CoreFileMetadata>> readPrivate(const std::string& path, std::int64_t limit);
    void writePrivate(const std::string& path, std::string_view text);
    // Replaces the file under the lease when it is still as `previous`
    // describes it (or still missing); `latest` reads its current state.
    void replace(const std::string& path, std::string_view text, std::int64_t maximumBytes,
                 const std::optional<CoreFileMetadata>& previous,
                 const std::function<std::optional<CoreFileMetadata>()>& latest) ORVANE_REQUIRES(lock);
    bool sameFile(const CoreFileMetadata& expected, const CoreFileMetadata& actual) const;
    // The file's look now, none when it is missing: enough for the unchanged
    // test of `replace`, since a file with the look it was read with is the
    // file that was read and checked.
    std::optional<CoreFileMetadata> currentFile(const std::string& path) const;

    JSValue parseLease(std::string_view text) const;
    JSValue leaseValue(const std::string& token) const;
    bool alive(const JSValue& record) const;

    static std::string normalized(std::string_view path);
    static std::string canonicalLibraryRoot(const std::string& path, const CoreDirectoryFileSystem& fileSystem,
                                            const Failure& failure);

    // Inner steps of taking the lease, public for their tests.
    Guard acquireGuard();
    void releaseGuard(const Guard& guard);
    GuardSnapshot stageGuard();
    GuardSnapshot readGuard(const std::string& path, const JSValue* expectedOwner,
                            const CoreFileMetadata* expectedDirectory);
    void assertGuard(const GuardSnapshot& snapshot, std::vector<std::string> expectedNames);
    Guard recoverGuard(const std::string& path);
    void removeFolder(const std::string& path) noexcept;
    void removeAbandonedGuards() noexcept;
    // Renames the guard at `path` aside and removes it once the folder there
    // is still the guard `expected` describes (see ownGuard).
    void retire(const std::string& path, const CoreFileMetadata& expected, const std::vector<std::string>& names,
                const std::string& record, const JSValue& owner);
    void removeNewGuard(const std::string& path, const CoreFileMetadata& expected, const JSValue& owner);
    void removeLeaseLink() noexcept ORVANE_REQUIRES(lock);
    static bool sameEntries(std::vector<std::string> a, std::vector<std::string> b);

private:
    [[noreturn]] void storageFailure() const;
    [[noreturn]] void leaseFailure() const;
    [[noreturn]] void diskFailure() const;
    // What a failed read-back of the guard folder at `path` (with `failure`)
    // tells, by a second look at it. `unreadable`: the disk cannot read back
    // a file of a folder renamed there, as rclone's mount with its file cache
    // gives an I/O error for every file of a folder renamed since it was
    // mounted, so no guard can be checked there; said only of a repeatable
    // EIO, where both the read-back and the second look fail with EIO.
    // `refused`: a look found the guard other than a guard must be (its
    // modes, links, names or record), which is no disk's doing. `passing`:
    // any other file-system fault (EMFILE, ENFILE, ENOMEM, EAGAIN, EINTR, an
    // EIO the second look does not meet), which may pass.
    enum class ReadBack { unreadable, refused, passing };
    ReadBack judgeReadBack(const std::string& path, const std::exception_ptr& failure);
    // The system error number of a file-system error, -1 for one without,
    // 0 for any other failure.
    static int ioError(const std::exception_ptr& failure) noexcept;
    // Fails the call as the verdict says: the disk failure, the lease
    // failure, or the passing fault unchanged, so the next call tries afresh.
    [[noreturn]] void readBackFailure(ReadBack verdict, const std::exception_ptr& failure) const;
    std::optional<std::pair<std::string, CoreFileMetadata>> readPrivateLinked(const std::string& path,
                                                                              std::int64_t limit, std::uint64_t links);
    bool privateFileWithLinks(const CoreFileMetadata& metadata, std::uint64_t links) const;
    bool sameDirectory(const CoreFileMetadata& metadata, const CoreFileMetadata& expected) const;
    // A private folder of the user's on the disk of `expected`, under
    // another number: some disks (rclone's mount) number a folder and what it
    // holds anew whenever it is renamed.
    bool renumbered(const CoreFileMetadata& metadata, const CoreFileMetadata& expected) const;
    // Whether the folder at `path` is the guard `expected` describes: the
    // same folder, or, renumbered by a rename, one that holds just `names`
    // and at `record` exactly `owner`, a record with a token of this
    // process's that it wrote into no other folder. Another process's guard
    // put there holds its own token and is refused.
    bool ownGuard(const std::string& path, const CoreFileMetadata& expected, const std::vector<std::string>& names,
                  const std::string& record, const JSValue& owner);
    // Syncs the folder of an entry just put in place, renamed or removed; a
    // failing sync is no failure of the change (CoreDurableFile's rule).
    void syncFolderOf(const std::string& entry);
    void removeQuietly(const std::string& path) noexcept;
    void removeDeadLeaseLink();
    void keepLeftLease(const JSValue& value, const std::string& temporary) noexcept ORVANE_REQUIRES(lock);
    // Abandoned guards and temporary files go at the first look of this object.
    void sweepOnce() noexcept;

    const std::string settingsDirectory_;
    const std::string base_;
    const std::string libraryId_;
    const std::string directory_;
    const std::string leasePath_;
    const CoreMediaFileSystem& fs_;
    const AnalysisJobProcesses processes_;
    const MakeID makeID_;
    const Failure storageFailure_;
    const Failure leaseFailure_;
    const Failure diskFailure_;
    std::optional<JSValue> lease_ ORVANE_GUARDED_BY(lock);
    std::optional<std::string> leaseLink_ ORVANE_GUARDED_BY(lock);
    std::atomic<bool> swept_{false};
};

}  // namespace orvane
