#pragma once

#include "CoreDomain/Secrets/CoreSealer.hpp"
#include "CoreProtocol/Generated/Core.hpp"

#include <string>

namespace orvane {

// Builds the process's one sealer at start-up.
struct SecretsPlatform {
    // With `keychain`, over the keyring item of the identity; otherwise over
    // the key file in the folder "secrets" of the profile, written through the
    // POSIX file system.
    static CoreSealer sealer(const std::string& profile, CoreHelloIdentity identity, bool keychain);
};

}  // namespace orvane
