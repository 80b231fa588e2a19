/*
 * Throws on every call, whether or not the caller asks for creation.
 */
#include "CorePlatform/Secrets/UnavailableStorageKey.hpp"

#include "CoreDomain/Secrets/CoreSealError.hpp"

namespace orvane {

std::optional<CoreStorageKey> UnavailableStorageKey::key(bool) { throw CoreSealError(CoreSealError::unavailable); }

}  // namespace orvane
