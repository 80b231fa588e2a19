#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace orvane {

// Seals and opens the custom AI key; both throw the sealer's own errors
// (CoreSealError).
class CustomAIKeySealing {
public:
    virtual ~CustomAIKeySealing() = default;
    virtual std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext) const = 0;
    virtual std::vector<std::uint8_t> unseal(std::span<const std::uint8_t> sealed) const = 0;
};

}  // namespace orvane
