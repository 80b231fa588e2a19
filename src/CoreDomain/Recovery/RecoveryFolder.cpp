/*
 * Carries out a recovery's work on one folder in one of two ways: by name below an open descriptor
 * of the folder, or by path with the name joined on. The constructor finds out whether the port
 * can work below a folder, and `hold` switches over by storing a descriptor; until then, or where
 * the folder cannot be opened, the calls go by path. What must land in the checked folder
 * therefore has to come after `hold`. An operation that neither way can offer throws `unavailable`
 * instead of falling back to a weaker one.
 */
#include "CoreDomain/Recovery/RecoveryFolder.hpp"

#include <cerrno>
#include <span>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CorePath.hpp"
#include "CoreDomain/Recovery/RecoveryFailure.hpp"

namespace orvane {

// The cast gives null, not an exception, for a port without directory operations. The port is kept
// by reference and must outlive this object.
RecoveryFolder::RecoveryFolder(const CoreFileSystem& fileSystem, std::string path)
    : fileSystem_(fileSystem),
      below_(dynamic_cast<const CoreDirectoryFileSystem*>(&fileSystem)),
      path_(std::move(path)) {}

RecoveryFolder::~RecoveryFolder() {
    if (owned_) closeQuietly(fileSystem_, descriptor_);
}

// The `claimed` descriptor is only compared and stays the caller's to close. Call this at most
// once, since the destructor closes only the descriptor stored last.
void RecoveryFolder::hold(std::int32_t claimed, const CoreFileMetadata& seen) {
    if (below_ == nullptr) return;
    const std::int32_t descriptor = below_->openFolder(path_);
    if (descriptor < 0) return;
    // Stored before the checks, so that the destructor closes it when one of them throws.
    descriptor_ = descriptor;
    owned_ = true;
    // Inode numbers are unique only within a device, so both must match.
    const auto same = [&](const CoreFileMetadata& held) {
        return held.isDirectory() && held.device == seen.device && held.inode == seen.inode;
    };
    // 0 is a valid descriptor, so only a negative `claimed` skips the second comparison.
    if (!same(fileSystem_.metadata(descriptor_)) || (claimed >= 0 && !same(fileSystem_.metadata(claimed))))
        throw RecoveryFailure{"the folder changed while it was read"};
}

std::string RecoveryFolder::path(std::string_view name) const { return CorePath::joined(path_, name); }

std::optional<CoreFileMetadata> RecoveryFolder::look(const std::string& name) const {
    return held() ? below_->metadataBelowIfPresent(descriptor_, name) : fileSystem_.metadataIfPresent(path(name));
}

std::int32_t RecoveryFolder::openRead(const std::string& name) const {
    return held() ? below_->openReadBelow(descriptor_, name) : fileSystem_.openRead(path(name));
}

std::int32_t RecoveryFolder::openReadWrite(const std::string& name) const {
    return held() ? below_->openReadWriteBelow(descriptor_, name) : fileSystem_.openReadWrite(path(name));
}

void RecoveryFolder::renameExclusive(const std::string& oldName, const std::string& newName) const {
    if (held()) {
        below_->renameExclusiveBelow(descriptor_, oldName, newName);
    } else if (below_ != nullptr) {
        // Reached where `hold` was not called or could not open the folder: the port can still
        // refuse to replace, only by path.
        below_->renameExclusive(path(oldName), path(newName));
    } else {
        throw CoreFileError(CoreFileError::unavailable);
    }
}

void RecoveryFolder::remove(const std::string& name) const {
    if (held()) {
        below_->removeBelow(descriptor_, name);
    } else {
        fileSystem_.remove(path(name));
    }
}

std::int32_t RecoveryFolder::createExclusive(const std::string& name) const {
    return held() ? below_->createExclusiveBelow(descriptor_, name) : fileSystem_.createExclusive(path(name));
}

void RecoveryFolder::link(const std::string& oldName, const std::string& newName) const {
    if (held()) {
        below_->linkBelow(descriptor_, oldName, newName);
    } else {
        fileSystem_.link(path(oldName), path(newName));
    }
}

void RecoveryFolder::createFolder(const std::string& name) const {
    if (held()) {
        below_->createDirectoryBelow(descriptor_, name);
    } else if (below_ != nullptr) {
        below_->createDirectory(path(name));
    } else {
        // `recoveryMoveFolderAside` takes this code, when it comes without an error number, as a
        // folder that cannot be moved, not as a failed try.
        throw CoreFileError(CoreFileError::unavailable);
    }
}

void RecoveryFolder::removeFolder(const std::string& name) const {
    if (held()) {
        // Without a descriptor, removal depends on another interface than creation does, so it is
        // asked of the port here and not through `below_`.
        below_->removeDirectoryBelow(descriptor_, name);
    } else if (const auto* media = dynamic_cast<const CoreMediaFileSystem*>(&fileSystem_)) {
        media->removeDirectory(path(name));
    } else {
        throw CoreFileError(CoreFileError::unavailable);
    }
}

void RecoveryFolder::renameFolder(const std::string& oldName, const std::string& newName) const {
    if (held()) {
        below_->renameBelow(descriptor_, oldName, newName);
    } else {
        fileSystem_.rename(path(oldName), path(newName));
    }
}

// When held, the result is given this folder's descriptor, so it must not outlive the folder.
CoreOwnedTemporary RecoveryFolder::owned(const std::string& name, const CoreFileMetadata& created) const {
    return held() ? CoreOwnedTemporary(*below_, descriptor_, path(name), name, created)
                  : CoreOwnedTemporary(fileSystem_, path(name));
}

void RecoveryFolder::synced(const std::string& name) const {
    CoreDurableFile::syncPlacedFolder(fileSystem_, path_, path(name), descriptor_);
}

// The metadata comes from the opened file, not from the first look. With a limit of 10 and a file
// of 25 bytes, it says 25 while the text has at most 10, which tells a caller that the text is
// cut.
std::optional<std::pair<std::string, CoreFileMetadata>> RecoveryFolder::readRegular(const std::string& name,
                                                                                    std::int64_t maximumBytes) const {
    const auto seen = look(name);
    if (!seen || !seen->isRegular()) return std::nullopt;
    std::int32_t descriptor = -1;
    try {
        descriptor = openRead(name);
    } catch (const CoreFileError& error) {
        // Swapped for a link since its look, which the open does not follow.
        if (error.errorNumber() == ELOOP) return std::nullopt;
        // A file removed since its look also ends here, as an error and not as an empty result.
        throw;
    }
    std::pair<std::string, CoreFileMetadata> read;
    try {
        read.second = fileSystem_.metadata(descriptor);
        // Swapped since its look: as if seen so.
        if (!read.second.isRegular()) {
            // This return does not pass through the catch below, so it closes the descriptor
            // itself.
            closeQuietly(fileSystem_, descriptor);
            return std::nullopt;
        }
        const std::vector<std::uint8_t> bytes = fileSystem_.read(descriptor, maximumBytes);
        // The explicit length keeps zero bytes; an empty file gives an empty string, distinct from
        // no result.
        read.first.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    } catch (...) {
        closeQuietly(fileSystem_, descriptor);
        throw;
    }
    closeQuietly(fileSystem_, descriptor);
    return read;
}

CoreDurableFile::Prepared RecoveryFolder::aside(std::string_view name, const std::string& text) const {
    CoreDurableFile::Options options;
    // Still -1 when the folder is not held, which leaves the writer with the path alone.
    options.openedFolder = descriptor_;
    return CoreDurableFile::prepare(
        fileSystem_, path_, name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), options);
}

}  // namespace orvane
