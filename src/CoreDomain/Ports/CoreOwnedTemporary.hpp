#pragma once

#include "CoreDomain/Ports/CoreFileSystem.hpp"

#include <string>

namespace orvane {

// A temporary file this process created: it is removed when the owner goes
// out of scope, on every exit, unless it was put into place (renamed) first.
// Removal is quiet: a name that is already gone, or cannot be removed, is
// left to the sweep of orphans.
class CoreOwnedTemporary {
public:
    CoreOwnedTemporary() noexcept = default;
    // Owns `path`, which the caller has just created.
    CoreOwnedTemporary(const CoreFileSystem& fileSystem, std::string path) noexcept;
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
};

}  // namespace orvane
