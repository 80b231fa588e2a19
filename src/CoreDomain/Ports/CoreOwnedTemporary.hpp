#pragma once

#include "CoreDomain/Ports/CoreFileSystem.hpp"

#include <cstdint>
#include <string>

namespace orvane {

// A temporary file this process created: it is removed when the owner goes
// out of scope, on every exit, unless it was put into place (renamed) first.
// Removal is quiet: a name that is already gone, or cannot be removed, is
// left to the sweep of orphans. Below a folder held open, it is removed
// through that folder, and only while the name still holds the file created:
// a name another writer took meanwhile is theirs.
class CoreOwnedTemporary {
public:
    CoreOwnedTemporary() noexcept = default;
    // Owns `path`, which the caller has just created.
    CoreOwnedTemporary(const CoreFileSystem& fileSystem, std::string path) noexcept;
    // The same, removed only while the path still holds the file `created`
    // describes: for a file created under a name others may take.
    CoreOwnedTemporary(const CoreFileSystem& fileSystem, std::string path, const CoreFileMetadata& created) noexcept;
    // Owns the entry `name` of the folder that `folder` holds open (at
    // `path`), which the caller has just created as `created` describes. The
    // caller keeps the folder open while it owns the entry.
    CoreOwnedTemporary(const CoreDirectoryFileSystem& fileSystem, std::int32_t folder, std::string path,
                       std::string name, const CoreFileMetadata& created) noexcept;
    ~CoreOwnedTemporary();
    CoreOwnedTemporary(CoreOwnedTemporary&& other) noexcept;
    CoreOwnedTemporary& operator=(CoreOwnedTemporary&& other) noexcept;
    CoreOwnedTemporary(const CoreOwnedTemporary&) = delete;
    CoreOwnedTemporary& operator=(const CoreOwnedTemporary&) = delete;

    const std::string& path() const noexcept { return path_; }
    bool owned() const noexcept { return fileSystem_ != nullptr; }
    // The file went into place under another name: nothing is left to remove.
    void placed() noexcept;
    // Removes the file now (quietly) instead of at the end of the scope.
    void remove() noexcept;

private:
    const CoreFileSystem* fileSystem_ = nullptr;
    std::string path_;
    // Set below a folder held open.
    const CoreDirectoryFileSystem* directories_ = nullptr;
    std::int32_t folder_ = -1;
    std::string name_;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    // Whether the removal first looks that the name still holds that file.
    bool identified_ = false;
};

}  // namespace orvane
