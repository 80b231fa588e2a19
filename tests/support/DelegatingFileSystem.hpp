#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "support/LockedFunction.hpp"

namespace orvane::test {

// The real POSIX port behind a hook that runs before every operation with the
// operation's name and its path (or descriptor as text). A test changes files
// between two calls of the code under test, or throws a CoreFileError to
// stand for a failing disk. `looks` alters what each look reports, as a disk
// whose reported metadata moves while its files do not.
class DelegatingFileSystem final : public CoreProcessFileSystem, public CoreAppendFileSystem {
public:
    using Hook = std::function<void(const std::string& operation, const std::string& target)>;
    LockedFunction<void(const std::string& operation, const std::string& target)> hook;
    LockedFunction<void(CoreFileMetadata& look)> looks;

    // For `looks`: each look at a regular file reports its times about a
    // millisecond off the look before, as rclone's file cache does while a
    // file's write is in it (the write faults library's flicker).
    static std::function<void(CoreFileMetadata&)> flickeringTimes() {
        return [count = std::make_shared<std::atomic<unsigned>>(0)](CoreFileMetadata& look) {
            if (!look.isRegular()) return;
            const unsigned number = count->fetch_add(1);
            const double moved = (number & 1u) + (number % 1000u) / 1000.0;
            look.modifiedMs += moved;
            look.changedMs += moved;
        };
    }

    // Set, each rename numbers the entry renamed and all it holds anew, as
    // rclone's mount does: later looks at them report other inodes.
    std::atomic<bool> renumbersOnRename{false};

    // Set, a look at an open descriptor reports its file under a number that
    // changes at each look by a path, and never the number a path look
    // reports: rclone's mount keeps a renamed file's old number on an open
    // descriptor until its name is looked up again, then reports another.
    std::atomic<bool> renumbersOpenFiles{false};

    // Set, a look by a path at anything but a folder reports a number of
    // that name's own, as mergerfs mounted without use_ino does: two names
    // of one entry report two numbers.
    std::atomic<bool> numbersNamesApart{false};

