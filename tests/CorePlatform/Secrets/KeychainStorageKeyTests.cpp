// Runs against a real Secret Service: registered with CTest through
// with-test-keyring.sh, which starts a private session and keyring.
#include "CorePlatform/Secrets/KeychainStorageKey.hpp"
#include "SealingContract.hpp"
#include "SecretsTestSupport.hpp"
#include "support/BoundedWaits.hpp"

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <thread>

extern char** environ;

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

const SecretSchema* testSchema() {
    static const SecretSchema schema = {
        "app.orvane.StorageKey",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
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

// The profile folder of every source here; the creation lock lies in it when
// a test takes the runtime folder away.
const std::string& testProfile() {
    static const TemporaryFolder* folder = new TemporaryFolder();
    return folder->path();
}

std::string uniqueService() {
    static std::atomic<int> next{0};
    return "app.orvane.test." + std::to_string(::getpid()) + "." + std::to_string(next++);
}

// The items stored under a service, as the keyring reports them.
struct Item {
    std::string label;
    Bytes value;
};

std::vector<Item> itemsOf(const std::string& service) {
    GError* error = nullptr;
    GHashTable* attributes =
        secret_attributes_build(testSchema(), "service", service.c_str(), "account", "storage-key", nullptr);
    GList* found = secret_service_search_sync(
        nullptr, testSchema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(attributes);
    EXPECT_EQ(error, nullptr);
    if (error != nullptr) g_error_free(error);
    std::vector<Item> items;
    for (GList* entry = found; entry != nullptr; entry = entry->next) {
        auto* item = static_cast<SecretItem*>(entry->data);
        Item described;
        gchar* label = secret_item_get_label(item);
        described.label = label;
        g_free(label);
        if (SecretValue* value = secret_item_get_secret(item)) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            described.value.assign(bytes, bytes + length);
            secret_value_unref(value);
        }
        items.push_back(described);
    }
    g_list_free_full(found, g_object_unref);
    return items;
}

void storeItem(const std::string& service, const Bytes& bytes, const char* contentType) {
    SecretValue* value =
        secret_value_new(reinterpret_cast<const gchar*>(bytes.data()), static_cast<gssize>(bytes.size()), contentType);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_binary_sync(testSchema(), SECRET_COLLECTION_DEFAULT, "planted", value, nullptr, &error,
                                          "service", service.c_str(), "account", "storage-key", nullptr);
    secret_value_unref(value);
    if (error != nullptr) g_error_free(error);
    ASSERT_TRUE(stored);
}

void clearItems(const std::string& service) {
    GError* error = nullptr;
    secret_password_clear_sync(testSchema(), nullptr, &error, "service", service.c_str(), "account", "storage-key",
                               nullptr);
    if (error != nullptr) g_error_free(error);
}

KeyStore keyringStore() {
    auto service = std::make_shared<std::string>();
    auto reopen = [service]() -> std::shared_ptr<CoreStorageKeySource> {
        return std::make_shared<KeychainStorageKey>(*service, "Orvane test storage key", testProfile());
    };
    return KeyStore{"SecretService",
                    [service, reopen] {
                        *service = uniqueService();
                        return reopen();
                    },
                    reopen};
}

INSTANTIATE_TEST_SUITE_P(KeychainStorageKey, SealingContract, ::testing::Values(keyringStore()),
                         [](const auto& info) { return info.param.name; });

TEST(KeychainStorageKey, TheFirstKeyIsOneLabelledItemAndIsCachedAfterwards) {
    const std::string service = uniqueService();
    KeychainStorageKey source(service, "Orvane test storage key", testProfile());
    const CoreStorageKey key = *source.key(true);
    const std::vector<Item> items = itemsOf(service);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Orvane test storage key");
    EXPECT_EQ(items[0].value, Bytes(key.begin(), key.end()));

    // Cached: with the item gone the same source still has its key, a new one has none.
    clearItems(service);
    EXPECT_EQ(source.key(false), key);
    EXPECT_EQ(source.key(true), key);
    EXPECT_EQ(KeychainStorageKey(service, "x", testProfile()).key(false), std::nullopt);
    EXPECT_TRUE(itemsOf(service).empty());
}

TEST(KeychainStorageKey, WithoutCreateNoItemIsAdded) {
    const std::string service = uniqueService();
    KeychainStorageKey source(service, "Orvane test storage key", testProfile());
    EXPECT_EQ(source.key(false), std::nullopt);
    EXPECT_TRUE(itemsOf(service).empty());
    // Nothing cached either: a key added later is found.
    const CoreStorageKey made = *KeychainStorageKey(service, "other", testProfile()).key(true);
    EXPECT_EQ(source.key(false), made);
}

TEST(KeychainStorageKey, AnItemThatIsNotA32ByteKeyKeepsFailingAndIsLeftAlone) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* contentType;
    };
    for (const Case& c :
         {Case{"16 bytes", Bytes(16, 1), "application/octet-stream"},
          Case{"33 bytes", Bytes(33, 1), "application/octet-stream"}, Case{"empty", Bytes{}, "text/plain"}}) {
        SCOPED_TRACE(c.name);
        const std::string service = uniqueService();
        storeItem(service, c.bytes, c.contentType);
        KeychainStorageKey source(service, "Orvane test storage key", testProfile());
        EXPECT_EQ(sealErrorOf([&] { source.key(false); }), CoreSealError::unavailable);
        EXPECT_EQ(sealErrorOf([&] { source.key(true); }), CoreSealError::unavailable);
        const std::vector<Item> items = itemsOf(service);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].value, c.bytes);
        EXPECT_EQ(items[0].label, "planted");
    }
}

