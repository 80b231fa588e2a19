/*
 * Lets brief jobs call the shared custom AI provider through their own interface, forwarding each
 * request with its arguments reordered and a token that is never null.
 */
#include "CoreDomain/Briefs/CustomAIProviderAdapter.hpp"

#include <stdexcept>
#include <utility>

namespace orvane {

CustomAIProviderAdapter::CustomAIProviderAdapter(std::shared_ptr<const CustomAIProvider> provider)
    : provider_(std::move(provider)) {
    // Checked once here, so generate can use the pointer without a test.
    if (!provider_) throw std::invalid_argument("the custom AI provider is required");
}

JSValue CustomAIProviderAdapter::generate(const JSValue* config, const JSValue* apiKey, const JSValue& prepared,
                                          const std::shared_ptr<GenerationCancellation>& cancellation) {
    // The provider's generation needs a token; a caller without one cannot cancel.
    const auto token = cancellation ? cancellation : std::make_shared<GenerationCancellation>();
    return provider_->generate(config, apiKey, prepared, token);
}

}  // namespace orvane
