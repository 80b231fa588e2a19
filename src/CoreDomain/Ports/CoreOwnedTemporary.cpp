/*
 * Ties the removal of a created file to the lifetime of its owner. A non-null fileSystem_ is the
 * mark of ownership: placing, moving from and removing each clear it, and the destructor then does
 * nothing. Removal goes by path, or through the open folder when directories_ is set.
 */
#include "CoreDomain/Ports/CoreOwnedTemporary.hpp"

#include <optional>
#include <utility>

namespace orvane {

CoreOwnedTemporary::CoreOwnedTemporary(const CoreFileSystem& fileSystem, std::string path) noexcept
    : fileSystem_(&fileSystem), path_(std::move(path)) {}

CoreOwnedTemporary::CoreOwnedTemporary(const CoreFileSystem& fileSystem, std::string path,
                                       const CoreFileMetadata& created) noexcept
    : fileSystem_(&fileSystem),
      path_(std::move(path)),
      device_(created.device),
      inode_(created.inode),
      identified_(true) {}

CoreOwnedTemporary::CoreOwnedTemporary(const CoreDirectoryFileSystem& fileSystem, std::int32_t folder, std::string path,
                                       std::string name, const CoreFileMetadata& created) noexcept
    : fileSystem_(&fileSystem),
      path_(std::move(path)),
      directories_(&fileSystem),
      folder_(folder),
      name_(std::move(name)),
      device_(created.device),
      inode_(created.inode),
      identified_(true) {}

CoreOwnedTemporary::~CoreOwnedTemporary() { remove(); }

CoreOwnedTemporary::CoreOwnedTemporary(CoreOwnedTemporary&& other) noexcept
    : fileSystem_(std::exchange(other.fileSystem_, nullptr)),
      path_(std::move(other.path_)),
      directories_(std::exchange(other.directories_, nullptr)),
      folder_(std::exchange(other.folder_, -1)),
      name_(std::move(other.name_)),
      device_(other.device_),
      inode_(other.inode_),
      identified_(other.identified_) {}

CoreOwnedTemporary& CoreOwnedTemporary::operator=(CoreOwnedTemporary&& other) noexcept {
    if (this != &other) {
        // The file owned so far goes first, while its path and identity are still here; the self
        // check keeps an owner from deleting its own file.
        remove();
        fileSystem_ = std::exchange(other.fileSystem_, nullptr);
        path_ = std::move(other.path_);
        directories_ = std::exchange(other.directories_, nullptr);
        folder_ = std::exchange(other.folder_, -1);
        name_ = std::move(other.name_);
        device_ = other.device_;
        inode_ = other.inode_;
        identified_ = other.identified_;
    }
    return *this;
}

// Only ownership is dropped, so path() still gives the temporary's name.
void CoreOwnedTemporary::placed() noexcept { fileSystem_ = nullptr; }

void CoreOwnedTemporary::remove() noexcept {
    // Cleared before the attempt, so a removal that fails is not tried again by the destructor.
    const CoreFileSystem* const fileSystem = std::exchange(fileSystem_, nullptr);
    if (fileSystem == nullptr) return;
    try {
        if (directories_ == nullptr) {
            // With device 5 and inode 70 recorded, a path that now shows inode 71 is left alone;
            // an unidentified owner removes without looking.
            const auto now = identified_ ? fileSystem->metadataIfPresent(path_) : std::nullopt;
            if (!identified_ || (now && now->device == device_ && now->inode == inode_)) fileSystem->remove(path_);
            return;
        }
        // A name already gone makes this throw, and the catch ends the removal there.
        const CoreFileMetadata now = directories_->metadataBelow(folder_, name_);
        if (now.device == device_ && now.inode == inode_) directories_->removeBelow(folder_, name_);
    } catch (...) {
    }
}

}  // namespace orvane
