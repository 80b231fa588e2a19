/*
 * Finds command-line tools and runs them as child processes for the container tests. A caller
 * looks up a program, passes its path to runTool, and gets back the exit status and both output
 * streams as text.
 */
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/BoundedWaits.hpp"
#include "support/TempFiles.hpp"

namespace orvane::test {

// Reads in binary, so no byte is translated. A file that cannot be opened gives an empty string,
// not an error.
inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// The absolute path of a program on PATH, or nothing.
inline std::optional<std::string> findProgram(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    // The comparison includes the end, so an empty entry after a final colon is also visited; the
    // check below skips it.
    while (start <= dirs.size()) {
        const auto end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty()) {
            const auto candidate = std::filesystem::path(dir) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

struct ToolRun {
    int status = -1;  // exit status, -1 when a signal ended it
    std::string out;
    std::string err;
};

// Runs a program as a real child process, its output captured in files of `folder`.
inline ToolRun runTool(const TempFolder& folder, const std::string& program, const std::vector<std::string>& args) {
    // The names are fixed, so each run in a folder overwrites the last one's output. The texts are
    // read into the result before returning.
    const auto outPath = folder / "tool.out";
    const auto errPath = folder / "tool.err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With empty input, a tool that asks a question cannot hang waiting for a terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer into the strings of all, so they are taken only after its last insertion,
    // which could move them.
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns an error number instead of setting errno, and the child's pid is
    // meaningless then.
    if (spawned != 0) throw std::runtime_error("could not start " + program);
    int status = 0;
    EXPECT_TRUE(testing::reapedWithin(pid, &status, program + " to end", testing::childRunWait));
    ToolRun run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = fileText(outPath);
    run.err = fileText(errPath);
    return run;
}

}  // namespace orvane::test
