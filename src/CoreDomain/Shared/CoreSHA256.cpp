/*
 * Wraps one OpenSSL digest context that lives from constructor to destructor. Bytes go in through
 * update in as many pieces as the caller likes, then hexDigest closes the digest and prints it.
 * The static helpers run that sequence on a hasher of their own, and a failing OpenSSL step is
 * thrown as std::runtime_error.
 */
#include "CoreDomain/Shared/CoreSHA256.hpp"

#include <openssl/evp.h>

#include "CoreJS/JSValue.hpp"

#include <stdexcept>

namespace orvane {

CoreSHA256::CoreSHA256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr) != 1) {
        // The destructor does not run when a constructor throws, so the context is freed here;
        // EVP_MD_CTX_free accepts null.
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_));
        throw std::runtime_error("SHA-256 is unavailable");
    }
}

CoreSHA256::~CoreSHA256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void CoreSHA256::update(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

void CoreSHA256::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string CoreSHA256::hexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length) != 1) {
        throw std::runtime_error("SHA-256 final failed");
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so byte 0xA7 prints as "a7".
        out.push_back(kDigits[digest[i] >> 4]);
        out.push_back(kDigits[digest[i] & 0x0F]);
    }
    return out;
}

std::string CoreSHA256::hex(std::span<const std::uint8_t> bytes) {
    CoreSHA256 hasher;
    hasher.update(bytes);
    return hasher.hexDigest();
}

std::string CoreSHA256::hex(std::string_view bytes) {
    CoreSHA256 hasher;
    hasher.update(bytes);
    return hasher.hexDigest();
}

std::string CoreSHA256::hexOfCompact(const JSValue& value) {
    CoreSHA256 hasher;
    // The digest depends on the bytes and not on where the pieces are cut, so this equals hex() of
    // the joined text.
    value.streamCompact([&hasher](std::string_view piece) { hasher.update(piece); });
    return hasher.hexDigest();
}

std::string CoreSHA256::hexOfCompactReleasing(JSValue value) {
    CoreSHA256 hasher;
    // The lambda captures nothing and gets the hasher back through the untyped pointer.
    JSValue::streamCompactReleasing(
        std::move(value), [](void* target, std::string_view piece) { static_cast<CoreSHA256*>(target)->update(piece); },
        &hasher);
    return hasher.hexDigest();
}

}  // namespace orvane
