#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// The search path and the allow-listed environment of Codex children.
struct CodexEnvironment {
    using Variables = std::map<std::string, std::string>;

    static constexpr std::size_t maximumSearchDirectories = 64;
    static constexpr std::int64_t maximumValueUnits = 4096;

    // PATH split at ":", empty pieces dropped, kept when absolute, at most
    // 4,096 UTF-16 units and free of NUL, first occurrence only, at most 64.
    static std::vector<std::string> searchDirectories(const std::string* value);
    // The same walk with another test of a piece.
    static std::vector<std::string> searchDirectories(const std::string* value, bool (*accepts)(std::string_view));
    // The nine copied variables, PATH cleaned, NO_COLOR "1", and an inherited
    // CODEX_HOME that is usable (the runtime then replaces it).
    static Variables child(const Variables& environment);
    // HOME, USER, LOGNAME, LANG, LC_ALL, LC_CTYPE, TMPDIR, SystemRoot and
    // WINDIR where present, at most 4,096 UTF-16 units and free of NUL.
    static void copyPassedVariables(const Variables& environment, Variables& out);
    static std::string joined(const std::vector<std::string>& directories);
    // Not longer than 4,096 UTF-16 units and free of NUL.
    static bool isPassable(std::string_view value);
};

}  // namespace orvane
