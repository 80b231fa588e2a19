#pragma once

#include <memory>

#include "CoreDomain/Briefs/BriefCustomAIProvider.hpp"
#include "CoreDomain/Generation/CustomAIProvider.hpp"

namespace orvane {

// The process's custom AI provider as brief jobs see it.
class CustomAIProviderAdapter final : public BriefCustomAIProvider {
public:
    // Throws std::invalid_argument for a null provider.
    explicit CustomAIProviderAdapter(std::shared_ptr<const CustomAIProvider> provider);

    JSValue generate(const JSValue* config, const JSValue* apiKey, const JSValue& prepared,
                     const std::shared_ptr<GenerationCancellation>& cancellation) override;

private:
    std::shared_ptr<const CustomAIProvider> provider_;
};

}  // namespace orvane
