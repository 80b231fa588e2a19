// Runs against a real Secret Service: registered with CTest through
// with-test-keyring.sh, which starts a private session and keyring.
#include "CorePlatform/Secrets/KeychainStorageKey.hpp"
#include "SealingContract.hpp"
#include "SecretsTestSupport.hpp"

#include <gtest/gtest.h>

#include <libsecret/secret.h>

#include <atomic>
#include <thread>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

const SecretSchema* testSchema() {
    static const SecretSchema schema = {
        "app.orvane.StorageKey", SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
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
    GHashTable* attributes = secret_attributes_build(testSchema(), "service", service.c_str(), "account", "storage-key", nullptr);
    GList* found = secret_service_search_sync(nullptr, testSchema(), attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                                             SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &error);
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
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(bytes.data()), static_cast<gssize>(bytes.size()), contentType);
    GError* error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(testSchema(), SECRET_COLLECTION_DEFAULT, "planted", value,
                                                              nullptr, &error, "service", service.c_str(), "account",
                                                              "storage-key", nullptr);
    secret_value_unref(value);
    if (error != nullptr) g_error_free(error);
    ASSERT_TRUE(stored);
}

void clearItems(const std::string& service) {
    GError* error = nullptr;
    secret_password_clear_sync(testSchema(), nullptr, &error, "service", service.c_str(), "account", "storage-key", nullptr);
    if (error != nullptr) g_error_free(error);
}

KeyStore keyringStore() {
    auto service = std::make_shared<std::string>();
    auto reopen = [service]() -> std::shared_ptr<CoreStorageKeySource> {
        return std::make_shared<KeychainStorageKey>(*service, "Orvane test storage key");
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
    KeychainStorageKey source(service, "Orvane test storage key");
    const CoreStorageKey key = *source.key(true);
    const std::vector<Item> items = itemsOf(service);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Orvane test storage key");
    EXPECT_EQ(items[0].value, Bytes(key.begin(), key.end()));

    // Cached: with the item gone the same source still has its key, a new one has none.
    clearItems(service);
    EXPECT_EQ(source.key(false), key);
    EXPECT_EQ(source.key(true), key);
    EXPECT_EQ(KeychainStorageKey(service, "x").key(false), std::nullopt);
    EXPECT_TRUE(itemsOf(service).empty());
}

TEST(KeychainStorageKey, WithoutCreateNoItemIsAdded) {
    const std::string service = uniqueService();
    KeychainStorageKey source(service, "Orvane test storage key");
    EXPECT_EQ(source.key(false), std::nullopt);
    EXPECT_TRUE(itemsOf(service).empty());
    // Nothing cached either: a key added later is found.
    const CoreStorageKey made = *KeychainStorageKey(service, "other").key(true);
    EXPECT_EQ(source.key(false), made);
}

TEST(KeychainStorageKey, AnItemThatIsNotA32ByteKeyKeepsFailingAndIsLeftAlone) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* contentType;
    };
    for (const Case& c : {Case{"16 bytes", Bytes(16, 1), "application/octet-stream"},
                          Case{"33 bytes", Bytes(33, 1), "application/octet-stream"},
                          Case{"empty", Bytes{}, "text/plain"}}) {
        SCOPED_TRACE(c.name);
        const std::string service = uniqueService();
        storeItem(service, c.bytes, c.contentType);
        KeychainStorageKey source(service, "Orvane test storage key");
        EXPECT_EQ(sealErrorOf([&] { source.key(false); }), CoreSealError::unavailable);
        EXPECT_EQ(sealErrorOf([&] { source.key(true); }), CoreSealError::unavailable);
        const std::vector<Item> items = itemsOf(service);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].value, c.bytes);
        EXPECT_EQ(items[0].label, "planted");
    }
}

TEST(KeychainStorageKey, ProductionAndDevelopmentHaveDifferentKeys) {
    const CoreStorageKey production = *KeychainStorageKey(CoreHelloIdentity::production).key(true);
    const CoreStorageKey development = *KeychainStorageKey(CoreHelloIdentity::development).key(true);
    EXPECT_NE(production, development);
    EXPECT_EQ(KeychainStorageKey(CoreHelloIdentity::production).key(false), production);
}

TEST(KeychainStorageKey, ThreadsMakingAKeyAtOnceGetOneKey) {
    const std::string service = uniqueService();
    std::vector<std::shared_ptr<KeychainStorageKey>> sources;
    for (int index = 0; index < 4; ++index) sources.push_back(std::make_shared<KeychainStorageKey>(service, "t"));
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
    const std::vector<std::string> keys = raceKeyMakers(4, {"keychain", service, "Orvane test storage key"});
    ASSERT_EQ(keys.size(), 4u);
    for (const std::string& key : keys) EXPECT_EQ(key.size(), 64u) << key;
    for (const std::string& key : keys) EXPECT_EQ(key, keys.front());
    const std::vector<Item> items = itemsOf(service);
    ASSERT_EQ(items.size(), 1u);
    CoreStorageKey stored{};
    std::copy(items[0].value.begin(), items[0].value.end(), stored.begin());
    EXPECT_EQ(hexOf(stored), keys.front());
}

} // namespace
} // namespace orvane
