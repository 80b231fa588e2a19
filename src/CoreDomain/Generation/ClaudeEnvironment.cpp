/*
 * Builds the environment for Claude Code children from an empty map, so a variable reaches a child
 * only through the Codex copy helper or an assignment in child. The path test and the PATH split
 * come from the Codex side too, which keeps both tools under one rule. The filtered PATH, an
 * optional profile folder and fixed switches are laid over the copied variables.
 */
#include "CoreDomain/Generation/ClaudeEnvironment.hpp"

#include "CoreDomain/Generation/ClaudeRuntimeError.hpp"
#include "CoreDomain/Generation/CodexEnvironment.hpp"
#include "CoreDomain/Generation/CodexRuntimePreparer.hpp"

namespace orvane {

bool ClaudeEnvironment::isPath(std::string_view text) {
    // The same rule as a recorded Codex executable.
    return CodexRuntimePreparer::validExecutable(text);
}

std::vector<std::string> ClaudeEnvironment::searchDirectories(const std::string* path) {
    return CodexEnvironment::searchDirectories(path, isPath);
}

ClaudeEnvironment::Variables ClaudeEnvironment::child(const Variables& environment) {
    Variables out;
    CodexEnvironment::copyPassedVariables(environment, out);
    if (const auto config = environment.find("CLAUDE_CONFIG_DIR");
        config != environment.end() && !config->second.empty()) {
        // An unusable value throws instead of being dropped, because without the variable the tool
        // would use another profile unnoticed. An unset or empty value counts as not configured.
        if (!isPath(config->second)) {
            throw ClaudeRuntimeError(
                ClaudeRuntimeError::Reason::unavailable,
                "The configured Claude profile location is invalid. Check CLAUDE_CONFIG_DIR in your "
                "environment, then check setup again. Orvane has not switched profiles.");
        }
        out["CLAUDE_CONFIG_DIR"] = config->second;
    }
    const auto path = environment.find("PATH");
    // Written even when the parent has no PATH, and after the copy, so the filtered list replaces
    // a copied value.
    out["PATH"] = CodexEnvironment::joined(searchDirectories(path == environment.end() ? nullptr : &path->second));
    out["NO_COLOR"] = "1";
    out["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
    out["CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL"] = "1";
    out["CLAUDE_CODE_AUTO_CONNECT_IDE"] = "0";
    out["ENABLE_CLAUDEAI_MCP_SERVERS"] = "false";
    return out;
}

}  // namespace orvane
