#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Generation/AppleBriefProvider.hpp"
#include "CoreDomain/Generation/ClaudeConnection.hpp"
#include "CoreDomain/Generation/CodexConnection.hpp"
#include "CoreDomain/Generation/CustomAIProvider.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreDomain/Generation/GenerationEnvironment.hpp"
#include "CoreDomain/Shared/RememberedKeys.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// The "generation" methods: the four brief providers of the process, each
// call's work on a new "orvane.generation.<method>" thread. Cancellable calls
// take a request id that "generation.cancel" can stop, also when the cancel
// comes first. Brief jobs reach the same providers through the public fields.
class GenerationProvidersHandler final : public CoreDomainHandler {
public:
    static constexpr std::size_t callStackBytes = 4'194'304;
    static constexpr std::size_t maximumEarlyCancels = 64;
    static constexpr double modelListSeconds = 10;
    static constexpr double generationSeconds = 600;

    // Throws what the wire schema validator's construction throws.
    GenerationProvidersHandler(GenerationEnvironment environment, CoreOutput& output);
    ~GenerationProvidersHandler() override;

    std::string domain() const override { return "generation"; }
    std::vector<CoreMethod> methods() override;
    // Cancels the running calls, then closes the Codex and the Claude connection for good.
    void shutdown() override;

private:
    // Keeps the file system and the launcher the connections hold by reference.
    const GenerationEnvironment environment_;

public:
    // Under its own lock, unannotated: the pointer never changes, and the CodexConnection it points to locks itself.
    const std::shared_ptr<CodexConnection> codex;
    // Under its own lock, unannotated: the pointer never changes, and the CustomAIProvider it points to locks itself.
    const std::shared_ptr<CustomAIProvider> customAI;
    // Under its own lock, unannotated: the pointer never changes, and the AppleBriefProvider it points to locks itself.
    const std::shared_ptr<AppleBriefProvider> apple;
    // Under its own lock, unannotated: the pointer never changes, and the ClaudeConnection it points to locks itself.
    const std::shared_ptr<ClaudeConnection> claude;

private:
    using Work = std::function<JSValue(const JSValue& params)>;
    // The accepted params, also as the wire value the check made (null
    // without a definition).
    using CheckedWork = std::function<JSValue(const JSONValue& wire, const JSValue& params)>;
    using CancellableWork =
        std::function<JSValue(const JSValue& params, const std::shared_ptr<GenerationCancellation>&)>;

    CoreMethod plain(const std::string& name, const std::string& definition, Work work);
    // The params decoded as the definition's record.
    template <class Request>
    CoreMethod plain(const std::string& name, const std::string& definition,
                     std::function<JSValue(const Request& request)> work);
    CoreMethod checkedPlain(const std::string& name, const std::string& definition, CheckedWork work);
    CoreMethod cancellable(const std::string& name, const std::string& definition, CancellableWork work);
    CoreMethod cancel();
    // With `wire`, accepted params of a definition leave there the wire value
    // the check made.
    bool passes(const JSValue& params, const std::string& definition, JSONValue* wire = nullptr) const;
    CallThreads& threads(const std::string& method);
    // Registers a call's token; throws GenerationProviderError.
    std::shared_ptr<GenerationCancellation> begin(const std::string& requestId) ORVANE_EXCLUDES(lock_);
    void end(const std::string& requestId) ORVANE_EXCLUDES(lock_);

    const WireSchemaValidator schemas_;
    // Under no lock, unannotated: filled by the constructor; only looked up after.
    std::map<std::string, std::unique_ptr<CallThreads>> threads_;
    Mutex lock_;
    std::map<std::string, std::shared_ptr<GenerationCancellation>> running_ ORVANE_GUARDED_BY(lock_);
    // Request ids cancelled before their call; a call refuses a longer id, and
    // a cancel of one keeps nothing.
    RememberedKeys early_ ORVANE_GUARDED_BY(lock_){maximumEarlyCancels};
    bool closed_ ORVANE_GUARDED_BY(lock_) = false;
};

}  // namespace orvane
