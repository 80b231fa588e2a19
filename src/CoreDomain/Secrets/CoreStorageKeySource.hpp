#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace orvane {

// The raw 256-bit storage key.
using CoreStorageKey = std::array<std::uint8_t, 32>;

// Where the sealer gets its storage key. `key(create)` returns the key, or
// nothing when there is none and `create` is false; it throws when no key can
// be had (`CoreSealError` `unavailable` for the sources of this project).
// Sources may be used from any thread.
class CoreStorageKeySource {
public:
    virtual ~CoreStorageKeySource();
    virtual std::optional<CoreStorageKey> key(bool create) = 0;
};

// A fresh key from the system's secure random source; `unavailable` when the
// source fails.
CoreStorageKey makeRandomStorageKey();

// Overwrites key bytes that are no longer needed.
void eraseStorageKey(CoreStorageKey& key) noexcept;

}  // namespace orvane