TEST(KeychainStorageKey, ProductionAndDevelopmentHaveDifferentKeys) {
    const CoreStorageKey production = *KeychainStorageKey(CoreHelloIdentity::production, testProfile()).key(true);
    const CoreStorageKey development = *KeychainStorageKey(CoreHelloIdentity::development, testProfile()).key(true);
    EXPECT_NE(production, development);
    EXPECT_EQ(KeychainStorageKey(CoreHelloIdentity::production, testProfile()).key(false), production);
}

TEST(KeychainStorageKey, ThreadsMakingAKeyAtOnceGetOneKey) {
    const std::string service = uniqueService();
    std::vector<std::shared_ptr<KeychainStorageKey>> sources;
    for (int index = 0; index < 4; ++index)
        sources.push_back(std::make_shared<KeychainStorageKey>(service, "t", testProfile()));
    std::vector<std::string> keys(8);
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < keys.size(); ++index) {
        threads.emplace_back([&, index] { keys[index] = hexOf(*sources[index % sources.size()]->key(true)); });
    }
    for (auto& thread : threads) thread.join();
    for (const std::string& key : keys) EXPECT_EQ(key, keys.front());
    EXPECT_EQ(itemsOf(service).size(), 1u);
}

TEST(KeychainStorageKey, ProcessesMakingAKeyAtOnceEndWithTheKeyStoredFirst) {
    const std::string service = uniqueService();
    const std::vector<std::string> keys =
        raceKeyMakers(4, {"keychain", service, "Orvane test storage key", testProfile()});
    ASSERT_EQ(keys.size(), 4u);
    for (const std::string& key : keys) EXPECT_EQ(key.size(), 64u) << key;
    for (const std::string& key : keys) EXPECT_EQ(key, keys.front());
    const std::vector<Item> items = itemsOf(service);
    ASSERT_EQ(items.size(), 1u);
    CoreStorageKey stored{};
    std::copy(items[0].value.begin(), items[0].value.end(), stored.begin());
    EXPECT_EQ(hexOf(stored), keys.front());
}

// The environment of this process less `removed`, with `added` set.
std::vector<std::string> environmentWith(const std::vector<std::string>& removed,
                                         const std::vector<std::string>& added = {}) {
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (std::find(removed.begin(), removed.end(), name) == removed.end()) out.push_back(text);
    }
    out.insert(out.end(), added.begin(), added.end());
    return out;
}

// Two processes creating the key at once, again and again: every one ends
// with the key the keyring holds. The rounds take turns between a shared
// runtime folder, none (with HOME pointing nowhere) and none without HOME at
// all: the creation lock then lies in the profile's "secrets" folder, never
// in a folder found through HOME.
TEST(KeychainStorageKey, TwoProcessesCreatingAtOnceEndWithTheOneStoredKey) {
    const std::vector<std::vector<std::string>> environments{
        environmentWith({}),
        environmentWith({"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"}, {"HOME=/nonexistent/orvane-home"}),
        environmentWith({"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"}),
    };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string service = uniqueService();
        TemporaryFolder profile;
        const std::vector<std::string> keys =
            raceKeyMakers(2, {"keychain", service, "Orvane test storage key", profile.path()}, environments[round % 3]);
        const std::vector<Item> items = itemsOf(service);
        ASSERT_EQ(items.size(), 1u);
        CoreStorageKey stored{};
        ASSERT_EQ(items[0].value.size(), stored.size());
        std::copy(items[0].value.begin(), items[0].value.end(), stored.begin());
        ASSERT_EQ(keys.size(), 2u);
        for (const std::string& key : keys) EXPECT_EQ(key, hexOf(stored));
        EXPECT_EQ(std::filesystem::exists(profile.path() + "/secrets"), round % 3 != 0);
    }
}

