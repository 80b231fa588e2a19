#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Ports/ChildProcessLaunching.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Generation/BoundedProcessRun.hpp"
#include "CoreDomain/Generation/CodexHost.hpp"
#include "CoreDomain/Generation/CodexProfile.hpp"
#include "CoreDomain/Generation/CodexRuntime.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"

namespace orvane {

// Pins the user's Codex CLI in a selection record and turns the private
// profile and that installation into a prepared runtime for one operation.
struct CodexRuntimePreparer {
    static constexpr const char* folderChangedMessage =
        "The Codex installation or connection folder changed during this operation. Check Codex setup again. No "
        "transcript was sent.";
    static constexpr const char* notFoundMessage =
        "Codex was not found. Install the official Codex CLI separately, then check again.";
    static constexpr std::string_view scratchPrefix = "orvane-codex-runtime-";
    static constexpr std::string_view nameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static constexpr std::int64_t maximumRecordBytes = 8192;
    static constexpr std::int64_t maximumExecutableBytes = 536'870'912;

    const CoreProcessFileSystem& fileSystem;
    const ChildProcessLaunching& launcher;
    CodexHost host;
    BoundedProcessRun versionRun = BoundedProcessRun::codex();
    double versionTimeoutSeconds = 10;

    static GenerationProviderError folderChanged() { return GenerationProviderError(folderChangedMessage); }

    // Selection ("codex-installation/selection.json" beside the profile).
    std::string selectedInstallation(const CodexProfile& profile, std::uint32_t uid) const;
    void writeSelection(const std::string& path, const std::string& executable,
                        const std::string& temporaryName = {}) const;
    void replaceSelection(const CodexProfile& profile, std::uint32_t uid, const std::string& executable) const;

    // Preparation of one operation.
    std::shared_ptr<CodexRuntime> prepare(const CodexProfile& profile,
                                          const std::shared_ptr<GenerationCancellation>& cancellation) const;
    std::string makeScratch(const std::string& parent) const;
    // prefix + six random letters or digits, created with mode 0700 and set
    // to 0700 through its descriptor; none after 100 names taken. Other
    // failures pass unchanged.
    static std::optional<std::string> makeNamedFolder(const CoreProcessFileSystem& fileSystem,
                                                      const std::string& prefix);
    // The version after "codex-cli ", or none.
    static std::optional<std::string> version(std::string_view output);
    static void removeScratch(const std::string& path, const std::string& parent, const CoreFileMetadata& identity,
                              const CoreProcessFileSystem& fileSystem);
    // Depth first; a link is removed as a file. The first failure stops.
    static void removeTree(const std::string& path, const CoreMediaFileSystem& fileSystem);

    // A directory owned by uid, exactly 0700, whose canonical path is itself;
    // else the folder-changed failure.
    static CoreFileMetadata ownedDirectory(const std::string& path, std::uint32_t uid,
                                           const CoreDirectoryFileSystem& fileSystem);
    // Absolute, at most 4,096 UTF-16 units, no C0 or C1 control or DEL.
    static bool validExecutable(std::string_view path);
    // count characters drawn uniformly from the ASCII alphabet with the
    // system's secure generator.
    static std::string random(std::size_t count, std::string_view alphabet);

    // The record's executable when the open file is a private regular file
    // owned by uid of at most 8,192 bytes, unchanged while read, holding
    // exactly {"schemaVersion":1,"executable":<valid path>}; none otherwise.
    // The descriptor stays open.
    static std::optional<std::string> readRecord(const CoreMediaFileSystem& fileSystem, std::int32_t descriptor,
                                                 const std::string& path, std::uint32_t uid);
    // The compact record with mode 0600 put in place durably: through
    // `temporaryName` replacing the record, or without one only where no
    // record is yet. Failures pass unchanged.
    static void writeRecord(const CoreProcessFileSystem& fileSystem, const std::string& path,
                            const std::string& executable, const std::string& temporaryName = {});
};

}  // namespace orvane
