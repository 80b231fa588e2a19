/*
 * Gathers the platform flags, the environment and the fallback executable locations into one
 * value, with the first location placed below the home folder.
 */
#include "CoreDomain/Generation/ClaudeHost.hpp"

#include "CoreDomain/Generation/CodexHost.hpp"
#include "CoreDomain/Generation/CodexPaths.hpp"

namespace orvane {

ClaudeHost ClaudeHost::standard(const AnalysisPlatform& platform, std::map<std::string, std::string> environment,
                                std::string_view homeDirectory) {
    ClaudeHost host;
    host.isMacOS = platform.isMacOS;
    host.supportedDesktop = platform.isMacOS || buildSupportsDesktopTools;
    host.environment = std::move(environment);
    // Searched in host.environment because the parameter has already been moved from here.
    const auto home = host.environment.find("HOME");
    const std::string folder =
        home != host.environment.end() && !home->second.empty() ? home->second : std::string(homeDirectory);
    // Order matters: the per-user installation is tried before the two shared ones.
    host.fixedExecutables = {CodexPaths::join({folder, ".local/bin/claude"}), "/opt/homebrew/bin/claude",
                             "/usr/local/bin/claude"};
    return host;
}

}  // namespace orvane
