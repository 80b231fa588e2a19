#pragma once

#include <string>
#include <vector>

namespace orvane {

// The process entry: profile preparation, or the JSON-RPC server on standard
// input until the input ends.
class CoreEntry {
public:
    CoreEntry() = delete;

    static constexpr int exitSuccess = 0;
    static constexpr int exitInvalidArguments = 64;
    static constexpr int exitIOFailure = 74;
    static constexpr int deferredLimitSeconds = 90;

    // Runs the process from the arguments after the program name and returns
    // its exit code. Everything built stays alive: the caller ends the
    // process with _exit, so nothing is torn down under threads that may
    // still be running.
    static int run(const std::vector<std::string>& arguments);

    // The folder holding the running executable.
    static std::string executableDirectory();
};

}  // namespace orvane
