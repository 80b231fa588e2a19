/*
 * Encrypts small byte strings into self-contained authenticated blobs and opens them again. Both
 * directions ask source_ for the key, hold it in a HeldKey that wipes it, and feed the purpose
 * text to the cipher as associated data before the payload. The blob carries everything needed to
 * open it except the key and the purpose. Each call has its own cipher context, so calls share
 * nothing but the source.
 */
#include "CoreDomain/Secrets/CoreSealer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <utility>

namespace orvane {

namespace {

// unseal compares all five bytes, so changing one makes every blob sealed before unreadable. The
// length must stay equal to headerBytes, from which the nonce's place is computed.
constexpr std::array<std::uint8_t, 5> header{'O', 'R', 'V', 'N', 1};

// Owns one OpenSSL context and frees it on every way out, throws included. It cannot be copied, as
// two owners would free the same context. The allocation may give null, which seal and unseal test
// before use.
struct CipherContext {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    CipherContext() = default;
    CipherContext(const CipherContext&) = delete;
    CipherContext& operator=(const CipherContext&) = delete;
    ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

// The key is wiped when the call ends, whichever way it ends.
struct HeldKey {
    CoreStorageKey key;
    explicit HeldKey(CoreStorageKey key) : key(key) {}
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;
    ~HeldKey() { eraseStorageKey(key); }
};

}  // namespace

// These texts are authenticated with each blob but not stored in it: change one and the blobs
// sealed under it no longer open.
std::string_view coreSecretPurposeText(CoreSecretPurpose purpose) noexcept {
    switch (purpose) {
        case CoreSecretPurpose::accountSession:
            return "account-session";
        case CoreSecretPurpose::customAIKey:
            return "custom-ai-key";
    }
    return "";
}

CoreSealer::CoreSealer(std::shared_ptr<CoreStorageKeySource> source) : source_(std::move(source)) {}

std::vector<std::uint8_t> CoreSealer::seal(std::span<const std::uint8_t> plaintext, CoreSecretPurpose purpose) const {
    const auto unavailable = [] { return CoreSealError(CoreSealError::unavailable); };
    // Checked before the key is asked for, so an oversized secret never causes a key to be
    // created. The limit also keeps the later casts to int in range.
    if (plaintext.size() > maximumPlaintextBytes) throw unavailable();
    std::optional<CoreStorageKey> found = source_->key(true);
    if (!found) throw unavailable();
    const HeldKey key(*found);
    // The HeldKey has its own copy and wipes only that one, so the copy in the optional is wiped
    // here.
    eraseStorageKey(*found);

    // Sized once, so the pointers below stay valid. For a 10-byte plaintext the blob is 33 + 10 =
    // 43 bytes: header at 0 to 4, nonce at 5 to 16, ciphertext at 17 to 26, tag at 27 to 42.
    std::vector<std::uint8_t> blob(minimumBlobBytes + plaintext.size());
    std::copy(header.begin(), header.end(), blob.begin());
    std::uint8_t* nonce = blob.data() + headerBytes;
    std::uint8_t* ciphertext = nonce + nonceBytes;
    std::uint8_t* tag = ciphertext + plaintext.size();
    // Every seal draws a new nonce: GCM loses both secrecy and authenticity when a nonce repeats
    // under one key.
    if (RAND_bytes(nonce, static_cast<int>(nonceBytes)) != 1) throw unavailable();

    const std::string_view aad = coreSecretPurposeText(purpose);
    CipherContext cipher;
    int length = 0;
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce given. The update with a null output adds the purpose as associated data and
    // writes nothing.
    if (cipher.context == nullptr ||
        EVP_EncryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceBytes), nullptr) != 1 ||
        EVP_EncryptInit_ex(cipher.context, nullptr, nullptr, key.key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(cipher.context, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1) {
        throw unavailable();
    }
    int written = 0;
    // An empty plaintext is valid: it gives a 33-byte blob whose tag still covers the purpose.
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(cipher.context, ciphertext, &length, plaintext.data(),
                              static_cast<int>(plaintext.size())) != 1) {
            throw unavailable();
        }
        written = length;
    }
    if (EVP_EncryptFinal_ex(cipher.context, ciphertext + written, &length) != 1) throw unavailable();
    written += length;
    // GCM adds no padding, so the ciphertext is as long as the plaintext. The tag exists only
    // after the final step.
    if (static_cast<std::size_t>(written) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagBytes), tag) != 1) {
        throw unavailable();
    }
    return blob;
}

std::vector<std::uint8_t> CoreSealer::unseal(std::span<const std::uint8_t> blob, CoreSecretPurpose purpose) const {
    const auto unreadable = [] { return CoreSealError(CoreSealError::unreadable); };
    // The lower bound comes first: it makes the header comparison stay inside the blob and keeps
    // the subtraction for ciphertextBytes from wrapping below zero.
    if (blob.size() < minimumBlobBytes || blob.size() > maximumBlobBytes ||
        !std::equal(header.begin(), header.end(), blob.begin())) {
        throw unreadable();
    }
    // A newly created key could not open an existing blob, so none is asked for.
    std::optional<CoreStorageKey> found = source_->key(false);
    if (!found) throw unreadable();
    const HeldKey key(*found);
    eraseStorageKey(*found);

    const std::uint8_t* nonce = blob.data() + headerBytes;
    const std::uint8_t* ciphertext = nonce + nonceBytes;
    const std::size_t ciphertextBytes = blob.size() - minimumBlobBytes;
    // OpenSSL takes the expected tag through a non-const pointer.
    std::array<std::uint8_t, tagBytes> tag{};
    std::copy_n(ciphertext + ciphertextBytes, tagBytes, tag.begin());

    const std::string_view aad = coreSecretPurposeText(purpose);
    std::vector<std::uint8_t> plaintext(ciphertextBytes);
    CipherContext cipher;
    int length = 0;
    if (cipher.context == nullptr ||
        EVP_DecryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceBytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(cipher.context, nullptr, nullptr, key.key.data(), nonce) != 1 ||
        EVP_DecryptUpdate(cipher.context, nullptr, &length, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) != 1) {
        throw unreadable();
    }
    int written = 0;
    if (ciphertextBytes > 0) {
        if (EVP_DecryptUpdate(cipher.context, plaintext.data(), &length, ciphertext,
                              static_cast<int>(ciphertextBytes)) != 1) {
            throw unreadable();
        }
        written = length;
    }
    // The final step compares the tag, so it has to be set before. Until that succeeds the
    // decrypted bytes are unproven: they are wiped and never returned.
    if (EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagBytes), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(cipher.context, plaintext.data() + written, &length) != 1) {
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        throw unreadable();
    }
    return plaintext;
}

}  // namespace orvane
