#include "CoreDomain/Ports/CoreDurableFile.hpp"

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreOwnedTemporary.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"

namespace orvane {

namespace {

std::string pathIn(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

// Runs one step of the port; its CoreFileError becomes the step's Failure.
template <typename Operation>
auto step(CoreDurableFile::Step at, Operation&& operation) {
    try {
        return operation();
    } catch (const CoreDurableFile::Failure&) {
        throw;
    } catch (const CoreFileError& error) {
        throw CoreDurableFile::Failure(at, error.code());
    }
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
    Prepared prepared = prepare(fileSystem, folder, name, bytes, options);
    if (options.beforePlacing) options.beforePlacing(prepared.temporaryPath());
    prepared.place();
}

CoreDurableFile::Prepared CoreDurableFile::prepare(const CoreFileSystem& fileSystem, const std::string& folder,
                                                   std::string_view name, std::span<const std::uint8_t> bytes,
                                                   const Options& options) {
    CoreTemporaryFile::sweepOnce(fileSystem, folder);
    const std::string temporaryPath =
        pathIn(folder, options.temporaryName.empty() ? CoreTemporaryFile::name("." + std::string(name) + ".")
                                                     : options.temporaryName);
    // Nothing to remove until the create succeeds: a name already there is
    // someone else's.
    const std::int32_t descriptor = step(Step::create, [&] { return fileSystem.createExclusive(temporaryPath); });
    Prepared prepared;
    prepared.fileSystem_ = &fileSystem;
    prepared.temporary_ = CoreOwnedTemporary(fileSystem, temporaryPath);
    try {
        prepared.folder_ = folder;
        prepared.target_ = pathIn(folder, name);
        prepared.placement_ = options.placement;
        prepared.syncFolder_ = options.syncFolder;
        if (options.mode) {
            step(Step::setMode, [&] {
                const auto* process = dynamic_cast<const CoreProcessFileSystem*>(&fileSystem);
                if (process == nullptr) throw CoreFileError(CoreFileError::unavailable);
                process->setMode(descriptor, *options.mode);
            });
        }
        step(Step::write, [&] { fileSystem.write(descriptor, bytes); });
        if (options.syncFile) step(Step::syncFile, [&] { fileSystem.sync(descriptor); });
    } catch (...) {
        closeQuietly(fileSystem, descriptor);
        throw;
    }
    // A descriptor whose close failed is released all the same: it is not
    // closed again.
    step(Step::close, [&] { fileSystem.close(descriptor); });
    return prepared;
}

void CoreDurableFile::Prepared::place() {
    if (!temporary_.owned()) throw Failure(Step::place, CoreFileError::unavailable);
    const CoreFileSystem& fileSystem = *fileSystem_;
    const std::string& temporaryPath = temporary_.path();
    try {
        if (placement_ == Placement::replace) {
            step(Step::place, [&] { fileSystem.rename(temporaryPath, target_); });
            temporary_.placed();
        } else {
            step(Step::place, [&] { fileSystem.link(temporaryPath, target_); });
        }
    } catch (...) {
        temporary_.remove();
        throw;
    }
    temporary_.remove();
    if (syncFolder_) syncPlacedFolder(fileSystem, folder_, target_);
}

void CoreDurableFile::syncPlacedFolder(const CoreFileSystem& fileSystem, const std::string& folder,
                                       const std::string& entry) {
    try {
        syncFolder(fileSystem, folder);
    } catch (const CoreFileError& error) {
        folderNotSynced(folder, entry, error.code());
    }
}

void CoreDurableFile::folderNotSynced(const std::string& folder, const std::string& entry,
                                      CoreFileError::Code code) noexcept {
    try {
        CoreBoundaryLog::once("folder_sync_failed", folder,
                              {{"file", JSONValue(entry)}, {"error", JSONValue(coreFileErrorName(code))}});
    } catch (...) {
        // Logging is best effort.
    }
}

}  // namespace orvane
