#pragma once

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Ports/CoreOwnedTemporary.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace orvane {

// The one way a store puts a whole document in place so that a crash leaves
// either the old document or the new one: a temporary file of
// CoreTemporaryFile's rule in the same folder is written, synced, closed,
// then renamed over the name (or renamed without replacing anything where the
// name must not exist yet), and the folder is synced. Whatever fails, no
// temporary is left, unless the file system refuses to remove it (the sweep
// takes it once this process is gone). The first write to a folder in this
// process first clears what crashed writers left there (CoreTemporaryFile's
// sweep), when the folder is this user's and the call does not say that
// others' files share it.
//
// Once the document is in place, the write has happened. A folder sync that
// fails after that is logged (which file, which error and its system name)
// and the call answers as after a good sync: a failure would invite a retry
// of a write that happened, or refuse every write on a file system that never
// syncs folders. A file system that refuses folder syncs as a rule (EINVAL,
// ENOTSUP, EBADF) is logged once per folder; any other error (EIO, ENOSPC:
// a failing disk) each time it happens. Every store that syncs a folder after
// putting an entry in place follows the same rule through `syncPlacedFolder`.
//
// Where the name must not exist yet, the temporary is renamed without
// replacing anything, so the document never has a second name. Where the file
// system refuses that rename, it is linked and its temporary name removed.
// Whether the document kept a second name is told by that name alone (its
// removal succeeded, or a look finds nothing there or, below an opened
// folder, another file), never by the document's link count, which a FUSE
// disk may report from before the removal for a while (bindfs). A temporary
// that truly stays is logged once per folder, and the document, which no
// reader trusts with a second name, is taken back out (below an opened
// folder, only while the name holds this call's file) and the write fails.
// Where the disk refuses links too, a write that asks for it is made straight
// into a file created under the name, the last road that never replaces.
//
// Below a folder the caller holds open, the temporary is created, looked at,
// placed, linked and removed through the folder's descriptor, and the folder
// synced through it: a folder swapped for a link meanwhile is not written
// through. A temporary is then removed only while its name still holds the
// file this call created, and left to the sweep where the look at the
// created file failed.
//
// A document may be filled by the store itself through the created file's
// descriptor (a copy of another file, say) instead of from bytes in memory,
// and one placed where the name must be free may be offered one name after
// another until a free one takes it.
class CoreDurableFile {
public:
    enum class Placement {
        // Atomically replaces what the name holds, or creates it.
        replace,
        // Only where nothing has the name yet: `exists` otherwise.
        onlyIfAbsent,
        // Written straight into a file created under the name, where nothing
        // has it yet (`exists` at `create` otherwise), with no temporary:
        // for a disk that neither renames without replacing nor links. A
        // kill meanwhile may leave a part of the document under the name, so
        // only for one whose reader tells a part from the whole. A failure
        // while it is filled removes the file, only while the name still
        // holds it; once filled it holds the whole document, and what fails
        // after (its sync, its close) leaves it there, so that a reader who
        // saw it whole never sees it taken back.
        createdInPlace,
    };

    enum class Step { create, setMode, write, syncFile, close, place };

    // A failing file-system step: the port's case, and where it happened.
    // Every failure leaves the name as it was, but one after a document
    // created in place was filled, which leaves it whole there.
    class Failure : public CoreFileError {
    public:
        Failure(Step step, Code code) noexcept : CoreFileError(code), step_(step) {}
        // Keeps the port's system error number, for the log and `mayPass`.
        Failure(Step step, const CoreFileError& error) noexcept : CoreFileError(error), step_(step) {}
        Step step() const noexcept { return step_; }

    private:
        Step step_;
    };

    struct Options {
        Placement placement = Placement::replace;
        // The temporary's name in the folder; by default one made from the
        // document's name. None for `createdInPlace`.
        std::string temporaryName;
        // Permission bits set on the open temporary (a port that cannot set
        // them fails at `setMode`); without them the file keeps the 0600 it
        // was created with.
        std::optional<std::uint32_t> mode;
        // Off only where a call says why its document need not survive a crash.
        bool syncFile = true;
        bool syncFolder = true;
        // The store's own check, run on the written and closed temporary just
        // before it goes into place (that the document did not change since
        // it was read, say). What it throws passes through unchanged.
        std::function<void(const std::string& temporaryPath)> beforePlacing;
        // A descriptor of `folder` that the caller holds open until the
        // document is placed or dropped, for the form below it; -1 goes by
        // paths. The port must open below folders (else `create` fails with
        // `unavailable`).
        std::int32_t openedFolder = -1;
        // The store's own check on the created, still empty temporary, given
        // its descriptor (that the folder is still the one it checked, say).
        // What it throws passes through unchanged; the temporary goes.
        std::function<void(std::int32_t descriptor)> afterCreating;
        // Off where the folder is one the user chose: only the writer's own
        // temporaries go there, and it clears those itself.
        bool sweepFolder = true;
        // With `onlyIfAbsent`, where the disk renames without replacing
        // nothing and refuses the link as `cannotLink` says, the placing
        // copies the temporary into a file created under the name, as
        // `createdInPlace` writes, and drops the temporary: only for one
        // whose reader tells a part from the whole.
        bool inPlaceWithoutLinks = false;
    };

    // A written, synced and closed temporary waiting to go into place, for a
    // store that decides later: it is removed with its owner unless placed.
    class Prepared {
    public:
        Prepared() = default;
        const std::string& temporaryPath() const noexcept { return temporary_.path(); }
        // Renames or links it into place and syncs the folder, as the options
        // said; once only. Throws `Failure` when it is not placed; the
        // temporary goes either way, unless the file system refuses to remove it.
        void place();
        // Puts it in place as `name`, in the same folder, only where nothing
        // has that name, whatever placement the options said: false where
        // something has it, the temporary kept for the next name. Otherwise
        // as `place`. Not for `createdInPlace`, which has no temporary.
        bool placeIfAbsent(std::string_view name);
        // The created file's device and inode, which it keeps once placed;
        // zero by paths, but for `createdInPlace`.
        std::pair<std::uint64_t, std::uint64_t> created() const noexcept { return created_; }
        // Whether a failed placing was the link itself refused, the name left
        // untouched: what `cannotLink` then says decides the road left.
        bool linkRefused() const noexcept { return linkRefused_; }

    private:
        friend class CoreDurableFile;
        // False where the name is taken, the temporary left as it was.
        bool placedIfAbsent();
        // The road without links: the temporary's bytes copied into a file
        // created under the name, then the temporary removed.
        void copiedInPlace();
        // Set where the link itself was refused, the name left untouched.
        bool linkRefused_ = false;
        void syncFolder();

        const CoreFileSystem* fileSystem_ = nullptr;
        // Set in the form below an opened folder.
        const CoreDirectoryFileSystem* directories_ = nullptr;
        std::int32_t openedFolder_ = -1;
        // The created temporary's device and inode.
        std::pair<std::uint64_t, std::uint64_t> created_;
        std::string folder_;
        std::string name_;
        std::string temporaryName_;
        std::string target_;
        Placement placement_ = Placement::replace;
        bool syncFolder_ = true;
        bool syncFile_ = true;
        std::optional<std::uint32_t> mode_;
        bool inPlaceWithoutLinks_ = false;
        CoreOwnedTemporary temporary_;
    };

    // Writes the document into the created file's descriptor: the port's
    // errors fail the write at `write`; anything else it throws passes
    // through as it is.
    using Fill = std::function<void(std::int32_t descriptor)>;

    // Puts `bytes` in place as `name` in `folder`. Throws `Failure`, or what
    // `beforePlacing` throws; anything else a port throws (out of memory)
    // passes through as it is. The temporary is gone on return and after
    // every failure.
    static void write(const CoreFileSystem& fileSystem, const std::string& folder, std::string_view name,
                      std::span<const std::uint8_t> bytes, const Options& options);
    static void write(const CoreFileSystem& fileSystem, const std::string& folder, std::string_view name,
                      std::string_view text, const Options& options);
    static void write(const CoreFileSystem& fileSystem, const std::string& folder, std::string_view name,
                      const Fill& fill, const Options& options);
    // The steps of `write` up to the placement; `beforePlacing` is not run.
    static Prepared prepare(const CoreFileSystem& fileSystem, const std::string& folder, std::string_view name,
                            std::span<const std::uint8_t> bytes, const Options& options);
    static Prepared prepare(const CoreFileSystem& fileSystem, const std::string& folder, std::string_view name,
                            const Fill& fill, const Options& options);
    // With the default options.
    static void write(const CoreFileSystem& fileSystem, const std::string& folder, std::string_view name,
                      std::string_view text);

    // Syncs `folder` after `entry`, a path in it, was put in place, renamed
    // or removed there. A port failure of the sync is logged as the rule
    // above says, not thrown; anything else passes through.
    static void syncPlacedFolder(const CoreFileSystem& fileSystem, const std::string& folder, const std::string& entry);
    // The same through `openedFolder`, a descriptor of `folder` (by the path
    // where it is -1).
    static void syncPlacedFolder(const CoreFileSystem& fileSystem, const std::string& folder, const std::string& entry,
                                 std::int32_t openedFolder);
    // A link refused on a disk that renames only by replacing, as a disk
    // that gives no second name answers (EPERM, EACCES, EXDEV, EMLINK,
    // EOPNOTSUPP, EROFS, a port without the call, and EIO, which FUSE disks
    // such as rclone's answer to every link): a road without links is the
    // one left. Any other fault that may pass is no such refusal, a name
    // taken is the next name's to try, and an entry gone changed since it
    // was judged.
    static bool cannotLink(const CoreFileError& error) noexcept;

    // The log line of that rule, for a store that syncs the folder through a
    // descriptor of its own.
    static void folderNotSynced(const std::string& folder, const std::string& entry,
                                const CoreFileError& error) noexcept;

    // Whether a rename without replacing failed because this disk has no
    // such rename (a port without the call, or the system's EINVAL, ENOSYS
    // or EOPNOTSUPP), rather than for something of this file or a fault
    // that may pass: the one rule by which a store takes a road that needs
    // no such rename.
    static bool refusesExclusiveRename(const CoreFileError& error) noexcept;

    // Renames the filled folder `from` to `to`, a name nothing has yet, in
    // the same folder: never replacing anything where the disk renames
    // without replacing. Where it refuses that rename as the rule above says
    // (bindfs, mergerfs and rclone among them), a look finds the name free
    // and a plain rename, which refuses a folder that is not empty, takes
    // it; only an empty folder put there between the two could be replaced.
    // `exists` where the name is taken; the port's other errors as they are.
    static void renameFolderIfAbsent(const CoreDirectoryFileSystem& fileSystem, const std::string& from,
                                     const std::string& to);
};

}  // namespace orvane
