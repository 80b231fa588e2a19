/*
 * Forwards brief status and generation calls to the shared on-device provider and translates its
 * cancellation exception into the one declared by BriefOnDeviceProvider.
 */
#include "CoreDomain/Briefs/AppleBriefProviderAdapter.hpp"

#include <stdexcept>
#include <utility>

namespace orvane {

AppleBriefProviderAdapter::AppleBriefProviderAdapter(std::shared_ptr<const AppleBriefProvider> provider)
    : provider_(std::move(provider)) {
    if (!provider_) throw std::invalid_argument("the on-device brief provider is required");
}

JSValue AppleBriefProviderAdapter::status(const std::shared_ptr<GenerationCancellation>& cancellation) {
    try {
        return provider_->status(cancellation);
    } catch (const AppleBriefProvider::Cancelled&) {
        // Only the cancellation type is translated; every other exception passes through
        // unchanged.
        throw BriefOnDeviceProvider::Cancelled();
    }
}

JSValue AppleBriefProviderAdapter::generate(const JSValue& prepared, const JSValue* config,
                                            const std::shared_ptr<GenerationCancellation>& cancellation) {
    // The provider's generation needs a token; a caller without one cannot cancel.
    const auto token = cancellation ? cancellation : std::make_shared<GenerationCancellation>();
    // The result is returned inside the try block so that a cancellation thrown during generation
    // reaches the handler below.
    try {
        return provider_->generate(prepared, config, token);
    } catch (const AppleBriefProvider::Cancelled&) {
        throw BriefOnDeviceProvider::Cancelled();
    }
}

}  // namespace orvane
