#pragma once

#include "CoreDomain/Briefs/CustomAIKeySealing.hpp"
#include "CoreDomain/Secrets/CoreSealer.hpp"

namespace orvane {

// The process's sealer, bound to the custom AI key purpose so that its blobs
// open for nothing else.
class CoreCustomAIKeySealer final : public CustomAIKeySealing {
public:
    explicit CoreCustomAIKeySealer(CoreSealer sealer) : sealer_(std::move(sealer)) {}

    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext) const override {
        return sealer_.seal(plaintext, CoreSecretPurpose::customAIKey);
    }
    std::vector<std::uint8_t> unseal(std::span<const std::uint8_t> sealed) const override {
        return sealer_.unseal(sealed, CoreSecretPurpose::customAIKey);
    }

private:
    CoreSealer sealer_;
};

}  // namespace orvane
