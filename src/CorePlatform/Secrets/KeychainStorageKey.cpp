#include "CorePlatform/Secrets/KeychainStorageKey.hpp"

#include "CoreDomain/Secrets/CoreSealError.hpp"
#include "CoreJS/MutexLock.hpp"

#include <libsecret/secret.h>

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <utility>

#ifndef ORVANE_KEYCHAIN_SERVICE_PRODUCTION
#define ORVANE_KEYCHAIN_SERVICE_PRODUCTION "app.orvane.desktop"
#endif
#ifndef ORVANE_KEYCHAIN_SERVICE_DEVELOPMENT
#define ORVANE_KEYCHAIN_SERVICE_DEVELOPMENT "app.orvane.desktop.dev"
#endif

namespace orvane {

namespace {

constexpr const char* account = "storage-key";
constexpr const char* contentType = "application/octet-stream";

const SecretSchema* storageKeySchema() {
    static const SecretSchema schema = {
        "app.orvane.StorageKey",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &schema;
}

CoreSealError keychainUnavailable() { return CoreSealError(CoreSealError::unavailable); }

// The Secret Service has no "add unless present": an add replaces an item
// with the same attributes. Creation therefore runs under a lock file, held
// while the keyring is read again and the item added, so two processes that
// share the lock never store two keys.
class StorageKeyCreationLock {
public:
    explicit StorageKeyCreationLock(const std::string& path) {
        descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor_ < 0) throw keychainUnavailable();
        int result;
        do {
            result = ::flock(descriptor_, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            ::close(descriptor_);
            throw keychainUnavailable();
        }
    }
    StorageKeyCreationLock(const StorageKeyCreationLock&) = delete;
    StorageKeyCreationLock& operator=(const StorageKeyCreationLock&) = delete;
    ~StorageKeyCreationLock() { ::close(descriptor_); }

private:
    int descriptor_ = -1;
};

// A file name for the service: its safe characters as they are, others as
// %XX, or its SHA-256 when that would be long.
std::string storageKeyLockName(const std::string& service) {
    std::string name;
    for (const unsigned char c : service) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
            c == '_') {
            name.push_back(static_cast<char>(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            name += escaped;
        }
    }
    if (name.size() > 160) {
        unsigned char digest[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(service.data()), service.size(), digest);
        name.clear();
        for (const unsigned char byte : digest) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", byte);
            name += pair;
        }
    }
    return "orvane-storage-key-" + name + ".lock";
}

// The items a search returned, released together.
struct StorageKeyItems {
    GList* list = nullptr;
    StorageKeyItems() = default;
    StorageKeyItems(const StorageKeyItems&) = delete;
    StorageKeyItems& operator=(const StorageKeyItems&) = delete;
    ~StorageKeyItems() { g_list_free_full(list, g_object_unref); }
};

}  // namespace

KeychainStorageKey::KeychainStorageKey(CoreHelloIdentity identity, std::string profile)
    : KeychainStorageKey(identity == CoreHelloIdentity::production ? ORVANE_KEYCHAIN_SERVICE_PRODUCTION
                                                                   : ORVANE_KEYCHAIN_SERVICE_DEVELOPMENT,
                         identity == CoreHelloIdentity::production ? "Orvane storage key" : "Orvane Dev storage key",
                         std::move(profile)) {}

KeychainStorageKey::KeychainStorageKey(std::string service, std::string label, std::string profile)
    : service_(std::move(service)), label_(std::move(label)), profile_(std::move(profile)) {}

namespace {

// The user's runtime folder, when the environment names one (a relative path
// is ignored, as the XDG rules say).
const char* storageKeyRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime != nullptr && runtime[0] == '/' ? runtime : nullptr;
}

}  // namespace

std::string KeychainStorageKey::creationLockPath() const {
    if (const char* runtime = storageKeyRuntimeFolder())
        return std::string(runtime) + "/" + storageKeyLockName(service_);
    if (!profile_.starts_with('/')) return {};
    return profile_ + "/secrets/" + storageKeyLockName(service_);
}

std::optional<CoreStorageKey> KeychainStorageKey::key(bool create) {
    const MutexLock guard(lock_);
    if (cached_) return cached_;
    if (std::optional<CoreStorageKey> found = readItem()) {
        cached_ = found;
        return found;
    }
    if (!create) return std::nullopt;

    const std::string lockPath = creationLockPath();
    if (lockPath.empty()) throw keychainUnavailable();
    if (storageKeyRuntimeFolder() == nullptr) {
        // The profile's own folder for secrets; it may not exist yet.
        if (::mkdir((profile_ + "/secrets").c_str(), 0700) != 0 && errno != EEXIST) throw keychainUnavailable();
    }
    const StorageKeyCreationLock creation(lockPath);
    // Another process may have added the item since the read.
    if (std::optional<CoreStorageKey> found = readItem()) {
        cached_ = found;
        return found;
    }
    CoreStorageKey key = makeRandomStorageKey();
    try {
        addItem(key);
    } catch (...) {
        eraseStorageKey(key);
        throw;
    }
    eraseStorageKey(key);
    // The key is what the keyring holds now: a process behind another lock
    // (another profile without a runtime folder) may have stored its own.
    std::optional<CoreStorageKey> stored = readItem();
    if (!stored) throw keychainUnavailable();
    cached_ = stored;
    return cached_;
}

std::optional<CoreStorageKey> KeychainStorageKey::readItem() const {
    // A search rather than a lookup: a lookup answers "nothing" for an item
    // that is locked and cannot be unlocked, which is no proof that there is
    // no key, and making one then would lose every secret sealed under it.
    GHashTable* attributes =
        secret_attributes_build(storageKeySchema(), "service", service_.c_str(), "account", account, nullptr);
    if (attributes == nullptr) throw keychainUnavailable();
    GError* error = nullptr;
    StorageKeyItems items;
    items.list = secret_service_search_sync(
        nullptr, storageKeySchema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(attributes);
    if (error != nullptr) {
        g_error_free(error);
        throw keychainUnavailable();
    }
    if (items.list == nullptr) return std::nullopt;

    // Any item still locked may hold the key: none can be trusted to be it.
    // Of several readable items (in different collections), the one stored
    // first is the key.
    SecretItem* chosen = nullptr;
    for (GList* entry = items.list; entry != nullptr; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        if (secret_item_get_locked(item)) throw keychainUnavailable();
        if (chosen == nullptr || secret_item_get_created(item) < secret_item_get_created(chosen)) chosen = item;
    }
    SecretValue* value = secret_item_get_secret(chosen);
    if (value == nullptr) throw keychainUnavailable();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The content type is not checked: GNOME Keyring does not keep it.
    CoreStorageKey key{};
    const bool fits = bytes != nullptr && length == key.size();
    if (fits) std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes), key.size(), key.begin());
    secret_value_unref(value);
    if (!fits) throw keychainUnavailable();
    return key;
}

void KeychainStorageKey::addItem(const CoreStorageKey& key) const {
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()), contentType);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_binary_sync(storageKeySchema(), SECRET_COLLECTION_DEFAULT, label_.c_str(), value, nullptr,
                                          &error, "service", service_.c_str(), "account", account, nullptr);
    secret_value_unref(value);
    if (error != nullptr) g_error_free(error);
    if (!stored) throw keychainUnavailable();
}

}  // namespace orvane
