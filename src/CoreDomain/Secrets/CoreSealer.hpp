#pragma once

#include "CoreDomain/Secrets/CoreSealError.hpp"
#include "CoreDomain/Secrets/CoreStorageKeySource.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace orvane {

// What a secret is for; its text is bound into the blob as associated data,
// so a blob sealed for one purpose never opens for another.
enum class CoreSecretPurpose { accountSession, customAIKey };

// "account-session" or "custom-ai-key".
std::string_view coreSecretPurposeText(CoreSecretPurpose purpose) noexcept;

// Seals small secrets with AES-256-GCM under the storage key of its source.
// The blob is "ORVN", version 1, a 12-byte random nonce, the ciphertext and
// the 16-byte tag. Stateless besides its source: copies share the source and
// any thread may use it at once.
class CoreSealer {
public:
    static constexpr std::size_t maximumPlaintextBytes = 65'536;
    static constexpr std::size_t nonceBytes = 12;
    static constexpr std::size_t tagBytes = 16;
    static constexpr std::size_t headerBytes = 5;
    static constexpr std::size_t minimumBlobBytes = headerBytes + nonceBytes + tagBytes;
    static constexpr std::size_t maximumBlobBytes = minimumBlobBytes + maximumPlaintextBytes;

    explicit CoreSealer(std::shared_ptr<CoreStorageKeySource> source);

    // Creates the key when there is none. Throws `CoreSealError` `unavailable`
    // for a plaintext over 65,536 bytes, no key or a failed seal; a failure of
    // the source is passed on as it came.
    std::vector<std::uint8_t> seal(std::span<const std::uint8_t> plaintext, CoreSecretPurpose purpose) const;

    // Never creates a key. Throws `CoreSealError` `unreadable` for anything
    // that is not a blob of this key and purpose, and when there is no key; a
    // failure of the source is passed on as it came.
    std::vector<std::uint8_t> unseal(std::span<const std::uint8_t> blob, CoreSecretPurpose purpose) const;

    const std::shared_ptr<CoreStorageKeySource>& source() const noexcept { return source_; }

private:
    std::shared_ptr<CoreStorageKeySource> source_;
};

}  // namespace orvane
