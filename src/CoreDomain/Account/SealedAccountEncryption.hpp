#pragma once

#include "CoreDomain/Account/AccountStore.hpp"
#include "CoreDomain/Secrets/CoreSealer.hpp"

namespace orvane {

// The session sealed by the process's sealer for "account-session".
class SealedAccountEncryption final : public AccountEncryption {
public:
    explicit SealedAccountEncryption(CoreSealer sealer) : sealer_(std::move(sealer)) {}

    // Never throws: any failure of the sealer is none.
    std::optional<std::vector<std::uint8_t>> encrypt(const std::string& text) override;
    // A blob that does not open is AccountStorageError sessionExpired; a key
    // that cannot be used is none; opened bytes that are not UTF-8 are storageFailed.
    std::optional<std::string> decrypt(const std::vector<std::uint8_t>& blob) override;

private:
    CoreSealer sealer_;
};

}  // namespace orvane
