#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Shared/RememberedKeys.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

struct WorkHandlerError : CoreRPCFailure {
    using CoreRPCFailure::CoreRPCFailure;
};

// The handler of domain "work": the shell holds audio-work leases under ids
// of its own, takes recording intents, runs the recording preparation and
// hears every state change as "work.changed".
class WorkHandler : public CoreDomainHandler {
public:
    static constexpr std::size_t withdrawnLimit = 256;
    // Leases the shell may hold at once; one more is refused, none is dropped.
    static constexpr std::size_t maximumLeases = 256;
    static constexpr const char* tooManyLeases = "Too many audio work locks are held. Release one and try again.";

    // Registers the state observer that sends "work.changed" through
    // `output`, which must outlive the handler or its shutdown().
    // Throws when the schema resource cannot be loaded.
    WorkHandler(std::shared_ptr<AudioWork> work, CoreOutput& output,
                WireSchemaValidator schemas = WireSchemaValidator());
    ~WorkHandler() override;

    std::string domain() const override { return "work"; }
    std::vector<CoreMethod> methods() override;
    // Stops the notifications and frees every lease held for the shell.
    void shutdown() override;

private:
    CoreMethodResult state();
    CoreMethodResult hold(const std::string& lease, std::optional<AudioWork::Kind> kind);
    CoreMethodResult release(const JSONValue& params);
    void prepareForRecording(std::shared_ptr<CoreReply> reply);

    // Under no lock, unannotated: set by the constructor and only read after.
    std::shared_ptr<AudioWork> work_;
    const WireSchemaValidator schemas_;
    Mutex lock_;
    std::map<std::string, AudioWork::Lease> leases_ ORVANE_GUARDED_BY(lock_);
    // Ids released before they were acquired, oldest first. Lease ids
    // longer than RememberedKeys allows are refused by acquires, and a
    // release of one keeps nothing.
    RememberedKeys withdrawn_ ORVANE_GUARDED_BY(lock_){withdrawnLimit};
    // Under no lock, unannotated: set while it is made, before another thread can reach it, and only read after.
    std::optional<AudioWork::StopAction> stopObserving_;
};

}  // namespace orvane
