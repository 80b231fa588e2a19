#pragma once

#include "CoreDomain/Secrets/CoreStorageKeySource.hpp"
#include "CoreProtocol/Generated/Core.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace orvane {

// The storage key kept in the user's keychain. On Linux that is the desktop's
// Secret Service (GNOME Keyring, KWallet) reached through libsecret: one item
// per identity, found by its service and the account "storage-key", labelled
// for the user, holding the raw 32-byte key.
//
// The key is cached after the first success; failures are not, so a later
// call asks the keyring again. The item is never updated or deleted: one of
// the wrong length or type keeps failing as `unavailable`. Every keyring
// problem (no service reachable, a locked collection, refused access) is
// `unavailable`.
class KeychainStorageKey final : public CoreStorageKeySource {
public:
    explicit KeychainStorageKey(CoreHelloIdentity identity);
    // An item under an explicit service and label.
    KeychainStorageKey(std::string service, std::string label);

    // Serialised within the process; creating a key is also serialised
    // between processes of the user, so the key stored first is the key.
    std::optional<CoreStorageKey> key(bool create) override;

    const std::string& service() const noexcept { return service_; }
    const std::string& label() const noexcept { return label_; }

private:
    std::optional<CoreStorageKey> readItem() const;
    void addItem(const CoreStorageKey& key) const;

    std::string service_;
    std::string label_;
    std::mutex lock_;
    std::optional<CoreStorageKey> cached_;
};

} // namespace orvane
