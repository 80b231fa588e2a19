/*
 * Seals session text to bytes and opens it again under one shared purpose, turning sealer errors
 * into either none or a storage error, so that callers can tell an unusable key from an unreadable
 * blob.
 */
#include "CoreDomain/Account/SealedAccountEncryption.hpp"

#include <openssl/crypto.h>

#include "CoreDomain/Account/AccountStorageError.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

std::optional<std::vector<std::uint8_t>> SealedAccountEncryption::encrypt(const std::string& text) {
    try {
        return sealer_.seal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                            CoreSecretPurpose::accountSession);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::string> SealedAccountEncryption::decrypt(const std::vector<std::uint8_t>& blob) {
    std::vector<std::uint8_t> plaintext;
    try {
        plaintext = sealer_.unseal(blob, CoreSecretPurpose::accountSession);
    } catch (const CoreSealError& error) {
        if (error.code() == CoreSealError::unreadable) throw AccountStorageError(AccountErrorCode::sessionExpired);
        return std::nullopt;
    }
    std::string text(plaintext.begin(), plaintext.end());
    // The buffer is wiped because freeing memory does not clear it. This must come after the copy
    // into text, and before the check below, which can throw.
    if (!plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
    if (!isValidUTF8(text)) {
        // The copy would otherwise be freed with its content intact when the exception unwinds.
        OPENSSL_cleanse(text.data(), text.size());
        throw AccountStorageError(AccountErrorCode::storageFailed);
    }
    return text;
}

}  // namespace orvane
