#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Path texts, the search path and the allow-listed environment of the
// Claude Code tool's children.
struct ClaudeEnvironment {
    using Variables = std::map<std::string, std::string>;

    // At most 4,096 UTF-16 units, beginning with "/", with no scalar from
    // U+0000 to U+001F or from U+007F to U+009F.
    static bool isPath(std::string_view text);
    // PATH split at ":", empty pieces dropped, pieces passing isPath, first
    // occurrence only, at most 64.
    static std::vector<std::string> searchDirectories(const std::string* path);
    // The child's whole environment; throws ClaudeRuntimeError for a
    // CLAUDE_CONFIG_DIR that is set and not a usable path.
    static Variables child(const Variables& environment);
};

}  // namespace orvane
