#pragma once

// Fixtures of the Claude and Codex connection tests: copies of the tool
// doubles under their tool names with a scenario beside them, the lines the
// doubles logged, and small file helpers over real folders.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane::tooltest {

namespace fs = std::filesystem;

inline void writeText(const fs::path& path, const std::string& text, mode_t mode = 0600) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

inline std::string readText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

inline struct stat statOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// A copy of a tool double as folder/name with the given mode and a scenario
// at folder/name.json; returns the tool's path.
inline std::string installTool(const fs::path& folder, const std::string& name, const std::string& fake,
                               const std::string& scenario = "{}", mode_t mode = 0755) {
    fs::create_directories(folder);
    const fs::path target = folder / name;
    fs::copy_file(test::builtPath(ORVANE_FAKES_DIR) + "/" + fake, target, fs::copy_options::overwrite_existing);
    ::chmod(target.c_str(), mode);
    writeText(folder / (name + ".json"), scenario);
    return target.string();
}

// One JSON object per run the doubles logged.
inline std::vector<JSONValue> loggedRuns(const fs::path& log) {
    std::vector<JSONValue> runs;
    std::ifstream file(log);
    std::string line;
    while (std::getline(file, line)) {
        // A line still being written is read on the next look.
        try {
            if (!line.empty()) runs.push_back(JSONValue::parse(line));
        } catch (...) {
        }
    }
    return runs;
}

inline std::vector<std::string> textsOf(const JSONValue* array) {
    std::vector<std::string> out;
    if (array == nullptr || array->array() == nullptr) return out;
    for (const JSONValue& item : *array->array()) out.push_back(item.string() != nullptr ? *item.string() : "?");
    return out;
}

inline std::map<std::string, std::string> environmentOf(const JSONValue& run) {
    std::map<std::string, std::string> out;
    const JSONValue* environment = run["environment"];
    if (environment == nullptr || environment->object() == nullptr) return out;
    for (const auto& [key, value] : *environment->object())
        out[key] = value.string() != nullptr ? *value.string() : "?";
    return out;
}

// The message of the `Error` the body throws, "(no failure)" when it returns;
// any other exception is marked "other: ".
template <typename Error = CoreRPCFailure>
std::string failureMessage(const std::function<void()>& body) {
    try {
        body();
    } catch (const Error& error) {
        return error.message();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "(no failure)";
}

}  // namespace orvane::tooltest
