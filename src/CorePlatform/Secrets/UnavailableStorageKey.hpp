#pragma once

#include "CoreDomain/Secrets/CoreStorageKeySource.hpp"

namespace orvane {

// A key source that never has a key: every call fails with `unavailable`.
class UnavailableStorageKey final : public CoreStorageKeySource {
public:
    std::optional<CoreStorageKey> key(bool create) override;
};

}  // namespace orvane
