/*
 * Gathers the host facts from a platform description, an environment map and a fallback home
 * folder, then answers lookups from that stored copy. standard stores the environment before it
 * asks variable for HOME, and temporaryDirectory goes through variable too, so neither reads the
 * live process environment.
 */
#include "CoreDomain/Generation/CodexHost.hpp"

#include "CoreDomain/Generation/CodexPaths.hpp"

namespace orvane {

CodexHost CodexHost::standard(const AnalysisPlatform& platform, std::map<std::string, std::string> environment,
                              std::string_view homeDirectory) {
    CodexHost host;
    host.isMacOS = platform.isMacOS;
    host.isArm64 = platform.isArm64;
    host.supportedDesktop = platform.isMacOS || buildSupportsDesktopTools;
    host.environment = std::move(environment);
    if (host.isMacOS) host.fixedExecutables = {"/opt/homebrew/bin/codex", "/usr/local/bin/codex"};
    const std::string* home = host.variable("HOME");
    const std::string folder = home != nullptr && !home->empty() ? *home : std::string(homeDirectory);
    // A relative home adds no folder: "me" leaves only /Applications, while "/Users/me" puts its
    // own Applications folder ahead of it.
    if (!folder.empty() && folder[0] == '/')
        host.applicationDirectories.push_back(CodexPaths::join({folder, "Applications"}));
    host.applicationDirectories.emplace_back("/Applications");
    return host;
}

std::string CodexHost::temporaryDirectory() const {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
        const std::string* value = variable(name);
        if (value == nullptr || value->empty()) continue;
        std::string chosen = *value;
        // The size check keeps a lone "/" intact; "/tmp//" loses one slash and becomes "/tmp/".
        if (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
        return chosen;
    }
    return "/tmp";
}

const std::string* CodexHost::variable(std::string_view name) const {
    const auto found = environment.find(std::string(name));
    return found == environment.end() ? nullptr : &found->second;
}

}  // namespace orvane
