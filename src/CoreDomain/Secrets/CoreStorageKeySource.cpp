/*
 * Makes new storage keys from OpenSSL's generator for private values and wipes used ones.
 */
#include "CoreDomain/Secrets/CoreStorageKeySource.hpp"

#include "CoreDomain/Secrets/CoreSealError.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace orvane {

CoreStorageKeySource::~CoreStorageKeySource() = default;

CoreStorageKey makeRandomStorageKey() {
    CoreStorageKey key{};
    if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) {
        throw CoreSealError(CoreSealError::unavailable);
    }
    return key;
}

// Unlike a plain memset, this is not optimized away when the bytes are never read again.
void eraseStorageKey(CoreStorageKey& key) noexcept { OPENSSL_cleanse(key.data(), key.size()); }

}  // namespace orvane
