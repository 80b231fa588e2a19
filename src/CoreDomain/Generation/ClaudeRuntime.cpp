/*
 * Holds one operation to the files it started with by comparing the disk with metadata recorded at
 * construction. verify throws once the selected path resolves elsewhere, the executable's metadata
 * differs or a folder was replaced; dispose applies the same folder test before deleting the work
 * folder. The file system is kept by reference and must outlive the object, and only the disposed
 * flag is guarded by the lock.
 */
#include "CoreDomain/Generation/ClaudeRuntime.hpp"

#include "CoreDomain/Generation/ClaudeRuntimePreparer.hpp"
#include "CoreDomain/Generation/CodexRuntimePreparer.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

ClaudeRuntimeError claudeRuntimeChanged() {
    return ClaudeRuntimeError(ClaudeRuntimeError::Reason::unavailable, ClaudeRuntimePreparer::changedMessage);
}

// The folder must still be private and the same one; a folder that is no
// longer private is the preference error, a file error passes.
void claudeRuntimeSameFolder(const std::string& path, std::uint32_t uid, const CoreFileMetadata& before,
                             const CoreProcessFileSystem& fileSystem) {
    CoreFileMetadata now;
    try {
        now = ClaudeRuntimePreparer::privateDirectory(path, uid, fileSystem);
    } catch (const ClaudeRuntimeError&) {
        throw ClaudeRuntimePreparer::preferenceError();
    }
    // Device and inode identify the folder itself, so another folder put at the same path with the
    // right owner and mode is still refused.
    if (now.device != before.device || now.inode != before.inode) throw ClaudeRuntimePreparer::preferenceError();
}

}  // namespace

ClaudeRuntime::ClaudeRuntime(std::string executable, std::string directory,
                             std::map<std::string, std::string> environment, std::string selected,
                             CoreFileMetadata binary, Folder folder, CoreFileMetadata work,
                             const CoreProcessFileSystem& fileSystem,
                             std::shared_ptr<GenerationCancellation> cancellation)
    : executable(std::move(executable)),
      directory(std::move(directory)),
      environment(std::move(environment)),
      baseArguments{"--safe-mode", "--setting-sources", "", "--settings", settings()},
      selected(std::move(selected)),
      binary(binary),
      folder(std::move(folder)),
      work(work),
      fileSystem_(fileSystem),
      cancellation_(std::move(cancellation)) {}

const std::string& ClaudeRuntime::settings() {
    // C++ runs this initializer once even when several threads arrive together, and the returned
    // reference stays valid afterwards.
    static const std::string text = JSValue::obj({{"disableAllHooks", JSValue(true)},
                                                  {"disableClaudeAiConnectors", JSValue(true)},
                                                  {"autoMemoryEnabled", JSValue(false)},
                                                  {"enableArtifact", JSValue(false)},
                                                  {"autoContinueAtUsageLimit", JSValue(false)}})
                                        .compact();
    return text;
}

bool ClaudeRuntime::isDisposed() const {
    MutexLock guard(lock_);
    return disposed_;
}

void ClaudeRuntime::verify() const {
    if (isDisposed() || cancellation_->isCancelled()) throw claudeRuntimeChanged();
    try {
        // The selected path may be a link, so it is resolved again: an update that points it at a
        // new file is noticed even while the old file remains.
        if (fileSystem_.canonicalPath(selected) != executable || !(fileSystem_.metadata(executable) == binary)) {
            throw claudeRuntimeChanged();
        }
    } catch (const CoreFileError&) {
        throw claudeRuntimeChanged();
    }
    const std::uint32_t uid = fileSystem_.userID();
    claudeRuntimeSameFolder(folder.path, uid, folder.metadata, fileSystem_);
    claudeRuntimeSameFolder(directory, uid, work, fileSystem_);
}

void ClaudeRuntime::dispose() {
    if (isDisposed()) return;
    // Tested before the recursive removal, so finding a different folder at this path throws
    // before anything is deleted.
    claudeRuntimeSameFolder(directory, fileSystem_.userID(), work, fileSystem_);
    CodexRuntimePreparer::removeTree(directory, fileSystem_);
    // Set only after the removal returned, so a failed dispose can be tried again. The lock is not
    // held during the disk work.
    MutexLock guard(lock_);
    disposed_ = true;
}

}  // namespace orvane
