/*
 * Builds the runtime for one operation in two stages, then hands the scratch folder over to it.
 * The first stage finds the profile, the selected CLI and a new scratch folder; a failure there
 * removes nothing. The second fills that folder, runs the CLI once with --version inside it and
 * checks that nothing moved meanwhile. From then on a failure removes the scratch folder, unless
 * the child process may still be running. Errors meant for the user keep their type, and
 * unexpected ones become the folder-changed failure.
 */
#include <cctype>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Generation/CodexDiscovery.hpp"
#include "CoreDomain/Generation/CodexEnvironment.hpp"
#include "CoreDomain/Generation/CodexPaths.hpp"
#include "CoreDomain/Generation/CodexRuntimeError.hpp"
#include "CoreDomain/Generation/CodexRuntimePreparer.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace {

constexpr const char* codexUnsupportedHostMessage =
    "Codex meeting briefs are currently supported on macOS. Custom AI remains available.";
constexpr const char* codexMovedMessage =
    "Codex is no longer where Orvane found it. Reinstall it there, then check again. Orvane does not switch to "
    "another Codex installation on its own.";
constexpr const char* codexUnsafeMessage =
    "The selected Codex executable is inaccessible or has unsafe permissions. Reinstall Codex at the selected "
    "location, then check again.";
constexpr const char* codexVersionMessage =
    "The selected installation did not report a supported Codex CLI version. Update the official CLI, then check "
    "again.";
constexpr std::int64_t codexVersionOutputBytes = 4096;

// Moves `at` past a run of digits and tells whether there was at least one. On "12.3" from 0 it
// stops at 2, on the dot. The caller relies on `at` being left there.
bool codexDigits(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    return at > start;
}

// The scratch path goes through JSValue so that it arrives quoted and escaped; a space or a quote
// in the temporary folder's name then stays inside the string value. The logs folder named here is
// the one prepare creates.
std::vector<std::string> codexAppServerArguments(const std::string& scratch) {
    std::vector<std::string> arguments{"app-server", "--listen", "stdio://",  "--strict-config",
                                       "--disable",  "hooks",    "--disable", "apps",
                                       "--disable",  "plugins",  "--disable", "remote_plugin"};
    const std::string overrides[] = {
        "analytics.enabled=false",      "check_for_update_on_startup=false",
        "web_search=\"disabled\"",      "otel.exporter=\"none\"",
        "otel.trace_exporter=\"none\"", "otel.metrics_exporter=\"none\"",
        "otel.log_user_prompt=false",   "log_dir=" + JSValue(scratch + "/logs").compact(),
        "developer_instructions=\"\"",  "notify=[]",
        "project_doc_max_bytes=0",      "project_doc_fallback_filenames=[]",
        "memories.use_memories=false",  "memories.generate_memories=false",
        "approval_policy=\"never\"",    "approvals_reviewer=\"user\"",
        "sandbox_mode=\"read-only\"",
    };
    // Each setting needs its own -c in front: 17 settings add 34 arguments to the 12 above.
    for (const std::string& override : overrides) {
        arguments.emplace_back("-c");
        arguments.push_back(override);
    }
    return arguments;
}

// Setting the mode again through the descriptor makes it exactly 0700 whatever the process umask
// took away, which ownedDirectory later insists on. A folder that already exists makes the
// creation throw, so its mode is left alone.
void codexMakePrivateFolder(const CoreProcessFileSystem& fileSystem, const std::string& path) {
    fileSystem.createDirectory(path);
    const std::int32_t descriptor = fileSystem.openDirectory(path);
    try {
        fileSystem.setMode(descriptor, 0700);
    } catch (...) {
        closeQuietly(fileSystem, descriptor);
        throw;
    }
    closeQuietly(fileSystem, descriptor);
}

}  // namespace

// Accepts three dotted numbers with an optional suffix. "codex-cli 1.20.3-beta.1" with a trailing
// newline gives "1.20.3-beta.1"; "codex-cli 1.20" gives none, as the third number is missing.
std::optional<std::string> CodexRuntimePreparer::version(std::string_view output) {
    const std::string text = JSText::trim(output);
    constexpr std::string_view prefix = "codex-cli ";
    if (text.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    const std::string_view rest = std::string_view(text).substr(prefix.size());
    std::size_t at = 0;
    // The order matters: each bounds check runs before the character is read, and the increment
    // steps over the dot so that the next digit run starts after it.
    if (!codexDigits(rest, at) || at >= rest.size() || rest[at++] != '.' || !codexDigits(rest, at) ||
        at >= rest.size() || rest[at++] != '.' || !codexDigits(rest, at)) {
        return std::nullopt;
    }
    if (at < rest.size()) {
        // A suffix needs its sign and at least one character after it, so "1.2.3-" and "1.2.3 x"
        // are both refused.
        if ((rest[at] != '-' && rest[at] != '+') || at + 1 == rest.size()) return std::nullopt;
        for (std::size_t i = at + 1; i < rest.size(); ++i) {
            const char c = rest[i];
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return std::nullopt;
        }
    }
    return std::string(rest);
}

std::optional<std::string> CodexRuntimePreparer::makeNamedFolder(const CoreProcessFileSystem& fileSystem,
                                                                 const std::string& prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = prefix + random(6, nameAlphabet);
        try {
            codexMakePrivateFolder(fileSystem, candidate);
        } catch (const CoreFileError& error) {
            // Only a taken name is worth another draw; a full disk or a missing permission would
            // fail the same way again.
            if (error.code() == CoreFileError::exists) continue;
            throw;
        }
        return candidate;
    }
    return std::nullopt;
}