// Creation waits for its own identity's lock and only for that one.
TEST(KeychainStorageKey, CreationTakesTheLockOfItsOwnIdentity) {
    const std::string first = uniqueService();
    const std::string second = uniqueService();
    const KeychainStorageKey firstSource(first, "Orvane test storage key", testProfile());
    const KeychainStorageKey secondSource(second, "Orvane test storage key", testProfile());
    ASSERT_NE(firstSource.creationLockPath(), secondSource.creationLockPath());
    EXPECT_EQ(firstSource.creationLockPath().rfind(std::string(std::getenv("XDG_RUNTIME_DIR")) + "/", 0), 0u);

    const int held = ::open(firstSource.creationLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    auto waiting = testing::aside([&] {
        return raceKeyMakers(1, {"keychain", first, "Orvane test storage key", testProfile()});
    });
    // The other identity is not held up.
    const std::vector<std::string> other =
        raceKeyMakers(1, {"keychain", second, "Orvane test storage key", testProfile()});
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].size(), 64u) << other[0];
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_TRUE(itemsOf(first).empty());
    ::close(held);
    const std::vector<std::string> made = waiting.get();
    ASSERT_EQ(made.size(), 1u);
    const std::vector<Item> items = itemsOf(first);
    ASSERT_EQ(items.size(), 1u);
    ASSERT_EQ(items[0].value.size(), 32u);
    CoreStorageKey stored{};
    std::copy(items[0].value.begin(), items[0].value.end(), stored.begin());
    EXPECT_EQ(made[0], hexOf(stored));
}

// Gives a collection a new password without a prompt, through GNOME Keyring's
// own interface for that.
void changeCollectionPassword(SecretService* secrets, SecretCollection* collection, const char* from, const char* to) {
    const auto encoded = [&](const char* password) {
        SecretValue* value = secret_value_new(password, -1, "text/plain");
        GVariant* secret = secret_service_encode_dbus_secret(secrets, value);
        secret_value_unref(value);
        return secret;
    };
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(secrets)), "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "ChangeWithMasterPassword",
        g_variant_new("(o@(oayays)@(oayays))", g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection)), encoded(from),
                      encoded(to)),
        nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    ASSERT_EQ(error, nullptr) << error->message;
    g_variant_unref(reply);
}

// Run alone in a keyring of its own (it locks the login collection for good):
// see CMakeLists.txt.
TEST(LockedKeyring, ALockedItemIsUnavailableAndNeverReplaced) {
    if (std::getenv("ORVANE_KEYRING_LOCK_TESTS") == nullptr) GTEST_SKIP() << "needs a keyring of its own";
    const std::string service = uniqueService();
    const std::vector<std::uint8_t> plaintext{'s', 'k'};
    const CoreSealer first(std::make_shared<KeychainStorageKey>(service, "Orvane test storage key", testProfile()));
    ASSERT_FALSE(first.seal(plaintext, CoreSecretPurpose::customAIKey).empty());
    ASSERT_EQ(itemsOf(service).size(), 1u);

    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr,
        &error);
    ASSERT_EQ(error, nullptr);
    SecretCollection* login =
        secret_collection_for_alias_sync(secrets, "default", SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_EQ(error, nullptr);
    ASSERT_NE(login, nullptr);
    // The test keyring's daemon keeps the password it was unlocked with and
    // would unlock the collection again for a later search; under a password
    // nobody knows, it stays locked.
    changeCollectionPassword(secrets, login, "orvane-test-password", "a password nobody knows");
    GList* toLock = g_list_append(nullptr, login);
    // Headless, nothing can prompt for the password: the item stays locked.
    ASSERT_EQ(secret_service_lock_sync(secrets, toLock, nullptr, nullptr, &error), 1);
    g_list_free(toLock);

    // Later processes: the key exists but cannot be read, and none makes a
    // second one. Separate processes, because this one's keyring client may
    // still hold the item as it was before the lock.
    const auto laterProcess = [&](bool create) {
        std::vector<std::string> arguments{"keychain", service, "Orvane test storage key", testProfile()};
        if (!create) arguments.push_back("read");
        const std::vector<std::string> printed = raceKeyMakers(1, arguments);
        return printed.empty() ? std::string() : printed.front();
    };
    EXPECT_EQ(laterProcess(false), "unavailable") << "read, login locked";
    EXPECT_EQ(laterProcess(true), "unavailable") << "create, login locked";
    EXPECT_EQ(itemsOf(service).size(), 1u);

    // Another, unlocked collection as the default. (GNOME Keyring may then hide
    // the locked item from searches altogether, so no later process can tell
    // that a key exists; that is not checked here.)
    SecretCollection* session = nullptr;
    GList* collections = secret_service_get_collections(secrets);
    for (GList* entry = collections; entry != nullptr; entry = entry->next) {
        const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(entry->data));
        if (path.size() >= 8 && path.compare(path.size() - 8, 8, "/session") == 0)
            session = SECRET_COLLECTION(entry->data);
    }
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(secret_service_set_alias_sync(secrets, "default", session, nullptr, &error));

    // Where nothing matches at all, a key is still made, in the unlocked default.
    const std::string fresh = uniqueService();
    const CoreStorageKey made = *KeychainStorageKey(fresh, "Orvane test storage key", testProfile()).key(true);
    EXPECT_EQ(KeychainStorageKey(fresh, "Orvane test storage key", testProfile()).key(false), made);

    g_list_free_full(collections, g_object_unref);
    g_object_unref(login);
    g_object_unref(secrets);
}

}  // namespace
}  // namespace orvane
