#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Ports/ChildProcessLaunching.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Generation/BoundedProcessRun.hpp"
#include "CoreDomain/Generation/ClaudeHost.hpp"
#include "CoreDomain/Generation/ClaudeRuntime.hpp"
#include "CoreDomain/Generation/ClaudeRuntimeError.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"

namespace orvane {

// Finds and pins the user's Claude Code executable per profile
// ("claude-runtime/installation.json") and prepares the private runtime of
// one operation.
struct ClaudeRuntimePreparer {
    static constexpr const char* preferenceMessage =
        "Orvane could not read its Claude installation preference. Check storage access, then try again. Your Claude "
        "sign-in has not been changed.";
    static constexpr const char* privateFolderMessage =
        "The Claude connection folder is not accessible with private permissions. Check storage access, then try "
        "again.";
    static constexpr const char* changedMessage =
        "The Claude installation changed during this operation. Check setup and try again.";

    const CoreProcessFileSystem& fileSystem;
    const ChildProcessLaunching& launcher;
    ClaudeHost host;
    BoundedProcessRun run = BoundedProcessRun::claude();
    double versionTimeoutSeconds = 10;

    static ClaudeRuntimeError preferenceError() {
        return ClaudeRuntimeError(ClaudeRuntimeError::Reason::unavailable, preferenceMessage);
    }

    // The first usable candidate as listed, or none.
    std::optional<std::string> find() const;
    // The recorded executable, discovering and recording one when missing.
    std::string select(const std::string& folder, std::uint32_t uid) const;
    // A runtime whose version is set; throws.
    std::shared_ptr<ClaudeRuntime> prepare(const std::string& settingsDirectory,
                                           const std::shared_ptr<GenerationCancellation>& cancellation) const;
    // A directory owned by uid, exactly 0700, whose canonical path is itself.
    static CoreFileMetadata privateDirectory(const std::string& path, std::uint32_t uid,
                                             const CoreDirectoryFileSystem& fileSystem);
    std::string makeWorkFolder(const std::string& folder) const;
};

}  // namespace orvane
