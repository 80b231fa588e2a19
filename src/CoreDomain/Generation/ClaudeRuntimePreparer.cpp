/*
 * Turns a settings folder into a runtime that is ready for use. prepare creates the private folder
 * and asks select for the pinned executable; select calls find only when no record exists. The
 * executable is then resolved and tested, a work folder is made, and the version probe runs inside
 * it between two verify calls. The runtime is returned only with its version set, and a failure on
 * the way removes the work folder unless the child may still be running.
 */
#include "CoreDomain/Generation/ClaudeRuntimePreparer.hpp"

#include <algorithm>
#include <cctype>
#include <set>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Generation/ClaudeEnvironment.hpp"
#include "CoreDomain/Generation/ClaudeProtocol.hpp"
#include "CoreDomain/Generation/CodexPaths.hpp"
#include "CoreDomain/Generation/CodexRuntimePreparer.hpp"

namespace orvane {

namespace {

using ClaudeReason = ClaudeRuntimeError::Reason;

constexpr std::int64_t claudeVersionOutputBytes = 16'384;
// 512 x 1,024 x 1,024 bytes, or 512 MiB; a file of exactly this size still passes.
constexpr std::int64_t claudeMaximumExecutableBytes = 536'870'912;

// An executable inside an application bundle, such as the desktop app's, is never used.
bool claudeInsideBundle(std::string_view path) {
    // Compared in lower case because macOS volumes usually ignore case:
    // "/Applications/X.APP/Contents/MacOS/x" matches as well.
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(".app/contents/") != std::string::npos;
}

}  // namespace

std::optional<std::string> ClaudeRuntimePreparer::find() const {
    std::vector<std::string> candidates;
    const auto path = host.environment.find("PATH");
    for (const std::string& directory :
         ClaudeEnvironment::searchDirectories(path == host.environment.end() ? nullptr : &path->second)) {
        candidates.push_back(CodexPaths::join({directory, "claude"}));
    }
    // Appended after the PATH entries, so an installation the user put on the search path wins
    // over a fixed location.
    candidates.insert(candidates.end(), host.fixedExecutables.begin(), host.fixedExecutables.end());
    std::set<std::string> seen;
    for (const std::string& candidate : candidates) {
        // Equal texts are examined once, for example a fixed location that PATH lists too.
        if (!seen.insert(candidate).second) continue;
        // An exception, such as one for a missing file, only rules out this candidate and the loop
        // goes on.
        try {
            const std::string resolved = fileSystem.canonicalPath(candidate);
            // Both forms are tested, since a link outside a bundle can lead into one.
            if (claudeInsideBundle(candidate) || claudeInsideBundle(resolved)) continue;
            if (!fileSystem.metadata(resolved).isRegular()) continue;
            // Returns the candidate and not its target, so a recorded link stays usable when an
            // update points it at a new file.
            if (fileSystem.isExecutable(resolved)) return candidate;
        } catch (...) {
        }
    }
    return std::nullopt;
}

std::string ClaudeRuntimePreparer::select(const std::string& folder, std::uint32_t uid) const {
    const std::string path = folder + "/installation.json";
    // Still -1 after the open only when the record does not exist. Other open errors leave as the
    // preference error, so an unreadable record does not start a new search that could replace the
    // user's pinned installation.
    std::int32_t descriptor = -1;
    try {
        descriptor = fileSystem.openRead(path);
    } catch (const CoreFileError& error) {
        if (error.code() != CoreFileError::notFound) throw preferenceError();
    } catch (...) {
        throw preferenceError();
    }
    if (descriptor < 0) {
        const std::optional<std::string> found = find();
        if (!found) {
            throw ClaudeRuntimeError(ClaudeReason::notInstalled,
                                     "Claude Code CLI was not found. Install the official Claude Code CLI separately, "
                                     "then check setup again. The Claude desktop app alone is not used by this "
                                     "connection.");
        }
        // Recorded before it is returned, so later operations read this path and do not search
        // again.
        CodexRuntimePreparer::writeRecord(fileSystem, path, *found);
        return *found;
    }
    const std::optional<std::string> recorded = CodexRuntimePreparer::readRecord(fileSystem, descriptor, path, uid);
    closeQuietly(fileSystem, descriptor);
    if (!recorded || claudeInsideBundle(*recorded)) throw preferenceError();
    return *recorded;
}

CoreFileMetadata ClaudeRuntimePreparer::privateDirectory(const std::string& path, std::uint32_t uid,
                                                         const CoreDirectoryFileSystem& fileSystem) {
    const CoreFileMetadata metadata = fileSystem.metadata(path);
    // The mask 07777 includes the setuid, setgid and sticky bits, so 0700 passes while 0750 and
    // 01700 fail. Requiring the canonical path to equal the given one refuses a path that runs
    // through a symbolic link.
    if (!metadata.isDirectory() || metadata.owner != uid || (metadata.mode & 07777u) != 0700u ||
        fileSystem.canonicalPath(path) != path) {
        throw ClaudeRuntimeError(ClaudeReason::unavailable, privateFolderMessage);
    }
    return metadata;
}

std::string ClaudeRuntimePreparer::makeWorkFolder(const std::string& folder) const {
    if (auto made = CodexRuntimePreparer::makeNamedFolder(fileSystem, folder + "/work-")) return *made;
    throw CoreFileError(CoreFileError::exists);
}

std::shared_ptr<ClaudeRuntime> ClaudeRuntimePreparer::prepare(
    const std::string& settingsDirectory, const std::shared_ptr<GenerationCancellation>& cancellation) const {
    // Tested before the disk is touched, so a request that is already cancelled creates no folder.
    if (cancellation->isCancelled())
        throw ClaudeRuntimeError(ClaudeReason::unavailable, "Claude request was cancelled.");
    if (!host.supportedDesktop) {
        throw ClaudeRuntimeError(ClaudeReason::incompatible,
                                 "Claude meeting briefs are currently supported on macOS. Other AI connections remain "
                                 "available.");
    }
    if (!ClaudeEnvironment::isPath(settingsDirectory)) throw preferenceError();
    fileSystem.makeDirectory(settingsDirectory);
    // Resolved first because privateDirectory demands a canonical path, which a settings directory
    // reached through a link would not give.
    const std::string folder = fileSystem.canonicalPath(settingsDirectory) + "/claude-runtime";
    try {
        fileSystem.createDirectory(folder);
    } catch (const CoreFileError& error) {
        // An existing folder is the normal case after the first operation; its owner and mode are
        // tested just below.
        if (error.code() != CoreFileError::exists) throw;
    }
    const std::uint32_t uid = fileSystem.userID();
    const CoreFileMetadata folderMetadata = privateDirectory(folder, uid, fileSystem);
    const std::string selected = select(folder, uid);
    std::string executable;
    try {
        executable = fileSystem.canonicalPath(selected);
    } catch (...) {
        throw ClaudeRuntimeError(ClaudeReason::notInstalled,
                                 "The selected Claude Code installation is missing. Reinstall it at its previous "
                                 "location, then check again. Orvane has not switched installations.");
    }
    // This snapshot goes into the runtime, and each later verify compares the executable with it.
    const CoreFileMetadata binary = fileSystem.metadata(executable);
    // 0111 asks for at least one execute bit, and 07022 refuses setuid, setgid, sticky and write
    // access for group or others: 0755 passes, 0775 and 04755 do not.
    if (claudeInsideBundle(executable) || !binary.isRegular() || binary.size < 1 ||
        binary.size > claudeMaximumExecutableBytes || (binary.mode & 0111u) == 0 || (binary.mode & 07022u) != 0) {
        throw ClaudeRuntimeError(ClaudeReason::unavailable,
                                 "The selected Claude Code executable is inaccessible or has unsafe permissions. "
                                 "Reinstall the official CLI, then check setup again.");
    }

    // Both are declared outside the try block so that the handlers can tell how far it got: a
    // runtime is disposed, while a work folder without one is removed directly.
    std::string work;
    std::shared_ptr<ClaudeRuntime> runtime;
    try {
        work = makeWorkFolder(folder);
        const CoreFileMetadata workMetadata = privateDirectory(work, uid, fileSystem);
        runtime = std::make_shared<ClaudeRuntime>(executable, work, ClaudeEnvironment::child(host.environment),
                                                  selected, binary, ClaudeRuntime::Folder{folder, folderMetadata},
                                                  workMetadata, fileSystem, cancellation);
        // This call ties the launch to the file tested above, and the one after the probe ties the
        // printed version to that same file.
        runtime->verify();
        const BoundedProcessResult probe =
            run.run(ChildProcessRequest{executable, {"--version"}, work, runtime->environment}, launcher, "",
                    *cancellation, versionTimeoutSeconds, claudeVersionOutputBytes);
        runtime->verify();
        // An unsupported version throws here and reaches the last handler, which disposes the
        // runtime.
        runtime->version = ClaudeProtocol::version(probe.status, probe.stdout);
        return runtime;
    } catch (const BoundedProcessError& error) {
        // The child may still run in the work folder, which then stays.
        if (!error.cleanupConfirmed()) throw;
        // The child's end is confirmed at this point, so the folder it worked in can be removed.
        if (runtime) {
            runtime->dispose();
        } else if (!work.empty()) {
            CodexRuntimePreparer::removeTree(work, fileSystem);
        }
        throw;
    } catch (...) {
        if (runtime) {
            runtime->dispose();
        } else if (!work.empty()) {
            CodexRuntimePreparer::removeTree(work, fileSystem);
        }
        throw;
    }
}

}  // namespace orvane
