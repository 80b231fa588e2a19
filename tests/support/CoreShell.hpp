#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Server/CoreServer.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "support/LineReader.hpp"

namespace orvane::testing {

// Plays the desktop shell: writes request frames to a core's input and reads
// its reply frames and log lines, each with a deadline. The core is either a
// CoreServer on a thread of this process or the executable as a child
// process; both are connected through real pipes.
class CoreShell {
public:
    static constexpr std::chrono::milliseconds defaultTimeout{30'000};

    struct Options {
        std::string build = "0.0.0";
        CoreHelloIdentity identity = CoreHelloIdentity::development;
        std::chrono::milliseconds deferredLimit{90'000};
    };

    // Builds a server over `handlers` (construction errors propagate) and
    // runs it on its own thread. The process-wide log goes to this shell
    // until the run ends, so run one in-process shell at a time.
    static std::unique_ptr<CoreShell> inProcess(std::vector<std::shared_ptr<CoreDomainHandler>> handlers,
                                                Options options);
    static std::unique_ptr<CoreShell> inProcess(std::vector<std::shared_ptr<CoreDomainHandler>> handlers = {});
    // The same, with handlers built over the server's writer, for handlers
    // that need the output when they are made.
    using Build = std::function<std::vector<std::shared_ptr<CoreDomainHandler>>(CoreOutput& output)>;
    static std::unique_ptr<CoreShell> inProcessWith(const Build& build, Options options);
    // Starts `executable` with `arguments`, its standard streams on pipes.
    static std::unique_ptr<CoreShell> process(const std::string& executable, const std::vector<std::string>& arguments);
    // The same with these variables set in the child's environment (the
    // rest inherited), for cores that must find tool doubles on their PATH.
    static std::unique_ptr<CoreShell> process(const std::string& executable, const std::vector<std::string>& arguments,
                                              const std::map<std::string, std::string>& variables);

    // Closes the input, waits for the core to end and releases the pipes.
    ~CoreShell();
    CoreShell(const CoreShell&) = delete;
    CoreShell& operator=(const CoreShell&) = delete;

    // Raw bytes to the core's input.
    void write(std::string_view bytes);
    // One frame and its newline.
    void send(std::string_view frame);
    // A request {"jsonrpc":"2.0","id":id,"method":method[,"params":params]};
    // without an id it is a notification.
    void request(const JSONValue& id, std::string_view method, const std::optional<JSONValue>& params = std::nullopt);
    void request(std::nullopt_t noID, std::string_view method, const std::optional<JSONValue>& params = std::nullopt);
    // Ends the core's input.
    void closeInput();

    // The next output line as written; nothing at the deadline or the end.
    std::optional<std::string> frameText(std::chrono::milliseconds timeout = defaultTimeout);
    // The next output frame parsed; throws at the deadline or the end.
    JSONValue frame(std::chrono::milliseconds timeout = defaultTimeout);
    // Sends a request and returns the next frame (the caller knows no other
    // frame comes first).
    JSONValue call(const JSONValue& id, std::string_view method, const std::optional<JSONValue>& params = std::nullopt);

    // The next log line parsed; nothing at the deadline or the end.
    std::optional<JSONValue> logLine(std::chrono::milliseconds timeout = defaultTimeout);
    // Skips log lines until one with this event; nothing if none comes.
    std::optional<JSONValue> waitForLog(std::string_view event, std::chrono::milliseconds timeout = defaultTimeout);
    // Every log line read so far, in order (by logLine and waitForLog).
    const std::vector<JSONValue>& logs() const noexcept { return logs_; }

    // Waits for the core to end. In process: 0 when the run returned, 74 when
    // it failed (see failure()). Child: its exit status, or 128 + signal.
    // -1 at the deadline. After this the output and log streams end.
    int wait(std::chrono::milliseconds timeout = defaultTimeout);
    // What the in-process run threw, if it did.
    std::exception_ptr failure() const noexcept { return failure_; }

    // True once the output stream ended with no frame left unread.
    bool outputFinished() { return output_->finished(); }

    pid_t pid() const noexcept { return child_; }
    // The in-process server's writer (null for a child process), for
    // handlers that send notifications of their own.
    CoreOutput* output() noexcept { return writer_.get(); }

private:
    CoreShell() = default;
    void endInProcess();

    int input_ = -1;
    std::unique_ptr<LineReader> output_;
    std::unique_ptr<LineReader> log_;
    std::vector<JSONValue> logs_;

    // In process.
    std::unique_ptr<CoreOutput> writer_;
    std::unique_ptr<CoreServer> server_;
    std::thread runner_;
    int outputWrite_ = -1;
    int logWrite_ = -1;
    int previousLog_ = -1;
    std::exception_ptr failure_;
    std::atomic<bool> runEnded_{false};
    bool joined_ = false;

    // Child process.
    pid_t child_ = -1;
    int status_ = -1;
};

// Compact text of a wire value, for messages and byte comparisons.
std::string text(const JSONValue& value);

}  // namespace orvane::testing
