#pragma once

// What the doubles of the AI command-line tools share. The tools run with an
// allow-listed environment, so each reads its scenario from "<its own
// path>.json" (the path of /proc/self/exe) and never from a variable. Every
// run appends one JSON line to the log file the scenario names: process id,
// arguments, working folder, environment, open descriptors, process group,
// session and the bytes read on standard input.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "FakeCompanion.hpp"

extern char** environ;

namespace orvane::fake {

inline std::string ownPath() {
    char buffer[PATH_MAX];
    const ssize_t count = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : std::string();
}

inline JSONValue loadOwnScenario() {
    std::ifstream file(ownPath() + ".json");
    if (!file) return JSONValue(JSONValue::Object{});
    std::stringstream text;
    text << file.rdbuf();
    try {
        return JSONValue::parse(text.str());
    } catch (...) {
        return JSONValue(JSONValue::Object{});
    }
}

inline std::string readAllInput() {
    std::string input;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
        input.append(buffer, static_cast<std::size_t>(count));
    }
    return input;
}

inline JSONValue openDescriptors() {
    JSONValue::Array out;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return JSONValue(out);
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::atoi(name.c_str()) == own) continue;
        out.emplace_back(std::atoi(name.c_str()));
    }
    ::closedir(folder);
    std::sort(out.begin(), out.end(), [](const JSONValue& a, const JSONValue& b) { return *a.number() < *b.number(); });
    return JSONValue(out);
}

// One line of what this run saw, appended with a single write.
// `extra` adds members of the double's own.
inline void logRun(const JSONValue& scenario, int argc, char** argv, const std::string& input,
                   const JSONValue::Object& extra = {}) {
    const std::string log = textOr(member(&scenario, "log"), "");
    if (log.empty()) return;
    JSONValue::Array arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(std::string(argv[i]));
    JSONValue::Object environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::size_t equals = text.find('=');
        environment[text.substr(0, equals)] = JSONValue(equals == std::string::npos ? "" : text.substr(equals + 1));
    }
    char cwd[PATH_MAX] = {};
    if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
    JSONValue::Object record;
    record["pid"] = JSONValue(static_cast<double>(::getpid()));
    record["arguments"] = JSONValue(arguments);
    record["directory"] = JSONValue(std::string(cwd));
    record["environment"] = JSONValue(environment);
    record["descriptors"] = openDescriptors();
    record["processGroup"] = JSONValue(static_cast<double>(::getpgrp()));
    record["session"] = JSONValue(static_cast<double>(::getsid(0)));
    record["stdin"] = JSONValue(input);
    for (const auto& [key, value] : extra) record[key] = value;
    const std::string line = JSONValue(record).serialized() + "\n";
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::write(fd, line.data(), line.size()) < 0) {
    }
    ::close(fd);
}

// The faults every run mode knows, read from the mode's own object:
// "ignoreTerm", "grandchild" (seconds a child in a session of its own keeps
// standard output open), "sleep" (seconds), "holdWhile" (a file the run waits
// on while it exists, at most two minutes), and at the end "exit".
inline void prepareFaults(const JSONValue* mode) {
    if (flag(member(mode, "ignoreTerm"))) ::signal(SIGTERM, SIG_IGN);
    const double grandchild = numberOr(member(mode, "grandchild"), 0);
    if (grandchild > 0 && ::fork() == 0) {
        ::setsid();
        sleepMs(grandchild * 1000);
        std::_Exit(0);
    }
}

inline void delay(const JSONValue* mode) {
    sleepMs(numberOr(member(mode, "sleep"), 0) * 1000);
    const std::string held = textOr(member(mode, "holdWhile"), "");
    for (int waited = 0; !held.empty() && ::access(held.c_str(), F_OK) == 0 && waited < 120'000; waited += 5)
        sleepMs(5);
}

[[noreturn]] inline void finish(const JSONValue* mode, int fallback) {
    std::_Exit(static_cast<int>(numberOr(member(mode, "exit"), fallback)));
}

}  // namespace orvane::fake
