#pragma once

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The one naming rule of every temporary file that a writer fills and then
// renames or links into place, and the sweep that removes those a crashed
// writer left behind.
//
// A name is the writer's prefix (it starts with "." and says what is
// written), an id, then ".orvane-" + pid + "-" + start + ".tmp": the writer's
// process id and its start time (clock ticks after boot, as the kernel reports
// it) tell whether the writer still runs, also when it is another process on
// the same folder. A pid taken over by a later process has another start time.
// That holds where every writer of the folder is a process of this machine:
// on a disk whose locks bind every writer. On one shared with other machines
// a pid says nothing of the writer, and a temporary is abandoned only once
// all of it has also been left unchanged for `quietMs`, as the recovery
// judges a recording there.
class CoreTemporaryFile {
public:
    struct Writer {
        std::int64_t pid = 0;
        std::uint64_t start = 0;
        friend bool operator==(const Writer&, const Writer&) = default;
    };

    // A new temporary name of this process; `prefix` starts with ".", `id`
    // makes the name unique.
    static std::string name(std::string_view prefix, std::string_view id);
    // The same with the next number of a counter of this process as the id:
    // unique, as the writer's part tells processes apart.
    static std::string name(std::string_view prefix);
    // The writer a name of the rule records, or nothing for any other name.
    static std::optional<Writer> writerOf(std::string_view name) noexcept;
    // This process.
    static Writer self() noexcept;
    // False only when no process with the pid and start time runs; any doubt
    // is true.
    static bool running(const Writer& writer) noexcept;

    static constexpr double quietMs = 10'000;
    // No clock that shares a folder is this far off: a later time is no time.
    static constexpr double maximumAheadMs = 3'600'000;

    // How the temporaries of one folder are judged, as its disk was found
    // when this was made.
    class Judge {
    public:
        // Asks the port about the disk of `folder`; any doubt is a shared disk.
        Judge(const CoreFileSystem& fileSystem, const std::string& folder) noexcept;
        Judge(bool pidsTell, double nowMs) noexcept : pidsTell_(pidsTell), nowMs_(nowMs) {}
        // Whether a pid in a name there tells whether its writer runs.
        bool pidsTell() const noexcept { return pidsTell_; }
        // Whether a temporary whose writer no longer runs here was left:
        // always where pids tell, else once the file or folder `metadata`
        // shows has been quiet (each one of a temporary that holds several).
        bool left(const CoreFileMetadata& metadata) const noexcept;

    private:
        bool pidsTell_ = false;
        double nowMs_ = 0;
    };

    // Removes from `folder` the files named by the rule whose writer no longer
    // runs (a folder so named with the regular files it holds, when it holds
    // nothing else), and the given older names (`legacy`) of files last
    // changed before this process started. Nothing else is touched: a folder
    // that is a link or belongs to another user is left as it is, and a port
    // that cannot list folders sweeps nothing. Never fails.
    using LegacyName = bool (*)(std::string_view name);
    // Whether `name` is `prefix` + a lower-case UUID + ".tmp", as temporary
    // files were named before the rule.
    static bool isLegacyName(std::string_view name, std::string_view prefix) noexcept;
    // Whether a file last changed at `modifiedMs` was changed before this
    // process started: for names that carry no writer.
    static bool beforeThisProcess(double modifiedMs) noexcept;
    static void sweep(const CoreFileSystem& fileSystem, const std::string& folder,
                      LegacyName legacy = nullptr) noexcept;
    // Where in a tree temporaries can be left: paths below its root ("" the
    // root itself), each step a folder's name or "*" for each of its
    // subfolders whose name does not begin with "." (a temporary, or what no
    // store of ours keeps); a name listed beside "*" is walked as named.
    using Folders = std::vector<std::string>;
    // The root and every such folder down to `count` levels below it.
    static Folders levels(int count);
    // `sweep` of each of `folders` below `root` (only folders of this user
    // that are no links), at most `mostFolders` walked in all: a folder is
    // listed only where it is swept or each of its subfolders is walked.
    // `each` runs the look at one folder and its sweep, every read of it
    // made there, or answers false without running it to end the walk.
    // Once `ended` (when given) says so, no entry is looked at or removed:
    // asked before each one, so that a folder of many entries is left at
    // the next. Never fails.
    static constexpr std::size_t mostFolders = 200'000;
    using Each = std::function<bool(const std::function<void()>& sweepOne)>;
    using Ended = std::function<bool()>;
    static void sweepWithin(const CoreFileSystem& fileSystem, const std::string& root, const Folders& folders,
                            const Each& each, const Ended& ended = nullptr) noexcept;
    // Removes the one temporary `name` from `folder` when it is a regular
    // file named by the rule whose writer no longer runs and that the judge
    // finds left; never a folder, a link or another name. True once no such
    // file is there to remove: it went, or the name is no temporary's, or
    // not a file's there; false while it stays. Never fails.
    static bool removeLeft(const CoreFileSystem& fileSystem, const std::string& folder, std::string_view name) noexcept;
    // `removeLeft` of each name in `folder` that `own` accepts, once per
    // folder path and process: where a writer shares the folder with files
    // that are no writer's, such as a folder the user chose.
    using OwnName = bool (*)(std::string_view name);
    static void sweepOwnOnce(const CoreFileSystem& fileSystem, const std::string& folder, OwnName own) noexcept;
    // `sweep` once per folder path and process (and once more with `legacy`
    // after a sweep without): what CoreStoreFolder and CoreDurableFile call
    // when a store looks at its folder or writes there.
    static void sweepOnce(const CoreFileSystem& fileSystem, const std::string& folder,
                          LegacyName legacy = nullptr) noexcept;
};

}  // namespace orvane
