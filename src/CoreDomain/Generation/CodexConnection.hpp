#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CoreDomain/Ports/ChildProcessLaunching.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Generation/CodexAppServerTransport.hpp"
#include "CoreDomain/Generation/CodexHost.hpp"
#include "CoreDomain/Generation/CodexInventory.hpp"
#include "CoreDomain/Generation/CodexProfileStore.hpp"
#include "CoreDomain/Generation/CodexRuntimePreparer.hpp"
#include "CoreDomain/Generation/CodexTransportError.hpp"
#include "CoreDomain/Generation/ExclusiveOperations.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The one connection to the user's Codex CLI: status, model list, browser
// sign-in, brief turns and stop. Codex only ever runs in the core's private
// profile with every MCP server and skill it would load switched off. One
// operation runs at a time; a status check arriving during a status check
// shares its answer, anything else is refused as busy. Any thread may call;
// each operation runs on and blocks its caller.
class CodexConnection {
public:
    static constexpr const char* busyMessage =
        "A Codex operation is already running or the connection is closing. Wait for it to finish, then try again.";

    enum class Kind { check, models, connect, generate };
    using OpenAuthorizationUrl = std::function<void(const std::string& url, std::int64_t attempt)>;

    // Time limits of the app-server runs, in seconds.
    struct Timeouts {
        double probe = 30;
        double signIn = 180;
        double turn = 180;
    };

    static const std::set<CodexTransportError::Code>& unavailableCodes();

    CodexConnection(std::string settingsDirectory, const CoreProcessFileSystem& fileSystem,
                    const ChildProcessLaunching& launcher, CodexHost host, OpenAuthorizationUrl openAuthorizationUrl);
    CodexConnection(std::string settingsDirectory, const CoreProcessFileSystem& fileSystem,
                    const ChildProcessLaunching& launcher, CodexHost host, OpenAuthorizationUrl openAuthorizationUrl,
                    Timeouts timeouts);
    CodexConnection(const CodexConnection&) = delete;
    CodexConnection& operator=(const CodexConnection&) = delete;

    // The status object; fails only when busy or closed.
    JSValue status();
    // [{"model","isDefault"}] of the signed-in account.
    JSValue listModels();
    // The status after the browser sign-in; throws on failure.
    JSValue connect();
    // Cancels a running sign-in and returns once it ended.
    void cancelConnection();
    // The shell could not open the sign-in page of that attempt.
    void authorizationFailed(std::int64_t attempt);
    // The provider result of one prepared brief step, with "providerMetadata".
    JSValue generate(const JSValue& prepared, const std::shared_ptr<GenerationCancellation>& cancellation);
    // Cancels whatever runs and returns once it ended.
    void stopWork();
    // Closes the connection for good, then stops like stopWork.
    void dispose();

    // Operations started so far.
    std::int64_t attempts();

    static JSValue ready(const std::string& version, const std::string& model);
    static JSValue notConnected(const std::optional<std::string>& version);

private:
    using Operation = ExclusiveOperations::Operation;
    using RuntimeBody =
        std::function<JSValue(CodexRuntime&, const CodexInventory&, const std::vector<std::string>& arguments)>;

    JSValue withRuntime(const CodexProfile& profile, Operation& operation, const RuntimeBody& body);
    // One app-server run of the protocol the factory makes.
    template <typename Protocol, typename Factory>
    std::shared_ptr<Protocol> run(const CodexRuntime& runtime, const std::vector<std::string>& arguments,
                                  Operation& operation, double timeoutSeconds, Factory&& factory);
    // Runs the session check and gives the status it proves.
    JSValue sessionStatus(CodexRuntime& runtime, const CodexInventory& inventory,
                          const std::vector<std::string>& arguments, Operation& operation);
    std::optional<CodexProfile> inspectedProfile() const;
    JSValue statusBody(Operation& operation);
    JSValue connectBody(Operation& operation);

    const CodexProfileStore profiles_;
    const CodexRuntimePreparer preparer_;
    CodexAppServerTransport transport_;
    const OpenAuthorizationUrl openAuthorizationUrl_;
    const Timeouts timeouts_;
    ExclusiveOperations operations_{busyMessage};
    // The latest sign-in attempt whose page the shell could not open.
    std::atomic<std::int64_t> browserFailedAttempt_ = 0;
};

}  // namespace orvane
