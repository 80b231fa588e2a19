/*
 * Checks which key source the platform factory puts behind a sealer and how that source is set up
 * for each identity. The last argument of the factory chooses between the profile file and the
 * keychain, and the tests confirm the choice by casting the sealer's source to the concrete type.
 * Some tests change process-wide environment variables, so they must not run beside threads that
 * read them.
 */
#include "CorePlatform/Secrets/KeychainStorageKey.hpp"
#include "CorePlatform/Secrets/ProfileStorageKey.hpp"
#include "CorePlatform/Secrets/SecretsPlatform.hpp"
#include "SealingContract.hpp"
#include "SecretsTestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SecretsPlatform, WithoutTheKeychainTheKeyLivesInTheProfile) {
    TemporaryFolder profile;
    // A trailing slash must not alter the resulting key path.
    for (const std::string& path : {profile.path(), profile.path() + "/"}) {
        const CoreSealer sealer = SecretsPlatform::sealer(path, CoreHelloIdentity::production, false);
        // The cast gives null for any other source type. The pointer is borrowed, so the sealer
        // has to outlive it.
        const auto* source = dynamic_cast<const ProfileStorageKey*>(sealer.source().get());
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->path(), profile.path() + "/secrets/storage-key");
    }
    const CoreSealer sealer = SecretsPlatform::sealer(profile.path(), CoreHelloIdentity::development, false);
    const Bytes blob = sealer.seal(Bytes{'k'}, CoreSecretPurpose::accountSession);
    EXPECT_TRUE(std::filesystem::is_regular_file(profile.path() + "/secrets/storage-key"));
    // Sealed as development and opened as production: in the profile both identities use the same
    // key file, unlike in the keychain.
    EXPECT_EQ(SecretsPlatform::sealer(profile.path(), CoreHelloIdentity::production, false)
                  .unseal(blob, CoreSecretPurpose::accountSession),
              Bytes{'k'});
}

TEST(SecretsPlatform, WithTheKeychainEachIdentityHasItsOwnItem) {
    const CoreSealer production = SecretsPlatform::sealer("/unused", CoreHelloIdentity::production, true);
    const CoreSealer development = SecretsPlatform::sealer("/unused", CoreHelloIdentity::development, true);
    const auto* a = dynamic_cast<const KeychainStorageKey*>(production.source().get());
    const auto* b = dynamic_cast<const KeychainStorageKey*>(development.source().get());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->label(), "Orvane storage key");
    EXPECT_EQ(b->label(), "Orvane Dev storage key");
    EXPECT_NE(a->service(), b->service());
    EXPECT_FALSE(a->service().empty());

    // Each identity's creation takes its own lock; without a runtime folder
    // it lies in the profile given here.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Copied before unsetenv, since the pointer from getenv need not stay valid once the
    // environment changes.
    const std::string savedRuntime = runtime != nullptr ? runtime : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    // rfind with position 0 can match only at the start, so a result of 0 means the path begins
    // with this prefix.
    EXPECT_EQ(a->creationLockPath().rfind("/unused/secrets/orvane-storage-key-", 0), 0u) << a->creationLockPath();
    EXPECT_NE(a->creationLockPath(), b->creationLockPath());
    if (runtime != nullptr) ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
}

// No test here reaches a Secret Service; the keyring tests run in their own
// binary inside a private session.
TEST(KeychainStorageKey, WithNoSecretServiceReachableEverythingIsUnavailable) {
    // The bus address, the displays that could help start a bus, and the usual runtime folder are
    // all taken away. The empty folder put in place of the last holds no bus socket to fall back
    // on.
    TemporaryFolder runtime;
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);

    const auto source =
        std::make_shared<KeychainStorageKey>("app.orvane.test.unreachable", "Orvane test storage key", runtime.path());
    // Even a lookup without leave to create must throw. An empty result would claim that no key
    // exists, which cannot be known while the service is out of reach.
    EXPECT_EQ(sealErrorOf([&] { source->key(false); }), CoreSealError::unavailable);
    EXPECT_EQ(sealErrorOf([&] { source->key(true); }), CoreSealError::unavailable);

    TemporaryFolder profile;
    // The profile store can seal without a keychain, which gives a well-formed blob, so that the
    // unseal below gets as far as asking for the key.
    const Bytes blob = SecretsPlatform::sealer(profile.path(), CoreHelloIdentity::production, false)
                           .seal(Bytes{'x'}, CoreSecretPurpose::customAIKey);
    const CoreSealer sealer(source);
    EXPECT_EQ(sealErrorOf([&] { sealer.seal(Bytes{'x'}, CoreSecretPurpose::customAIKey); }),
              CoreSealError::unavailable);
    EXPECT_EQ(sealErrorOf([&] { sealer.unseal(blob, CoreSecretPurpose::customAIKey); }), CoreSealError::unavailable);
}

}  // namespace
}  // namespace orvane
