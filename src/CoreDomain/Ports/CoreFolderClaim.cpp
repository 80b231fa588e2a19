/*
 * Turns an open folder descriptor and its advisory lock into a movable owner. A descriptor of 0 or
 * more means the lock is held, -1 that there is nothing to give back; moves, release and the
 * destructor rely on that.
 */
#include "CoreDomain/Ports/CoreFolderClaim.hpp"

#include <utility>

#include "CoreDomain/Ports/CoreFileClosing.hpp"

namespace orvane {

std::optional<CoreFolderClaim> CoreFolderClaim::take(const CoreFileSystem& fileSystem, const std::string& folder) {
    // Opened before the try, so a failed open leaves no descriptor to close.
    const std::int32_t descriptor = fileSystem.openRead(folder);
    try {
        if (!fileSystem.metadata(descriptor).isDirectory()) throw CoreFileError(CoreFileError::unavailable);
        if (!fileSystem.tryLock(descriptor)) {
            closeQuietly(fileSystem, descriptor);
            return std::nullopt;
        }
    } catch (...) {
        closeQuietly(fileSystem, descriptor);
        throw;
    }
    // Nothing can throw between the lock and its owner: the query is noexcept.
    return CoreFolderClaim(fileSystem, descriptor, fileSystem.locksBindEveryWriter(descriptor));
}

CoreFolderClaim::CoreFolderClaim(CoreFolderClaim&& other) noexcept
    : fileSystem_(other.fileSystem_),
      descriptor_(std::exchange(other.descriptor_, -1)),
      bindsEveryWriter_(other.bindsEveryWriter_) {}

CoreFolderClaim& CoreFolderClaim::operator=(CoreFolderClaim&& other) noexcept {
    if (this != &other) {
        // Gives back the folder held so far, which overwriting the descriptor would leave locked.
        release();
        fileSystem_ = other.fileSystem_;
        descriptor_ = std::exchange(other.descriptor_, -1);
        bindsEveryWriter_ = other.bindsEveryWriter_;
    }
    return *this;
}

CoreFolderClaim::~CoreFolderClaim() { release(); }

void CoreFolderClaim::release() noexcept {
    if (descriptor_ < 0) return;
    // Closing the one descriptor of the lock gives it back.
    closeQuietly(*fileSystem_, std::exchange(descriptor_, -1));
}

}  // namespace orvane
