#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The skills the Codex CLI loads, read from "skills/list" answers, and the
// command-line arguments that switch them off. Refusals throw
// CodexDataRefused unless noted.
namespace CodexSkills {

// The accepted skill scopes.
const std::vector<std::string>& scopes();

// An absolute printable-ASCII path of at most 4,096 bytes without "//" or a
// "." or ".." segment, returned unchanged.
std::string normalizedPath(const JSValue* value);
// Refuses a tree of more than 32,768 nodes, deeper than 12 levels, with an
// array of more than 256 elements, an object of more than 64 keys or a
// number that is not finite.
void assertDataTree(const JSValue& value);
// The (path, enabled) pairs of the one working folder's skills, in path order.
std::vector<std::pair<std::string, bool>> parsed(const JSValue& result, const std::optional<std::string>& cwd);
// The skill paths of a discovery run's answer, enabled or not.
std::vector<std::string> discover(const JSValue& result, const std::string& cwd);
// Skill file paths, sorted, without repeats.
std::vector<std::string> validatedPaths(const std::vector<std::string>& paths);
// The answer lists exactly the expected skills, each disabled.
void assertDisabled(const JSValue& result, const std::vector<std::string>& expected, const std::string& cwd);
// "-c" and the skills.config value that disables every path; throws
// GenerationProviderError for paths that are not valid.
std::vector<std::string> disableArguments(const std::vector<std::string>& paths);

}  // namespace CodexSkills
}  // namespace orvane
