#include "CorePlatform/Secrets/KeychainStorageKey.hpp"

#include "CoreDomain/Secrets/CoreSealError.hpp"

#include <libsecret/secret.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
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
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

CoreSealError unavailable() { return CoreSealError(CoreSealError::unavailable); }

// The Secret Service has no "add unless present": an add replaces an item
// with the same attributes. Creation therefore runs under a lock file in the
// user's runtime folder, held while the keyring is read again and the item
// added, so two processes never store two keys.
class CreationLock {
public:
    CreationLock() {
        const std::string path = std::string(g_get_user_runtime_dir()) + "/orvane-storage-key.lock";
        descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (descriptor_ < 0) throw unavailable();
        int result;
        do {
            result = ::flock(descriptor_, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            ::close(descriptor_);
            throw unavailable();
        }
    }
    CreationLock(const CreationLock&) = delete;
    CreationLock& operator=(const CreationLock&) = delete;
    ~CreationLock() { ::close(descriptor_); }

private:
    int descriptor_ = -1;
};

} // namespace

KeychainStorageKey::KeychainStorageKey(CoreHelloIdentity identity)
    : KeychainStorageKey(identity == CoreHelloIdentity::production ? ORVANE_KEYCHAIN_SERVICE_PRODUCTION
                                                                   : ORVANE_KEYCHAIN_SERVICE_DEVELOPMENT,
                         identity == CoreHelloIdentity::production ? "Orvane storage key"
                                                                   : "Orvane Dev storage key") {}

KeychainStorageKey::KeychainStorageKey(std::string service, std::string label)
    : service_(std::move(service)), label_(std::move(label)) {}

std::optional<CoreStorageKey> KeychainStorageKey::key(bool create) {
    const std::lock_guard guard(lock_);
    if (cached_) return cached_;
    if (std::optional<CoreStorageKey> found = readItem()) {
        cached_ = found;
        return found;
    }
    if (!create) return std::nullopt;

    const CreationLock creation;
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
    cached_ = key;
    eraseStorageKey(key);
    return cached_;
}

std::optional<CoreStorageKey> KeychainStorageKey::readItem() const {
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(storageKeySchema(), nullptr, &error, "service",
                                                            service_.c_str(), "account", account, nullptr);
    if (error != nullptr) {
        g_error_free(error);
        if (value != nullptr) secret_value_unref(value);
        throw unavailable();
    }
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // The content type is not checked: GNOME Keyring does not keep it.
    CoreStorageKey key{};
    const bool fits = bytes != nullptr && length == key.size();
    if (fits) std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes), key.size(), key.begin());
    secret_value_unref(value);
    if (!fits) throw unavailable();
    return key;
}

void KeychainStorageKey::addItem(const CoreStorageKey& key) const {
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(key.data()), static_cast<gssize>(key.size()),
                                          contentType);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_binary_sync(storageKeySchema(), SECRET_COLLECTION_DEFAULT, label_.c_str(), value, nullptr,
                                          &error, "service", service_.c_str(), "account", account, nullptr);
    secret_value_unref(value);
    if (error != nullptr) g_error_free(error);
    if (!stored) throw unavailable();
}

} // namespace orvane
