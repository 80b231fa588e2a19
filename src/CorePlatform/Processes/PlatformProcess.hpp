#pragma once

#include <string>

#include <sys/types.h>

namespace orvane {

// Small helpers over process ids of the core and of its children.
struct PlatformProcess {
    static std::string executableName(const std::string& name) { return name; }
    static pid_t currentID();
    // True unless the id names no process (signal 0 fails with ESRCH).
    static bool isRunning(pid_t pid);
    // SIGKILL.
    static void end(pid_t pid);
    // SIGTERM.
    static void requestStop(pid_t pid);
    // A reader that went away becomes a write error instead of ending the core.
    static void ignoreBrokenPipes();
};

}  // namespace orvane
