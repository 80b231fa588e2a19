#pragma once

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Secrets/CoreSealer.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class CallThreads;

// The failure record of the secrets methods: only malformed params fail.
class SecretsHandlerError : public CoreRPCFailure {
public:
    using CoreRPCFailure::CoreRPCFailure;
};

// The domain "secrets": lets the shell seal a secret the user typed into text
// it may store anywhere, and unseal it again, always for the custom AI key.
// Every sealing problem is an answer ("unavailable", "unreadable"), never a
// failure, and no secret ever reaches a log line or a message.
class SecretsHandler final : public CoreDomainHandler {
public:
    static constexpr std::size_t callStackBytes = 524'288;
    static constexpr std::chrono::seconds closeWait{5};

    // Throws when the schema resource cannot be loaded.
    explicit SecretsHandler(CoreSealer sealer);
    SecretsHandler(CoreSealer sealer, WireSchemaValidator schemas);

    std::string domain() const override { return "secrets"; }
    // "secrets.seal" and "secrets.unseal", both ordered; each call that
    // passes the schema runs on a new "orvane.secrets.call" thread.
    std::vector<CoreMethod> methods() override;
    // Waits at most closeWait for the calls still running: a call holds only
    // copies of the sealer and its params and the reply it shares, so a slow
    // key source's call may answer after the handler is gone. Shutdown does
    // not wait: the server bounds open calls itself.
    ~SecretsHandler() override;

private:
    CoreSealer sealer_;
    WireSchemaValidator schemas_;
    std::shared_ptr<CallThreads> calls_;
};

}  // namespace orvane
