/*
 * Wraps one of two shared key sources in a sealer; the flag alone decides which, this code has no
 * fallback from one to the other, and the identity matters only for the keyring.
 */
#include "CorePlatform/Secrets/SecretsPlatform.hpp"

#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Secrets/KeychainStorageKey.hpp"
#include "CorePlatform/Secrets/ProfileStorageKey.hpp"

#include <filesystem>
#include <memory>

namespace orvane {

CoreSealer SecretsPlatform::sealer(const std::string& profile, CoreHelloIdentity identity, bool keychain) {
    if (keychain) return CoreSealer(std::make_shared<KeychainStorageKey>(identity, profile));
    const std::string directory = (std::filesystem::path(profile) / "secrets").string();
    return CoreSealer(std::make_shared<ProfileStorageKey>(directory, std::make_shared<PosixCoreFileSystem>()));
}

}  // namespace orvane
