/*
 * Builds the environment handed to a child process from the parent's, letting through named
 * variables only, and splits a colon-separated search path into directories. The child map starts
 * empty, takes the variables that pass the length and NUL test, then a cleaned PATH and a fixed
 * NO_COLOR. The path walk is shared: its one-argument form supplies the absolute-path test, while
 * other callers may pass their own. Nothing here keeps state, and a value that fails its test is
 * dropped without an error.
 */
#include "CoreDomain/Generation/CodexEnvironment.hpp"

#include <set>

#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

// Reading piece[0] needs a non-empty piece; the walk tests for that before it calls accepts.
bool codexSearchPiece(std::string_view piece) { return piece[0] == '/' && CodexEnvironment::isPassable(piece); }

}  // namespace

bool CodexEnvironment::isPassable(std::string_view value) {
    return value.find('\0') == std::string_view::npos && JSText::length(value) <= maximumValueUnits;
}

std::vector<std::string> CodexEnvironment::searchDirectories(const std::string* value) {
    return searchDirectories(value, codexSearchPiece);
}

std::vector<std::string> CodexEnvironment::searchDirectories(const std::string* value,
                                                             bool (*accepts)(std::string_view)) {
    std::vector<std::string> kept;
    if (value == nullptr) return kept;
    // The views point into *value, which outlives the set, so duplicates are found without
    // copying.
    std::set<std::string_view> seen;
    const std::string_view text = *value;
    std::size_t start = 0;
    // With "/a::b:/a:/c" the default test keeps "/a" and "/c": the empty piece, the relative "b"
    // and the second "/a" are dropped and do not count towards the cap.
    while (start <= text.size() && kept.size() < maximumSearchDirectories) {
        const std::size_t colon = text.find(':', start);
        const std::size_t end = colon == std::string_view::npos ? text.size() : colon;
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty() && accepts(piece) && seen.insert(piece).second) kept.emplace_back(piece);
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return kept;
}

void CodexEnvironment::copyPassedVariables(const Variables& environment, Variables& out) {
    for (const char* name :
         {"HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR", "SystemRoot", "WINDIR"}) {
        const auto found = environment.find(name);
        if (found != environment.end() && isPassable(found->second)) out[name] = found->second;
    }
}

std::string CodexEnvironment::joined(const std::vector<std::string>& directories) {
    std::string out;
    for (const std::string& directory : directories) {
        if (!out.empty()) out.push_back(':');
        out.append(directory);
    }
    return out;
}

CodexEnvironment::Variables CodexEnvironment::child(const Variables& environment) {
    Variables out;
    copyPassedVariables(environment, out);
    if (const auto home = environment.find("CODEX_HOME");
        home != environment.end() && !home->second.empty() && home->second[0] == '/' && isPassable(home->second)) {
        out["CODEX_HOME"] = home->second;
    }
    const auto path = environment.find("PATH");
    // PATH is set even when the parent has none or no piece survives; it is then an empty string.
    out["PATH"] = joined(searchDirectories(path == environment.end() ? nullptr : &path->second));
    out["NO_COLOR"] = "1";
    return out;
}

}  // namespace orvane
