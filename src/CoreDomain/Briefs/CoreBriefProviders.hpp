#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Briefs/BriefCustomAIProvider.hpp"
#include "CoreDomain/Briefs/BriefOnDeviceProvider.hpp"
#include "CoreDomain/Briefs/BriefProviderPort.hpp"
#include "CoreDomain/Generation/ClaudeConnection.hpp"
#include "CoreDomain/Generation/CodexConnection.hpp"

namespace orvane {

// The brief targets served by this process's providers, chosen by exact
// target id. Program errors (CoreRPCFailure) pass unchanged; any other error
// becomes the target's fixed message. Keeps no state; any thread may call.
class CoreBriefProviders final : public BriefProviderPort {
public:
    static constexpr const char* unsupportedTarget = "Choose a supported generation target.";
    static constexpr const char* onDeviceUnavailable =
        "The Apple on-device model is unavailable. Try again later or choose another provider.";

    // The process-wide providers; none may be null.
    struct Providers {
        std::shared_ptr<BriefOnDeviceProvider> apple;
        std::shared_ptr<CodexConnection> codex;
        std::shared_ptr<ClaudeConnection> claude;
        std::shared_ptr<BriefCustomAIProvider> customAI;
    };

    explicit CoreBriefProviders(Providers providers);

    JSValue status(const std::string& targetId, const std::shared_ptr<GenerationCancellation>& cancellation) override;
    JSValue generate(const std::string& targetId, const JSValue& prepared, const JSValue* config,
                     const std::optional<std::string>& apiKey,
                     const std::shared_ptr<GenerationCancellation>& cancellation) override;
    void stopWork(const std::string& targetId) noexcept override;

private:
    Providers providers_;
};

}  // namespace orvane
