#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CorePath.hpp"

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreOwnedTemporary.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreLog.hpp"

#include <cerrno>
#include <optional>
#include <utility>

namespace orvane {

namespace {

// Runs one step of the port; its CoreFileError becomes the step's Failure.
template <typename Operation>
auto step(CoreDurableFile::Step at, Operation&& operation) {
    try {
        return operation();
    } catch (const CoreDurableFile::Failure&) {
        throw;
    } catch (const CoreFileError& error) {
        throw CoreDurableFile::Failure(at, error);
    }
}

// A log line's file and error, with the system's name of the error where
// the port mapped one.
JSONValue::Object details(const std::string& file, const CoreFileError& error) {
    JSONValue::Object out{{"file", JSONValue(file)}, {"error", JSONValue(coreFileErrorName(error.code()))}};
    if (const std::string_view name = error.errorNumberName(); !name.empty())
        out.emplace("errno", JSONValue(std::string(name)));
    return out;
}

}  // namespace

void CoreDurableFile::write(const CoreFileSystem& fileSystem, const std::string& folder, std::string_view name,
                            std::string_view text) {
    write(fileSystem, folder, name, text, Options());
}

void CoreDurableFile::write(const CoreFileSystem& fileSystem, const std::string& folder, std::string_view name,
                            std::string_view text, const Options& options) {
    write(fileSystem, folder, name, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
          options);
}

void CoreDurableFile::write(const CoreFileSystem& fileSystem, const std::string& folder, std::string_view name,
                            std::span<const std::uint8_t> bytes, const Options& options) {
    write(
        fileSystem, folder, name, [&](std::int32_t descriptor) { fileSystem.write(descriptor, bytes); }, options);
}

void CoreDurableFile::write(const CoreFileSystem& fileSystem, const std::string& folder, std::string_view name,
                            const Fill& fill, const Options& options) {
    Prepared prepared = prepare(fileSystem, folder, name, fill, options);
    if (options.beforePlacing) options.beforePlacing(prepared.temporaryPath());
    prepared.place();
}

bool CoreDurableFile::cannotLink(const CoreFileError& error) noexcept {
    if (error.code() == CoreFileError::exists || error.code() == CoreFileError::notFound) return false;
    return !error.mayPass() || error.errorNumber() == EIO;
}

CoreDurableFile::Prepared CoreDurableFile::prepare(const CoreFileSystem& fileSystem, const std::string& folder,
                                                   std::string_view name, std::span<const std::uint8_t> bytes,
                                                   const Options& options) {
    return prepare(
        fileSystem, folder, name, [&](std::int32_t descriptor) { fileSystem.write(descriptor, bytes); }, options);
}

CoreDurableFile::Prepared CoreDurableFile::prepare(const CoreFileSystem& fileSystem, const std::string& folder,
                                                   std::string_view name, const Fill& fill, const Options& options) {
    if (options.sweepFolder) CoreTemporaryFile::sweepOnce(fileSystem, folder);
    const bool inPlace = options.placement == Placement::createdInPlace;
    Prepared prepared;
    prepared.fileSystem_ = &fileSystem;
    prepared.folder_ = folder;
    prepared.name_ = name;
    prepared.temporaryName_ = inPlace                         ? std::string(name)
                              : options.temporaryName.empty() ? CoreTemporaryFile::name("." + std::string(name) + ".")
                                                              : options.temporaryName;
    prepared.target_ = CorePath::joined(folder, name);
    prepared.placement_ = options.placement;
    prepared.syncFolder_ = options.syncFolder;
    prepared.syncFile_ = options.syncFile;
    prepared.mode_ = options.mode;
    prepared.inPlaceWithoutLinks_ = options.inPlaceWithoutLinks;
    const std::string temporaryPath = CorePath::joined(folder, prepared.temporaryName_);
    if (options.openedFolder >= 0) {
        prepared.directories_ = dynamic_cast<const CoreDirectoryFileSystem*>(&fileSystem);
        if (prepared.directories_ == nullptr) throw Failure(Step::create, CoreFileError::unavailable);
        prepared.openedFolder_ = options.openedFolder;
    }
    const CoreDirectoryFileSystem* const below = prepared.directories_;
    // Nothing to remove until the create succeeds: a name already there is
    // someone else's.
    const std::int32_t descriptor = step(Step::create, [&] {
        return below ? below->createExclusiveBelow(options.openedFolder, prepared.temporaryName_)
                     : fileSystem.createExclusive(temporaryPath);
    });
    try {
        if (below) {
            // What the removal after a failure recognises as this call's file.
            const CoreFileMetadata created = step(Step::create, [&] { return fileSystem.metadata(descriptor); });
            prepared.created_ = {created.device, created.inode};
            prepared.temporary_ =
                CoreOwnedTemporary(*below, options.openedFolder, temporaryPath, prepared.temporaryName_, created);
        } else if (inPlace) {
            // Under its own name, which another writer may take once this
            // call's file is gone: removed only while it holds that file.
            const CoreFileMetadata created = step(Step::create, [&] { return fileSystem.metadata(descriptor); });
            prepared.created_ = {created.device, created.inode};
            prepared.temporary_ = CoreOwnedTemporary(fileSystem, temporaryPath, created);
        } else {
            prepared.temporary_ = CoreOwnedTemporary(fileSystem, temporaryPath);
        }
        if (options.afterCreating) options.afterCreating(descriptor);
        if (options.mode) {
            step(Step::setMode, [&] {
                const auto* process = dynamic_cast<const CoreProcessFileSystem*>(&fileSystem);
                if (process == nullptr) throw CoreFileError(CoreFileError::unavailable);
                process->setMode(descriptor, *options.mode);
            });
        }
        step(Step::write, [&] { fill(descriptor); });
    } catch (...) {
        closeQuietly(fileSystem, descriptor);
        throw;
    }
    try {
        if (options.syncFile) step(Step::syncFile, [&] { fileSystem.sync(descriptor); });
    } catch (...) {
        closeQuietly(fileSystem, descriptor);
        if (inPlace) prepared.temporary_.placed();
        throw;
    }
    try {
        // A descriptor whose close failed is released all the same: it is
        // not closed again.
        step(Step::close, [&] { fileSystem.close(descriptor); });
    } catch (...) {
        if (inPlace) prepared.temporary_.placed();
        throw;
    }
    return prepared;
}

void CoreDurableFile::Prepared::place() {
    if (!temporary_.owned()) throw Failure(Step::place, CoreFileError::unavailable);
    try {
        switch (placement_) {
            case Placement::replace:
                step(Step::place, [&] {
                    if (directories_) {
                        directories_->renameBelow(openedFolder_, temporaryName_, name_);
                    } else {
                        fileSystem_->rename(temporary_.path(), target_);
                    }
                });
                temporary_.placed();
                break;
            case Placement::onlyIfAbsent:
                try {
                    if (!placedIfAbsent()) throw Failure(Step::place, CoreFileError::exists);
                } catch (const Failure& failure) {
                    if (!inPlaceWithoutLinks_ || !linkRefused_ || !cannotLink(failure)) throw;
                    copiedInPlace();
                }
                break;
            case Placement::createdInPlace:
                // Written under its name already.
                temporary_.placed();
                break;
        }
    } catch (...) {
        temporary_.remove();
        throw;
    }
    syncFolder();
}

bool CoreDurableFile::Prepared::placeIfAbsent(std::string_view name) {
    if (!temporary_.owned() || placement_ == Placement::createdInPlace) {
        temporary_.remove();
        throw Failure(Step::place, CoreFileError::unavailable);
    }
    name_ = name;
    target_ = CorePath::joined(folder_, name);
    try {
        if (!placedIfAbsent()) return false;
    } catch (...) {
        temporary_.remove();
        throw;
    }
    syncFolder();
    return true;
}

void CoreDurableFile::Prepared::copiedInPlace() {
    // The temporary is whole and the name untouched: the exclusive create
    // still never replaces what another writer put there meanwhile.
    const CoreFileSystem& fileSystem = *fileSystem_;
    Options direct;
    direct.placement = Placement::createdInPlace;
    direct.mode = mode_;
    direct.syncFile = syncFile_;
    direct.syncFolder = false;
    direct.sweepFolder = false;
    direct.openedFolder = openedFolder_;
    const Fill copy = [&](std::int32_t into) {
        const std::int32_t from = directories_ ? directories_->openReadBelow(openedFolder_, temporaryName_)
                                               : fileSystem.openRead(temporary_.path());
        try {
            const std::int64_t size = fileSystem.metadata(from).size;
            fileSystem.write(into, fileSystem.readExpecting(from, size + 1, size));
        } catch (...) {
            closeQuietly(fileSystem, from);
            throw;
        }
        closeQuietly(fileSystem, from);
    };
    Prepared made = prepare(fileSystem, folder_, name_, copy, direct);
    created_ = made.created_;
    made.place();
    temporary_.remove();
}

void CoreDurableFile::Prepared::syncFolder() {
    if (syncFolder_) syncPlacedFolder(*fileSystem_, folder_, target_, openedFolder_);
}

bool CoreDurableFile::Prepared::placedIfAbsent() {
    const CoreFileSystem& fileSystem = *fileSystem_;
    const std::string& temporaryPath = temporary_.path();
    const auto* directories = directories_ ? directories_ : dynamic_cast<const CoreDirectoryFileSystem*>(&fileSystem);
    if (directories) {
        try {
            if (directories_) {
                directories_->renameExclusiveBelow(openedFolder_, temporaryName_, name_);
            } else {
                directories->renameExclusive(temporaryPath, target_);
            }
            temporary_.placed();
            return true;
        } catch (const CoreFileError& error) {
            if (error.code() == CoreFileError::exists) return false;
            // A file system without the exclusive rename links instead.
            if (!refusesExclusiveRename(error)) throw Failure(Step::place, error);
        }
    }
    try {
        if (directories_) {
            directories_->linkBelow(openedFolder_, temporaryName_, name_);
        } else {
            fileSystem.link(temporaryPath, target_);
        }
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::exists) return false;
        linkRefused_ = true;
        throw Failure(Step::place, error);
    }
    std::optional<CoreFileError> left;
    try {
        if (directories_) {
            directories_->removeBelow(openedFolder_, temporaryName_);
        } else {
            fileSystem.remove(temporaryPath);
        }
        temporary_.placed();
        return true;
    } catch (const CoreFileError& error) {
        left = error;
    }
    // Whether the document kept its second name is told by the temporary's
    // own name, never by the placed name's link count: a FUSE disk may report
    // the count from before the removal for a while (bindfs does, for up to a
    // second). A removal that failed may still have been made; below a
    // folder, a name that holds another file is not this document's.
    bool gone = false;
    try {
        if (!directories_) {
            gone = !fileSystem.metadataIfPresent(temporaryPath);
        } else {
            const CoreFileMetadata still = directories_->metadataBelow(openedFolder_, temporaryName_);
            gone = std::pair(still.device, still.inode) != created_;
        }
    } catch (const CoreFileError& error) {
        // Any other failure shows nothing gone.
        gone = error.code() == CoreFileError::notFound;
    }
    if (gone) {
        temporary_.placed();
        return true;
    }
    try {
        CoreBoundaryLog::once("linked_temporary_not_removed", folder_, details(temporaryPath, *left));
    } catch (...) {
        // Logging is best effort.
    }
    // A document with a second name is refused by every reader that checks
    // its links: it goes back out (below a folder, only while the name holds
    // the file this call created), and the write fails.
    try {
        if (!directories_) {
            fileSystem.remove(target_);
        } else if (const CoreFileMetadata placed = directories_->metadataBelow(openedFolder_, name_);
                   std::pair(placed.device, placed.inode) == created_) {
            directories_->removeBelow(openedFolder_, name_);
        }
    } catch (...) {
    }
    throw Failure(Step::place, *left);
}

