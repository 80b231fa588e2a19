#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// One bounded run of a short-lived program: bounded in time, in output and in
// the time it is given to quit.
struct ProcessRun {
    // Absolute path; started directly, no shell and no search path.
    std::string executable;
    // Not including the program itself.
    std::vector<std::string> arguments;
    // The child's complete environment; nothing of the core's is inherited.
    std::map<std::string, std::string> environment;
    // Nothing keeps the core's own working folder.
    std::optional<std::string> directory;
    // Written to standard input, which is then closed; nothing gives the null device.
    std::optional<std::vector<std::uint8_t>> input;
    // Cap on standard output and standard error together; below 1 both are
    // discarded unread.
    std::int64_t maximumOutputBytes = 0;
    // Wall-clock limit from launch, in whole milliseconds.
    double timeoutSeconds = 0;
    // Between the polite end (SIGTERM) and the kill; 0 or less kills at once.
    double terminateGraceSeconds = 0;

    friend bool operator==(const ProcessRun&, const ProcessRun&) = default;
};

struct ProcessOutcome {
    // The exit status when the child exited by itself; nothing after a signal
    // or when it never started.
    std::optional<std::int32_t> status;
    // Standard output in order; empty after an overflow or when discarded.
    std::vector<std::uint8_t> stdout;
    bool timedOut = false;
    bool overflow = false;
    bool launchFailed = false;
    bool stopped = false;
    bool inputFailed = false;

    bool succeeded() const noexcept;

    friend bool operator==(const ProcessOutcome&, const ProcessOutcome&) = default;
};

class RunningProcess {
public:
    virtual ~RunningProcess();

    // Asks the run to end now and returns at once; does nothing once the
    // outcome is known or the child has exited.
    virtual void stop() = 0;
    // Blocks until the outcome is known. Any number of threads may wait, any
    // number of times; all get the same outcome.
    virtual ProcessOutcome wait() = 0;
};

class ProcessRunning {
public:
    virtual ~ProcessRunning();

    // Never fails: a program that cannot be started gives a process whose
    // outcome is already known (`launchFailed`).
    virtual std::shared_ptr<RunningProcess> start(const ProcessRun& run) const = 0;
};

}  // namespace orvane
