/*
 * Carries the fixed results of one preparation and checks, before they are used again, that the
 * disk still matches them. The constructor does no checking itself; CodexRuntimePreparer::prepare
 * hands in facts it has already gathered. The disposed flag is the one field that changes here, so
 * it alone sits behind the lock.
 */
#include "CoreDomain/Generation/CodexRuntime.hpp"

#include "CoreDomain/Generation/CodexRuntimePreparer.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

CodexRuntime::CodexRuntime(std::string executable, std::string version, std::vector<std::string> arguments,
                           std::string directory, std::map<std::string, std::string> environment, std::string selected,
                           CoreFileMetadata binary, Profile profile, Scratch scratch,
                           const CoreProcessFileSystem& fileSystem,
                           std::shared_ptr<GenerationCancellation> cancellation)
    : executable(std::move(executable)),
      version(std::move(version)),
      arguments(std::move(arguments)),
      directory(std::move(directory)),
      environment(std::move(environment)),
      selected(std::move(selected)),
      binary(binary),
      profile(std::move(profile)),
      scratch(std::move(scratch)),
      fileSystem_(fileSystem),
      cancellation_(std::move(cancellation)) {}

bool CodexRuntime::disposed() const {
    MutexLock guard(lock_);
    return disposed_;
}

void CodexRuntime::verifyBeforeTurn() const {
    if (disposed() || cancellation_->isCancelled()) throw CodexRuntimePreparer::folderChanged();
    try {
        // The binary must match in full, and the selected path must still resolve to it, so a link
        // pointed at another installation is noticed too.
        if (!(fileSystem_.metadata(executable) == binary) || fileSystem_.canonicalPath(selected) != executable) {
            throw CodexRuntimePreparer::folderChanged();
        }
        const std::uint32_t uid = fileSystem_.userID();
        const CoreFileMetadata home = CodexRuntimePreparer::ownedDirectory(profile.path, uid, fileSystem_);
        const CoreFileMetadata own = CodexRuntimePreparer::ownedDirectory(scratch.path, uid, fileSystem_);
        // Folders are compared by device and inode alone, because their other metadata can change
        // as files are made inside them.
        if (home.device != profile.metadata.device || home.inode != profile.metadata.inode ||
            own.device != scratch.metadata.device || own.inode != scratch.metadata.inode) {
            throw CodexRuntimePreparer::folderChanged();
        }
    } catch (const GenerationProviderError&) {
        throw;
    } catch (...) {
        throw CodexRuntimePreparer::folderChanged();
    }
}

void CodexRuntime::dispose() {
    if (disposed()) return;
    // The removal comes before the flag: if it throws, disposed_ stays false and a later call
    // tries again.
    CodexRuntimePreparer::removeScratch(scratch.path, scratch.parent, scratch.metadata, fileSystem_);
    MutexLock guard(lock_);
    disposed_ = true;
}

}  // namespace orvane
