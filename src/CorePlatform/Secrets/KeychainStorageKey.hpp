#pragma once

#include "CoreDomain/Secrets/CoreStorageKeySource.hpp"
#include "CoreJS/Mutex.hpp"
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
// problem (no service reachable, a locked item that cannot be unlocked,
// refused access) is `unavailable`; only a search that finds no matching item
// at all means there is no key yet.
class KeychainStorageKey final : public CoreStorageKeySource {
public:
    // `profile` is the profile folder, which holds the creation lock when the
    // user has no runtime folder.
    KeychainStorageKey(CoreHelloIdentity identity, std::string profile);
    // An item under an explicit service and label.
    KeychainStorageKey(std::string service, std::string label, std::string profile);

    // Serialised within the process; creating a key is also serialised
    // between processes of the user through creationLockPath(), and the key
    // used is the one the keyring holds after the add.
    std::optional<CoreStorageKey> key(bool create) override;

    const std::string& service() const noexcept { return service_; }
    const std::string& label() const noexcept { return label_; }

    // The lock file of this item's creation, one per service: in the user's
    // runtime folder ($XDG_RUNTIME_DIR, private to the user, so every profile
    // of an identity shares it) when that is set to an absolute path, else in
    // the profile's "secrets" folder. Never in a folder found through HOME.
    std::string creationLockPath() const;

private:
    std::optional<CoreStorageKey> readItem() const;
    void addItem(const CoreStorageKey& key) const;

    const std::string service_;
    const std::string label_;
    const std::string profile_;
    Mutex lock_;
    std::optional<CoreStorageKey> cached_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
