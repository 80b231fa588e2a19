#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Server/CoreTransfers.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// Every failure of a transfer method; the peer starts the transfer again.
struct CoreTransferFailure : CoreRPCFailure {
    CoreTransferFailure() : CoreRPCFailure("The transfer is unavailable. Send the request again.", -32602) {}
};

// The built-in handler of domain "core" serving the chunk methods
// "core.transfer.append" and "core.transfer.read" over the server's store.
class CoreTransferHandler : public CoreDomainHandler {
public:
    CoreTransferHandler(std::shared_ptr<CoreTransfers> transfers, WireSchemaValidator schemas);

    std::string domain() const override { return "core"; }
    std::vector<CoreMethod> methods() override;

private:
    CoreMethodResult append(const JSONValue& params);
    CoreMethodResult read(const JSONValue& params);

    std::shared_ptr<CoreTransfers> transfers_;
    WireSchemaValidator schemas_;
};

}  // namespace orvane
