#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

// One command-line tool to start.
struct ChildProcessRequest {
    // Absolute path; started directly, no shell and no search path.
    std::string executable;
    // Not including the program itself.
    std::vector<std::string> arguments;
    // Working folder of the tool.
    std::string directory;
    // The tool's whole environment; nothing of the core's is inherited.
    std::map<std::string, std::string> environment;

    friend bool operator==(const ChildProcessRequest&, const ChildProcessRequest&) = default;
};

// What a launched tool reports. `closed` comes exactly once and last.
struct ChildProcessEvent {
    enum class Kind { stdout, stderr, closed, inputFailed };

    Kind kind = Kind::closed;
    // Output bytes of `stdout` and `stderr`.
    std::vector<std::uint8_t> bytes;
    // Of `closed`: the exit status when the tool exited, the signal number
    // when a signal ended it.
    std::optional<std::int32_t> status;
    std::optional<std::int32_t> signal;

    static ChildProcessEvent standardOutput(std::vector<std::uint8_t> bytes);
    static ChildProcessEvent standardError(std::vector<std::uint8_t> bytes);
    static ChildProcessEvent closedWith(std::optional<std::int32_t> status, std::optional<std::int32_t> signal);
    static ChildProcessEvent inputFailedEvent();

    friend bool operator==(const ChildProcessEvent&, const ChildProcessEvent&) = default;
};

// A launched tool.
class ChildProcess {
public:
    virtual ~ChildProcess();

    // Queues bytes for the tool's standard input; never blocks on the pipe.
    // Empty bytes give true; false once the input is closing or closed.
    virtual bool write(std::vector<std::uint8_t> bytes) = 0;
    // The input is closed once the queued bytes are written; repeating does nothing.
    virtual void closeInput() = 0;
    virtual void signal(std::int32_t number) = 0;
};

class ChildProcessLaunching {
public:
    using Events = std::function<void(ChildProcessEvent)>;

    virtual ~ChildProcessLaunching();

    // Starts the tool; `events` is called from the launcher's threads, from
    // several at once. Throws when the tool cannot be started; then no
    // event is ever sent.
    virtual std::shared_ptr<ChildProcess> launch(const ChildProcessRequest& request, Events events) const = 0;
};

}  // namespace orvane
