#pragma once

#include <memory>
#include <set>
#include <string>

#include "CoreDomain/Briefs/BriefMainRequests.hpp"
#include "CoreDomain/Briefs/BriefProviderPort.hpp"

namespace orvane {

// The brief targets of one library that the desktop shell answers itself;
// every other target goes to the in-process router unchanged. The API key
// of a generation never goes to the shell.
class DelegatedBriefProviders final : public BriefProviderPort {
public:
    static constexpr const char* noAnswerMessage = "The test provider did not answer.";
    static constexpr double statusSeconds = 300;
    static constexpr double generateSeconds = 900;
    static constexpr double stopSeconds = 300;

    DelegatedBriefProviders(std::string root, std::set<std::string> delegated,
                            std::shared_ptr<BriefMainRequests> requests, std::shared_ptr<BriefProviderPort> core);

    JSValue status(const std::string& targetId, const std::shared_ptr<GenerationCancellation>& cancellation) override;
    JSValue generate(const std::string& targetId, const JSValue& prepared, const JSValue* config,
                     const std::optional<std::string>& apiKey,
                     const std::shared_ptr<GenerationCancellation>& cancellation) override;
    void stopWork(const std::string& targetId) noexcept override;

private:
    std::string root_;
    std::set<std::string> delegated_;
    std::shared_ptr<BriefMainRequests> requests_;
    std::shared_ptr<BriefProviderPort> core_;
};

}  // namespace orvane
