#pragma once

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/ProfileMigration/ProfileMigrationFileSystem.hpp"

namespace orvane {

// The POSIX implementation of every file-system port. It holds no state and
// no policy: each operation is one system call or a short loop of them, and
// only interrupted reads and writes are retried. Every descriptor it opens is
// close-on-exec, so a child process started elsewhere never inherits one.
class PosixCoreFileSystem final : public ProfileMigrationFileSystem, public CoreAppendFileSystem {
public:
    std::uint32_t userID() const noexcept override;
    // Every look (by path, by descriptor, below a folder) at a regular file
    // that reports more than one link is made once more with statx forced
    // from the disk, whose answer stands: a FUSE disk may report a count from
    // before a name was removed.
    CoreFileMetadata metadata(const std::string& path) const override;
    std::optional<CoreFileMetadata> metadataIfPresent(const std::string& path) const override;
    CoreFileMetadata metadata(std::int32_t descriptor) const override;
    void makeDirectory(const std::string& path) const override;
    std::int32_t openRead(const std::string& path) const override;
    std::int32_t createExclusive(const std::string& path) const override;
    std::vector<std::uint8_t> read(std::int32_t descriptor, std::int64_t maximumBytes) const override;
    std::vector<std::uint8_t> readExpecting(std::int32_t descriptor, std::int64_t maximumBytes,
                                            std::int64_t expectedBytes) const override;
    void write(std::int32_t descriptor, std::span<const std::uint8_t> bytes) const override;
    void write(std::int32_t descriptor, std::span<const std::uint8_t> bytes, std::int64_t offset) const override;
    void truncate(std::int32_t descriptor, std::int64_t size) const override;
    void sync(std::int32_t descriptor) const override;
    void close(std::int32_t descriptor) const override;
    void link(const std::string& existingPath, const std::string& newPath) const override;
    void rename(const std::string& oldPath, const std::string& newPath) const override;
    void remove(const std::string& path) const override;
    std::int32_t openReadWrite(const std::string& path) const override;
    // flock with LOCK_EX | LOCK_NB.
    bool tryLock(std::int32_t descriptor) const override;
    // fstatfs: true only for the local file systems of
    // PosixCoreFileSystem.cpp (localFileSystems); false for the network and
    // cluster ones, whose locks another machine may not see, for FUSE, which
    // may be either, and for any type the list does not know.
    bool locksBindEveryWriter(std::int32_t descriptor) const noexcept override;
    // The same judgement of a file system by its f_type.
    static bool locksBindEveryWriterOn(std::uint32_t fileSystemType) noexcept;

    void createDirectory(const std::string& path) const override;
    std::vector<std::string> entries(const std::string& path) const override;
    // Stops reading the folder at the name past `maximum`.
    std::optional<std::vector<std::string>> entriesUpTo(const std::string& path, std::size_t maximum) const override;
    std::string canonicalPath(const std::string& path) const override;
    // renameat2 with RENAME_NOREPLACE.
    void renameExclusive(const std::string& oldPath, const std::string& newPath) const override;
    std::int32_t openFolder(const std::string& path) const override;
    // openat2 beneath the folder without following any link.
    std::int32_t openReadBelow(std::int32_t folder, const std::string& relative) const override;
    // openat, fstatat and unlinkat of one name in the folder, none following
    // a link.
    std::int32_t openParentFolder(std::int32_t folder) const override;
    std::int32_t createExclusiveBelow(std::int32_t folder, const std::string& name) const override;
    CoreFileMetadata metadataBelow(std::int32_t folder, const std::string& name) const override;
    std::optional<CoreFileMetadata> metadataBelowIfPresent(std::int32_t folder,
                                                           const std::string& relative) const override;
    void removeBelow(std::int32_t folder, const std::string& name) const override;
    void renameExclusiveBelow(std::int32_t folder, const std::string& oldName,
                              const std::string& newName) const override;
    // linkat without AT_SYMLINK_FOLLOW.
    void linkBelow(std::int32_t folder, const std::string& oldName, const std::string& newName) const override;
    // mkdirat with mode 0700, and unlinkat with AT_REMOVEDIR.
    void createDirectoryBelow(std::int32_t folder, const std::string& name) const override;
    void removeDirectoryBelow(std::int32_t folder, const std::string& name) const override;
    std::int32_t openReadWriteBelow(std::int32_t folder, const std::string& name) const override;
    void renameBelow(std::int32_t folder, const std::string& oldName, const std::string& newName) const override;

    std::vector<std::uint8_t> read(std::int32_t descriptor, std::int64_t maximumBytes,
                                   std::int64_t offset) const override;
    void removeDirectory(const std::string& path) const override;
    // sync_file_range with SYNC_FILE_RANGE_WRITE; its errors are ignored.
    void startWriteback(std::int32_t descriptor, std::int64_t offset, std::int64_t bytes) const noexcept override;
    // A regular file of 16 MiB or more stays open across the unlink, and
    // DeferredFileRelease makes the last close that frees its storage.
    void removeFreeingLater(const std::string& path) const override;

    std::int32_t openAppend(const std::string& path) const override;

    void setMode(std::int32_t descriptor, std::uint32_t mode) const override;
    std::int32_t openDirectory(const std::string& path) const override;
    bool isExecutable(const std::string& path) const noexcept override;

    // readlink into 1,025 bytes: a target of 1,025 bytes or more is
    // `unavailable`; the text is repaired UTF-8.
    std::string linkTarget(const std::string& path) const override;
};

// UTF-8 text of system bytes, each invalid sequence replaced by U+FFFD.
std::string repairedUTF8(const char* bytes, std::size_t count);

}  // namespace orvane