void CoreDurableFile::syncPlacedFolder(const CoreFileSystem& fileSystem, const std::string& folder,
                                       const std::string& entry) {
    try {
        syncFolder(fileSystem, folder);
    } catch (const CoreFileError& error) {
        folderNotSynced(folder, entry, error);
    }
}

void CoreDurableFile::syncPlacedFolder(const CoreFileSystem& fileSystem, const std::string& folder,
                                       const std::string& entry, std::int32_t openedFolder) {
    if (openedFolder < 0) {
        syncPlacedFolder(fileSystem, folder, entry);
        return;
    }
    try {
        fileSystem.sync(openedFolder);
    } catch (const CoreFileError& error) {
        folderNotSynced(folder, entry, error);
    }
}

bool CoreDurableFile::refusesExclusiveRename(const CoreFileError& error) noexcept {
    if (error.code() != CoreFileError::unavailable) return false;
    // EXDEV, ENOTDIR or EBUSY say something of these names, not of the disk.
    switch (error.errorNumber()) {
        case 0:
        case EINVAL:
        case ENOSYS:
        case EOPNOTSUPP:
            return true;
        default:
            return false;
    }
}

void CoreDurableFile::renameFolderIfAbsent(const CoreDirectoryFileSystem& fileSystem, const std::string& from,
                                           const std::string& to) {
    try {
        fileSystem.renameExclusive(from, to);
        return;
    } catch (const CoreFileError& error) {
        if (!refusesExclusiveRename(error)) throw;
    }
    try {
        (void)fileSystem.metadata(to);
        throw CoreFileError(CoreFileError::exists);
    } catch (const CoreFileError& error) {
        if (error.code() != CoreFileError::notFound) throw;
    }
    try {
        fileSystem.rename(from, to);
    } catch (const CoreFileError& error) {
        // A folder or file that came meanwhile: the name is taken.
        if (error.code() == CoreFileError::exists || error.errorNumber() == ENOTEMPTY)
            throw CoreFileError(CoreFileError::exists);
        throw;
    }
}

void CoreDurableFile::folderNotSynced(const std::string& folder, const std::string& entry,
                                      const CoreFileError& error) noexcept {
    try {
        // A file system that refuses folder syncs as a rule says so once per
        // folder; any other error may be a failing disk and is told each time.
        const int number = error.errorNumber();
        if (number == EINVAL || number == ENOTSUP || number == EBADF) {
            CoreBoundaryLog::once("folder_sync_failed", folder, details(entry, error));
        } else {
            CoreLog::log("folder_sync_failed", "warning", details(entry, error));
        }
    } catch (...) {
        // Logging is best effort.
    }
}

}  // namespace orvane
