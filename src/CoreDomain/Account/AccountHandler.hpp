#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Account/AccountEnvironment.hpp"
#include "CoreDomain/Account/AccountMainRequests.hpp"
#include "CoreDomain/Account/AccountService.hpp"
#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

class CallThreads;

// The account area's RPC failures: malformed params, a call before
// "account.open", a source the core does not allow.
class AccountHandlerError : public CoreRPCFailure {
public:
    using CoreRPCFailure::CoreRPCFailure;
    friend bool operator==(const AccountHandlerError& a, const AccountHandlerError& b) {
        return a.message() == b.message() && a.rpcCode() == b.rpcCode();
    }
};

// The domain "account": opens one account service per "account.open" and
// turns the account methods into its calls, each answered with the account
// snapshot; "account.changed" follows every published change at once. Calls
// that wait for a running operation answer from a thread of their own, so
// the reader thread never waits for the network or the shell.
class AccountHandler final : public CoreDomainHandler {
public:
    static constexpr double productionOpenTimeoutSeconds = 240;
    static constexpr double requestTimeoutSeconds = 15;
    static constexpr double signInTimeoutSeconds = 180;
    static constexpr double revokeTimeoutSeconds = 20;
    static constexpr std::size_t callStackBytes = 1'048'576;

    // Throws when the schema resource cannot be loaded.
    AccountHandler(AccountEnvironment environment, CoreOutput& output);
    AccountHandler(AccountEnvironment environment, CoreOutput& output, double openTimeoutSeconds,
                   std::function<std::string()> makeID);
    // Waits for the calls still answering.
    ~AccountHandler() override;

    std::string domain() const override { return "account"; }
    std::vector<CoreMethod> methods() override;
    // Disposes the service, then gives up every request waiting for the shell.
    void shutdown() override;

private:
    using Body = std::function<AccountService::Entry(AccountService&)>;

    CoreMethod serviceMethod(std::string name, Body body);
    // The params as their record, or nothing when they are no object or the schema refuses them.
    template <class Request>
    std::optional<Request> decoded(const JSValue& params, const char* definition) const;
    void open(const JSValue& params, const std::shared_ptr<CoreReply>& reply);
    void respond(const JSValue& params, const std::shared_ptr<CoreReply>& reply);
    void publish(const AccountSnapshot& snapshot);

    const AccountEnvironment environment_;
    CoreOutput& output_;
    const WireSchemaValidator schemas_;
    // Under its own lock, unannotated: the pointer never changes, and the AccountMainRequests it points to locks
    // itself.
    const std::shared_ptr<AccountMainRequests> requests_;
    Mutex lock_;
    std::shared_ptr<AccountService> service_ ORVANE_GUARDED_BY(lock_);
    const double openTimeout_;
    const std::shared_ptr<CallThreads> calls_;
};

}  // namespace orvane