std::string CodexRuntimePreparer::makeScratch(const std::string& parent) const {
    if (auto made = makeNamedFolder(fileSystem, parent + "/" + std::string(scratchPrefix))) return *made;
    throw folderChanged();
}

void CodexRuntimePreparer::removeTree(const std::string& path, const CoreMediaFileSystem& fileSystem) {
    // The metadata must describe a link itself, not its target, for the walk to stay inside the
    // tree.
    const CoreFileMetadata metadata = fileSystem.metadata(path);
    if (!metadata.isDirectory()) {
        fileSystem.remove(path);
        return;
    }
    // The children go first because a directory has to be empty before it can be removed.
    for (const std::string& name : fileSystem.entries(path)) removeTree(path + "/" + name, fileSystem);
    fileSystem.removeDirectory(path);
}

// Proves that the path is the folder made for this operation before deleting anything below it.
// The owner, mode, name, parent and identity must all agree, since the removal that follows is
// recursive and cannot be undone.
void CodexRuntimePreparer::removeScratch(const std::string& path, const std::string& parent,
                                         const CoreFileMetadata& identity, const CoreProcessFileSystem& fileSystem) {
    const CoreFileMetadata metadata = ownedDirectory(path, fileSystem.userID(), fileSystem);
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The prefix has 21 characters, so a valid name has 27, the last six of them letters or digits
    // as makeNamedFolder draws them. A change to that suffix length must be made here as well.
    bool named = name.size() == scratchPrefix.size() + 6 && name.compare(0, scratchPrefix.size(), scratchPrefix) == 0;
    for (std::size_t i = scratchPrefix.size(); named && i < name.size(); ++i) {
        named = std::isalnum(static_cast<unsigned char>(name[i])) != 0;
    }
    // Size and link count are left out of the comparison, because the folder has been filled since
    // its identity was taken.
    if (!named || CodexPaths::parent(path) != parent || metadata.device != identity.device ||
        metadata.inode != identity.inode) {
        throw folderChanged();
    }
    removeTree(path, fileSystem);
}

