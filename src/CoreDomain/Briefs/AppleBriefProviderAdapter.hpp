#pragma once

#include <memory>

#include "CoreDomain/Briefs/BriefOnDeviceProvider.hpp"
#include "CoreDomain/Generation/AppleBriefProvider.hpp"

namespace orvane {

// The process's on-device brief provider as brief jobs see it: the same
// calls, with its cancellation reported as the brief jobs' own.
class AppleBriefProviderAdapter final : public BriefOnDeviceProvider {
public:
    // Throws std::invalid_argument for a null provider.
    explicit AppleBriefProviderAdapter(std::shared_ptr<const AppleBriefProvider> provider);

    JSValue status(const std::shared_ptr<GenerationCancellation>& cancellation) override;
    JSValue generate(const JSValue& prepared, const JSValue* config,
                     const std::shared_ptr<GenerationCancellation>& cancellation) override;

private:
    std::shared_ptr<const AppleBriefProvider> provider_;
};

}  // namespace orvane
