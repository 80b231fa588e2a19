#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/TempFiles.hpp"

namespace orvane::test {

// A scenario file and a log for one run of a companion double; the double
// finds the scenario through its environment variable.
class CompanionFixture {
public:
    explicit CompanionFixture(const char* variable) : variable_(variable) {}
    ~CompanionFixture() { ::unsetenv(variable_); }

    std::string logPath() const { return folder_ / "log.txt"; }

    // `members` is the JSON text of the scenario's members beside "log".
    void scenario(const std::string& members) {
        const std::string path = folder_ / "scenario.json";
        std::ofstream(path) << "{\"log\": \"" << logPath() << "\"" << (members.empty() ? "" : ", ") << members << "}";
        std::remove(logPath().c_str());
        ::setenv(variable_, path.c_str(), 1);
    }

    std::vector<std::string> log() const {
        std::ifstream file(logPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    // The log lines that begin with `prefix`.
    std::vector<std::string> logged(const std::string& prefix) const {
        std::vector<std::string> lines;
        for (const auto& line : log()) {
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        }
        return lines;
    }

    const TempFolder& folder() const { return folder_; }

private:
    const char* variable_;
    TempFolder folder_;
};

}  // namespace orvane::test