std::shared_ptr<CodexRuntime> CodexRuntimePreparer::prepare(
    const CodexProfile& profile, const std::shared_ptr<GenerationCancellation>& cancellation) const {
    using Reason = CodexRuntimeError::Reason;
    const auto cancelled = [&] {
        return BoundedProcessError(BoundedProcessError::Reason::cancelled, versionRun.messages.cancelled);
    };
    if (cancellation->isCancelled()) throw cancelled();
    if (!host.supportedDesktop) throw CodexRuntimeError(Reason::incompatible, codexUnsupportedHostMessage);

    // These live outside the first try block because the second one, including its cleanup, needs
    // them.
    std::uint32_t uid = 0;
    CoreFileMetadata profileMetadata;
    std::string selected;
    std::string canonical;
    std::optional<std::string> relocated;
    CoreFileMetadata binary;
    std::string parent;
    std::string scratch;
    CoreFileMetadata scratchMetadata;
    // Steps up to the scratch folder's ownership check remove nothing.
    try {
        uid = fileSystem.userID();
        if (!validExecutable(profile.path)) throw folderChanged();
        profileMetadata = ownedDirectory(profile.path, uid, fileSystem);
        selected = selectedInstallation(profile, uid);
        try {
            canonical = fileSystem.canonicalPath(selected);
        } catch (const CoreFileError& error) {
            // Just these two codes suggest that the CLI has moved and make a search worthwhile.
            // Any other failure to resolve the path is reported at once.
            if (error.code() != CoreFileError::notFound && error.code() != CoreFileError::unavailable) {
                throw CodexRuntimeError(Reason::notInstalled, codexMovedMessage);
            }
            relocated = CodexDiscovery{fileSystem, host}.relocated(selected);
            if (!relocated) throw CodexRuntimeError(Reason::notInstalled, codexMovedMessage);
            try {
                canonical = fileSystem.canonicalPath(*relocated);
            } catch (...) {
                throw CodexRuntimeError(Reason::notInstalled, codexMovedMessage);
            }
            // The runtime must carry the new path, since verifyBeforeTurn resolves `selected`
            // again. The record on disk still names the old one at this point.
            selected = *relocated;
        } catch (const CodexRuntimeError&) {
            throw;
        } catch (...) {
            throw CodexRuntimeError(Reason::notInstalled, codexMovedMessage);
        }
        binary = fileSystem.metadata(canonical);
        // The mask 07022 covers setuid, setgid, sticky and write access for group or others. Mode
        // 0755 passes, while 0775 leaves 020 and 04755 leaves 04000, so both are refused. At least
        // one execute bit must be set, and an empty file is refused.
        if (!binary.isRegular() || (binary.mode & 07022u) != 0 || (binary.mode & 0111u) == 0 || binary.size < 1 ||
            binary.size > maximumExecutableBytes) {
            throw CodexRuntimeError(Reason::unavailable, codexUnsafeMessage);
        }
        // The temporary folder is resolved first because ownedDirectory demands a path that is
        // already canonical. On macOS /var is a link to /private/var, so a scratch path built on
        // the unresolved name would be refused.
        parent = fileSystem.canonicalPath(host.temporaryDirectory());
        scratch = makeScratch(parent);
        // This identity is what removeScratch later compares with, so it is taken before anything
        // can go wrong inside the folder.
        scratchMetadata = ownedDirectory(scratch, uid, fileSystem);
    } catch (const CodexRuntimeError&) {
        // Errors thrown inside the inner handlers arrive here too, because a handler's own throw
        // is not caught by its sibling clauses.
        throw;
    } catch (const GenerationProviderError&) {
        throw;
    } catch (const BoundedProcessError&) {
        throw;
    } catch (...) {
        throw folderChanged();
    }

    try {
        // "work" becomes the child's current directory, "state" its CODEX_SQLITE_HOME and "logs"
        // the log_dir setting.
        for (const char* name : {"work", "state", "logs"}) codexMakePrivateFolder(fileSystem, scratch + "/" + name);
        auto environment = CodexEnvironment::child(host.environment);
        environment["CODEX_HOME"] = profile.path;
        environment["CODEX_SQLITE_HOME"] = scratch + "/state";
        const CodexRuntime::Profile home{profile.path, profileMetadata};
        const CodexRuntime::Scratch own{scratch, parent, scratchMetadata};
        // A stand-by runtime without version or arguments, used for its directory and its check
        // after the probe. It has no destructor that disposes, so going out of scope leaves the
        // scratch folder in place.
        const CodexRuntime preliminary(canonical, "", {}, scratch + "/work", environment, selected, binary, home, own,
                                       fileSystem, cancellation);
        if (cancellation->isCancelled()) throw cancelled();
        if (versionRun.maximumOutputLimit < codexVersionOutputBytes) {
            throw BoundedProcessError(BoundedProcessError::Reason::unavailable, versionRun.messages.limits);
        }
        const BoundedProcessResult probe =
            versionRun.run(ChildProcessRequest{canonical, {"--version"}, preliminary.directory, environment}, launcher,
                           "", *cancellation, versionTimeoutSeconds, codexVersionOutputBytes);
        // A non-zero exit counts as no version, even if the output looks right.
        const std::optional<std::string> reported = probe.status == 0 ? version(probe.stdout) : std::nullopt;
        if (!reported) throw CodexRuntimeError(Reason::incompatible, codexVersionMessage);
        // Checked after the probe, so that a binary replaced while it ran is not returned with the
        // other one's version.
        preliminary.verifyBeforeTurn();
        // The record is rewritten only now, when the relocated CLI has reported a version and
        // passed the check. An earlier failure leaves the old selection in force.
        if (relocated) replaceSelection(profile, uid, *relocated);
        // From here the caller owns the scratch folder and has to call dispose.
        return std::make_shared<CodexRuntime>(canonical, *reported, codexAppServerArguments(scratch),
                                              preliminary.directory, environment, selected, binary, home, own,
                                              fileSystem, cancellation);
    } catch (const BoundedProcessError& error) {
        // A child that may still run keeps its folder.
        if (error.cleanupConfirmed()) {
            // A failed removal is swallowed so that the process error, which explains what
            // happened, is the one reported.
            try {
                removeScratch(scratch, parent, scratchMetadata, fileSystem);
            } catch (...) {
            }
        }
        throw;
    } catch (...) {
        try {
            removeScratch(scratch, parent, scratchMetadata, fileSystem);
        } catch (...) {
        }
        try {
            // The removal's own exception is over by now, so this raises the original failure
            // again and lets the clauses below sort it by type.
            throw;
        } catch (const CodexRuntimeError&) {
            throw;
        } catch (const GenerationProviderError&) {
            throw;
        } catch (...) {
            throw folderChanged();
        }
    }
}

}  // namespace orvane
