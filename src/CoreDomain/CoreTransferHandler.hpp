#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/CoreDomainHandler.hpp"
#include "CoreDomain/CoreRPCFailure.hpp"
#include "CoreDomain/CoreTransfers.hpp"

namespace orvane {

// Every failure of a transfer method; the peer starts the transfer again.
struct CoreTransferFailure : CoreRPCFailure {
    CoreTransferFailure() : CoreRPCFailure("The transfer is unavailable. Send the request again.", -32602) {}
};

// The built-in handler of domain "core" serving the chunk methods
// "core.transfer.append" and "core.transfer.read" over the server's store.
class CoreTransferHandler : public CoreDomainHandler {
public:
    explicit CoreTransferHandler(std::shared_ptr<CoreTransfers> transfers);

    std::string domain() const override { return "core"; }
    std::vector<CoreMethod> methods() override;

private:
    CoreMethodResult append(const JSONValue& params);
    CoreMethodResult read(const JSONValue& params);

    std::shared_ptr<CoreTransfers> transfers_;
};

}  // namespace orvane
