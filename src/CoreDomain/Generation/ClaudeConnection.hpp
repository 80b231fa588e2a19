#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CoreDomain/Ports/ChildProcessLaunching.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Generation/ClaudeAuth.hpp"
#include "CoreDomain/Generation/ClaudeHost.hpp"
#include "CoreDomain/Generation/ClaudeRuntimePreparer.hpp"
#include "CoreDomain/Generation/ExclusiveOperations.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The Claude brief provider: status check, sign-in, brief generation and
// stop over the user's own Claude Code tool. One operation runs at a time;
// a status check arriving during a status check shares its answer, anything
// else is refused as busy. Each operation prepares its own private runtime
// and removes it when it ends, unless a child could not be confirmed gone.
// Any thread may call; each operation runs on and blocks its caller.
class ClaudeConnection {
public:
    static constexpr const char* busyMessage =
        "A Claude operation is already running or the connection is closing. Wait for it to finish, then try again.";

    enum class Kind { check, connect, generate };

    // Time limits of the tool's runs, in seconds.
    struct Timeouts {
        double version = 10;
        double status = 15;
        double login = 180;
        double brief = 180;
    };

    ClaudeConnection(std::string settingsDirectory, const CoreProcessFileSystem& fileSystem,
                     const ChildProcessLaunching& launcher, ClaudeHost host);
    ClaudeConnection(std::string settingsDirectory, const CoreProcessFileSystem& fileSystem,
                     const ChildProcessLaunching& launcher, ClaudeHost host, Timeouts timeouts);
    ClaudeConnection(const ClaudeConnection&) = delete;
    ClaudeConnection& operator=(const ClaudeConnection&) = delete;

    // The status object; fails only when busy or closed.
    JSValue status();
    // The status after a sign-in where one was needed; throws on failure.
    JSValue connect();
    // Cancels a running sign-in and returns once it ended.
    void cancelConnection();
    // The step result of one prepared brief step.
    JSValue generate(const JSValue& prepared, const JSValue* config,
                     const std::shared_ptr<GenerationCancellation>& cancellation);
    // Cancels whatever runs and returns once it ended.
    void stopWork();
    // Closes the connection for good, then stops like stopWork.
    void dispose();

    // The status object of a classified sign-in and the tool's version.
    static JSValue status(ClaudeAuth auth, const std::string& version);

private:
    using Operation = ExclusiveOperations::Operation;
    using Body = ExclusiveOperations::Body;

    // The body with its failures as the callers are shown them.
    static Body mapped(Body body);
    // Runs the body on a prepared runtime and cleans the runtime up.
    JSValue withRuntime(Operation& operation, const std::function<JSValue(ClaudeRuntime&)>& body);
    // Base arguments, "auth" and the command, after verifying the runtime.
    BoundedProcessResult authRun(ClaudeRuntime& runtime, Operation& operation, const char* command,
                                 double timeoutSeconds);
    JSValue check(ClaudeRuntime& runtime, Operation& operation);
    JSValue statusBody(Operation& operation);
    JSValue connectBody(ClaudeRuntime& runtime, Operation& operation);
    JSValue briefBody(ClaudeRuntime& runtime, Operation& operation, const JSValue& prepared, const std::string& input,
                      std::int64_t maxOutputTokens);

    const std::string settingsDirectory_;
    const ClaudeRuntimePreparer preparer_;
    const Timeouts timeouts_;
    ExclusiveOperations operations_{busyMessage};
};

}  // namespace orvane