    std::uint32_t userID() const noexcept override { return real_.userID(); }
    CoreFileMetadata metadata(const std::string& path) const override {
        return named(altered((at("metadata", path), real_.metadata(path)), true), path);
    }
    CoreFileMetadata metadata(std::int32_t descriptor) const override {
        CoreFileMetadata look = altered((at("metadataDescriptor", descriptor), real_.metadata(descriptor)));
        if (renumbersOpenFiles && look.isRegular()) look.inode ^= (pathLooks_.load() + 1) << 40;
        return look;
    }
    void makeDirectory(const std::string& path) const override { at("makeDirectory", path), real_.makeDirectory(path); }
    std::int32_t openRead(const std::string& path) const override {
        return (at("openRead", path), real_.openRead(path));
    }
    std::int32_t createExclusive(const std::string& path) const override {
        return (at("createExclusive", path), real_.createExclusive(path));
    }
    std::vector<std::uint8_t> read(std::int32_t descriptor, std::int64_t maximumBytes) const override {
        return (at("read", descriptor), real_.read(descriptor, maximumBytes));
    }
    void write(std::int32_t descriptor, std::span<const std::uint8_t> bytes) const override {
        at("write", descriptor), real_.write(descriptor, bytes);
    }
    void write(std::int32_t descriptor, std::span<const std::uint8_t> bytes, std::int64_t offset) const override {
        at("writeAt", descriptor), real_.write(descriptor, bytes, offset);
    }
    void truncate(std::int32_t descriptor, std::int64_t size) const override {
        at("truncate", descriptor), real_.truncate(descriptor, size);
    }
    void sync(std::int32_t descriptor) const override { at("sync", descriptor), real_.sync(descriptor); }
    void close(std::int32_t descriptor) const override { at("close", descriptor), real_.close(descriptor); }
    void link(const std::string& existingPath, const std::string& newPath) const override {
        at("link", newPath), real_.link(existingPath, newPath);
    }
    void rename(const std::string& oldPath, const std::string& newPath) const override {
        at("rename", newPath), real_.rename(oldPath, newPath);
        renumber(newPath);
    }
    void renameExclusive(const std::string& oldPath, const std::string& newPath) const override {
        at("renameExclusive", newPath), real_.renameExclusive(oldPath, newPath);
        renumber(newPath);
    }
    void remove(const std::string& path) const override { at("remove", path), real_.remove(path); }
    std::int32_t openReadWrite(const std::string& path) const override {
        return (at("openReadWrite", path), real_.openReadWrite(path));
    }
    bool tryLock(std::int32_t descriptor) const override {
        return (at("tryLock", descriptor), real_.tryLock(descriptor));
    }
    // What the port says of the disk's locks; set to stand for a network one.
    std::optional<bool> locksBind;
    bool locksBindEveryWriter(std::int32_t descriptor) const noexcept override {
        return locksBind ? *locksBind : real_.locksBindEveryWriter(descriptor);
    }
    void removeFreeingLater(const std::string& path) const override {
        at("remove", path), real_.removeFreeingLater(path);
    }
    void createDirectory(const std::string& path) const override {
        at("createDirectory", path), real_.createDirectory(path);
    }
    std::vector<std::string> entries(const std::string& path) const override {
        return (at("entries", path), real_.entries(path));
    }
    std::optional<std::vector<std::string>> entriesUpTo(const std::string& path, std::size_t maximum) const override {
        return (at("entriesUpTo", path), real_.entriesUpTo(path, maximum));
    }
    std::string canonicalPath(const std::string& path) const override {
        return (at("canonicalPath", path), real_.canonicalPath(path));
    }
    std::vector<std::uint8_t> read(std::int32_t descriptor, std::int64_t maximumBytes,
                                   std::int64_t offset) const override {
        return (at("readAt", descriptor), real_.read(descriptor, maximumBytes, offset));
    }
    void removeDirectory(const std::string& path) const override {
        at("removeDirectory", path), real_.removeDirectory(path);
    }
    // A hint that cannot fail, so it passes by the hook.
    void startWriteback(std::int32_t descriptor, std::int64_t offset, std::int64_t bytes) const noexcept override {
        real_.startWriteback(descriptor, offset, bytes);
    }
    std::int32_t openAppend(const std::string& path) const override {
        return (at("openAppend", path), real_.openAppend(path));
    }
    void setMode(std::int32_t descriptor, std::uint32_t mode) const override {
        at("setMode", descriptor), real_.setMode(descriptor, mode);
    }
    std::int32_t openDirectory(const std::string& path) const override {
        return (at("openDirectory", path), real_.openDirectory(path));
    }
    bool isExecutable(const std::string& path) const noexcept override { return real_.isExecutable(path); }
    // Off, the port opens nothing relative to a folder, and callers fall back
    // to paths, whose opens the hook sees as "openRead".
    bool relativeOpens = false;
    std::int32_t openFolder(const std::string& path) const override {
        return relativeOpens ? (at("openFolder", path), real_.openFolder(path)) : -1;
    }
    std::int32_t openReadBelow(std::int32_t folder, const std::string& relative) const override {
        return (at("openReadBelow", relative), real_.openReadBelow(folder, relative));
    }
    std::int32_t openParentFolder(std::int32_t folder) const override {
        return (at("openParentFolder", folder), real_.openParentFolder(folder));
    }
    std::int32_t createExclusiveBelow(std::int32_t folder, const std::string& name) const override {
        return (at("createExclusiveBelow", name), real_.createExclusiveBelow(folder, name));
    }
    CoreFileMetadata metadataBelow(std::int32_t folder, const std::string& name) const override {
        return named(altered((at("metadataBelow", name), real_.metadataBelow(folder, name)), true), name);
    }
    std::optional<CoreFileMetadata> metadataBelowIfPresent(std::int32_t folder,
                                                           const std::string& relative) const override {
        std::optional<CoreFileMetadata> look =
            (at("metadataBelowIfPresent", relative), real_.metadataBelowIfPresent(folder, relative));
        return look ? std::optional(named(altered(*look, true), relative)) : std::nullopt;
    }
    void removeBelow(std::int32_t folder, const std::string& name) const override {
        at("removeBelow", name), real_.removeBelow(folder, name);
    }
    void renameExclusiveBelow(std::int32_t folder, const std::string& oldName,
                              const std::string& newName) const override {
        at("renameExclusiveBelow", newName), real_.renameExclusiveBelow(folder, oldName, newName);
    }
    void linkBelow(std::int32_t folder, const std::string& oldName, const std::string& newName) const override {
        at("linkBelow", newName), real_.linkBelow(folder, oldName, newName);
    }
    void createDirectoryBelow(std::int32_t folder, const std::string& name) const override {
        at("createDirectoryBelow", name), real_.createDirectoryBelow(folder, name);
    }
    void removeDirectoryBelow(std::int32_t folder, const std::string& name) const override {
        at("removeDirectoryBelow", name), real_.removeDirectoryBelow(folder, name);
    }
    std::int32_t openReadWriteBelow(std::int32_t folder, const std::string& name) const override {
        return (at("openReadWriteBelow", name), real_.openReadWriteBelow(folder, name));
    }
    void renameBelow(std::int32_t folder, const std::string& oldName, const std::string& newName) const override {
        at("renameBelow", newName), real_.renameBelow(folder, oldName, newName);
    }

private:
    CoreFileMetadata named(CoreFileMetadata look, const std::string& path) const {
        if (numbersNamesApart && !look.isDirectory())
            look.inode ^= std::hash<std::string>{}(std::filesystem::path(path).filename().string()) | 1u;
        return look;
    }
    CoreFileMetadata altered(CoreFileMetadata look, bool byPath = false) const {
        if (byPath) ++pathLooks_;
        {
            MutexLock guard(numbersLock_);
            if (const auto found = numbers_.find(look.inode); found != numbers_.end()) look.inode = found->second;
        }
        if (const auto alter = looks.get()) alter(look);
        return look;
    }
    void renumber(const std::string& path) const {
        if (!renumbersOnRename) return;
        std::error_code failed;
        std::vector<std::filesystem::path> entries{path};
        if (std::filesystem::is_directory(std::filesystem::symlink_status(path, failed)))
            for (const auto& entry : std::filesystem::recursive_directory_iterator(path, failed))
                entries.push_back(entry.path());
        MutexLock guard(numbersLock_);
        for (const auto& entry : entries) {
            const CoreFileMetadata look = real_.metadata(entry.string());
            numbers_[look.inode] = (std::uint64_t{1} << 62) + nextNumber_++;
        }
    }
    int at(const char* operation, const std::string& target) const {
        if (const Hook current = hook.get()) current(operation, target);
        return 0;
    }
    int at(const char* operation, std::int32_t descriptor) const { return at(operation, std::to_string(descriptor)); }

    PosixCoreFileSystem real_;
    mutable Mutex numbersLock_;
    // The number each real inode is reported by since it was last renamed.
    mutable std::map<std::uint64_t, std::uint64_t> numbers_ ORVANE_GUARDED_BY(numbersLock_);
    mutable std::uint64_t nextNumber_ ORVANE_GUARDED_BY(numbersLock_) = 0;
    // Looks by a path so far, for `renumbersOpenFiles`.
    mutable std::atomic<std::uint64_t> pathLooks_{0};
};

}  // namespace orvane::test
