#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Generation/CodexHost.hpp"

namespace orvane {

// Finds the user's Codex CLI: the search path first, then on macOS the fixed
// install locations and the CLI inside the ChatGPT and Codex applications.
// A candidate that cannot be examined is skipped silently.
struct CodexDiscovery {
    const CoreProcessFileSystem& fileSystem;
    const CodexHost& host;

    static const std::vector<std::string>& appBundles();

    // The first qualifying candidate as listed (not resolved through links).
    std::optional<std::string> find() const;
    // The canonical path when it is a regular file the user may execute,
    // inside the canonical application folder when one is given.
    std::optional<std::string> usable(const std::string& path, const std::optional<std::string>& app) const;
    // The plain layout's CLI, then the packaged one, where usable.
    std::vector<std::string> appCandidates(const std::string& app) const;
    // The CLI a package manifest inside the application declares for this processor.
    std::optional<std::string> packaged(const std::string& app) const;
    // Another CLI path inside the same application bundle after an update.
    std::optional<std::string> relocated(const std::string& path) const;

private:
    bool qualifies(const std::string& candidate) const;
};

}  // namespace orvane
