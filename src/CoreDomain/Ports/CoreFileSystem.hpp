#pragma once

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileMetadata.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace orvane {

// The file-system ports. Domain code never touches files directly: each store
// is handed the narrowest of these interfaces that covers what it does.
// Paths are absolute UTF-8 texts. Descriptors belong to the caller from the
// open until `close`. Every failing operation throws `CoreFileError`, except
// `makeDirectory`. A failure leaves the descriptor open. Any thread may call.
//
// Each refinement derives virtually, so one implementation can serve several
// refinements at once and be passed as any of them.

class CoreFileSystem {
public:
    virtual ~CoreFileSystem();

    // The real user id of the process.
    virtual std::uint32_t userID() const noexcept = 0;
    // Status of the path itself: a symbolic link is described, not followed.
    virtual CoreFileMetadata metadata(const std::string& path) const = 0;
    virtual CoreFileMetadata metadata(std::int32_t descriptor) const = 0;
    // `metadata` of the path, nothing where it would fail with `notFound`:
    // for a look that most often finds nothing, without a failure thrown
    // each time. By default it catches that failure.
    virtual std::optional<CoreFileMetadata> metadataIfPresent(const std::string& path) const;
    // Creates the folder and any missing parents with mode 0700; an existing
    // folder is success. Fails with the platform's own error
    // (std::filesystem::filesystem_error), not `CoreFileError`.
    virtual void makeDirectory(const std::string& path) const = 0;
    // Read-only; refuses a symbolic link as last component and does not block
    // on special files.
    virtual std::int32_t openRead(const std::string& path) const = 0;
    // A new file for reading and writing with mode 0600; `exists` when
    // anything, a symbolic link included, is there already.
    virtual std::int32_t createExclusive(const std::string& path) const = 0;
    // From the current position until end of file or `maximumBytes`;
    // `unavailable` when maximumBytes < 1. A failed read returns nothing.
    virtual std::vector<std::uint8_t> read(std::int32_t descriptor, std::int64_t maximumBytes) const = 0;
    // The same read by a caller that has just looked at the open file and
    // expects `expectedBytes` from the current position: its buffer is sized
    // from that instead of from one more look. A file of another size is
    // still read to its end or to `maximumBytes`.
    virtual std::vector<std::uint8_t> readExpecting(std::int32_t descriptor, std::int64_t maximumBytes,
                                                    std::int64_t expectedBytes) const;
    // All bytes at the current position. A failed write may have written a prefix.
    virtual void write(std::int32_t descriptor, std::span<const std::uint8_t> bytes) const = 0;
    // All bytes from `offset` on; `unavailable` for a negative offset.
    virtual void write(std::int32_t descriptor, std::span<const std::uint8_t> bytes, std::int64_t offset) const = 0;
    // `unavailable` for a negative size.
    virtual void truncate(std::int32_t descriptor, std::int64_t size) const = 0;
    virtual void sync(std::int32_t descriptor) const = 0;
    virtual void close(std::int32_t descriptor) const = 0;
    // Hard link; `exists` when the new path exists.
    virtual void link(const std::string& existingPath, const std::string& newPath) const = 0;
    // Atomic; replaces an existing file at the new path.
    virtual void rename(const std::string& oldPath, const std::string& newPath) const = 0;
    // A file or symbolic link, never a folder.
    virtual void remove(const std::string& path) const = 0;
    // An existing file for reading and writing, never created; refuses a
    // symbolic link as last component. `unavailable` by default.
    virtual std::int32_t openReadWrite(const std::string& path) const;
    // Takes the exclusive advisory lock of the open file or folder without
    // waiting: false when another open of it holds the lock. The kernel gives
    // it back when the descriptor is closed, however the process ends.
    // `unavailable` by default.
    virtual bool tryLock(std::int32_t descriptor) const;
    // Whether the advisory lock of the open file or folder binds every process
    // that can write it: a local file system's does, one shared with other
    // machines may not. False by default.
    virtual bool locksBindEveryWriter(std::int32_t descriptor) const noexcept;
};

class CoreDirectoryFileSystem : public virtual CoreFileSystem {
public:
    ~CoreDirectoryFileSystem() override;

    // One folder with mode 0700: `exists` when the path exists, `notFound`
    // when the parent is missing.
    virtual void createDirectory(const std::string& path) const = 0;
    // Names in the order the system yields them, without "." and "..";
    // invalid UTF-8 is repaired with U+FFFD.
    virtual std::vector<std::string> entries(const std::string& path) const = 0;
    // `entries`, or nothing once the folder holds more than `maximum` names:
    // a folder of very many costs no more than reading that many of them.
    virtual std::optional<std::vector<std::string>> entriesUpTo(const std::string& path, std::size_t maximum) const;
    // Every symbolic link, "." and ".." resolved; the path must exist.
    virtual std::string canonicalPath(const std::string& path) const = 0;
    // Atomic like `rename`, but `exists` when anything is at the new path:
    // never replaces a file or an empty folder. A port that cannot refuse to
    // replace fails with `unavailable`.
    virtual void renameExclusive(const std::string& oldPath, const std::string& newPath) const;
    // A read-only descriptor of the folder at `path`, which must be no
    // symbolic link, for `openReadBelow`; the caller closes it. -1 from a port
    // that cannot open relative to a folder: its callers go by paths.
    virtual std::int32_t openFolder(const std::string& path) const;
    // Like `openRead` for `relative`, names joined by "/" below the folder
    // that `folder` holds open; a symbolic link or ".." at any component, or
    // an absolute `relative`, fails. `unavailable` where `openFolder` gives -1.
    virtual std::int32_t openReadBelow(std::int32_t folder, const std::string& relative) const;
    // The folder above the one `folder` holds open (the same folder at the
    // root), read-only, for walking up what the system really opened; the
    // caller closes it. `unavailable` where `openFolder` gives -1.
    virtual std::int32_t openParentFolder(std::int32_t folder) const;
    // The operations of `createExclusive`, `metadata` and `remove` on the
    // entry `name` of the folder that `folder` holds open, never following a
    // symbolic link. `name` is one component: an empty name, "." or "..", or
    // one with "/" fails with `unavailable`, as do all three where
    // `openFolder` gives -1.
    virtual std::int32_t createExclusiveBelow(std::int32_t folder, const std::string& name) const;
    virtual CoreFileMetadata metadataBelow(std::int32_t folder, const std::string& name) const;
    // `metadataIfPresent` of a relative path of names (none empty, "." or
    // "..") below the folder that `folder` holds open, the last one not
    // followed: a look that walks only the names below. `unavailable` for
    // another path and where `openFolder` gives -1.
    virtual std::optional<CoreFileMetadata> metadataBelowIfPresent(std::int32_t folder,
                                                                   const std::string& relative) const;
    virtual void removeBelow(std::int32_t folder, const std::string& name) const;
    // `renameExclusive` of the entry `oldName` to `newName`, both single
    // names in the folder that `folder` holds open. `unavailable` where
    // `openFolder` gives -1 or the file system cannot refuse to replace.
    virtual void renameExclusiveBelow(std::int32_t folder, const std::string& oldName,
                                      const std::string& newName) const;
    // A second name `newName` for the entry `oldName`, both single names in
    // the folder that `folder` holds open; a symbolic link at `oldName` is
    // linked itself, never followed. `exists` when anything is at `newName`.
    // `unavailable` where `openFolder` gives -1 or the file system has no
    // hard links.
    virtual void linkBelow(std::int32_t folder, const std::string& oldName, const std::string& newName) const;
    // `createDirectory` of the single name `name` in the folder that `folder`
    // holds open (`exists` when anything is there), and the removal of an
    // empty folder there, never following a symbolic link. `unavailable`
    // where `openFolder` gives -1.
    virtual void createDirectoryBelow(std::int32_t folder, const std::string& name) const;
    virtual void removeDirectoryBelow(std::int32_t folder, const std::string& name) const;
    // `openReadWrite` and `rename` on entries of the folder that `folder`
    // holds open, one component each as above, never following a symbolic
    // link at `name` and replacing what `newName` holds: a folder swapped for
    // a link meanwhile is not written through. `unavailable` where
    // `openFolder` gives -1.
    virtual std::int32_t openReadWriteBelow(std::int32_t folder, const std::string& name) const;
    virtual void renameBelow(std::int32_t folder, const std::string& oldName, const std::string& newName) const;
};

class CoreMediaFileSystem : public virtual CoreDirectoryFileSystem {
public:
    ~CoreMediaFileSystem() override;

    using CoreFileSystem::read;
    // From `offset` without moving the file position, until end of file or
    // `maximumBytes`; `unavailable` when maximumBytes < 1 or offset < 0.
    virtual std::vector<std::uint8_t> read(std::int32_t descriptor, std::int64_t maximumBytes,
                                           std::int64_t offset) const = 0;
    // An empty folder.
    virtual void removeDirectory(const std::string& path) const = 0;
    // Starts writing the range to storage without waiting, so that a later
    // `sync` of a long file has little left to do. Only a hint: it never
    // fails, and by default it does nothing.
    virtual void startWriteback(std::int32_t descriptor, std::int64_t offset, std::int64_t bytes) const noexcept;
    // `remove` for a file that may be long: the name is gone on return, and a
    // port that can frees the file's storage later, away from the caller. By
    // default it is `remove`.
    virtual void removeFreeingLater(const std::string& path) const;
};

class CoreAppendFileSystem : public virtual CoreDirectoryFileSystem {
public:
    ~CoreAppendFileSystem() override;

    // Write-only in append mode, creating the file with mode 0600 when it is
    // missing; refuses a symbolic link as last component.
    virtual std::int32_t openAppend(const std::string& path) const = 0;
};

class CoreProcessFileSystem : public virtual CoreMediaFileSystem {
public:
    ~CoreProcessFileSystem() override;

    // Permission bits of the open file; a mode above 16 bits is `unavailable`.
    virtual void setMode(std::int32_t descriptor, std::uint32_t mode) const = 0;
    // A folder, read-only; fails for anything else, a symbolic link included.
    virtual std::int32_t openDirectory(const std::string& path) const = 0;
    // Whether the process may execute the path; never fails.
    virtual bool isExecutable(const std::string& path) const noexcept = 0;
};

}  // namespace orvane
