/*
 * Checks the account storage against real files: the exact bytes and modes it writes, what it
 * refuses to read, and what survives a save that is withdrawn or fails. A session file has a clear
 * part, readable without a key, and a sealed part holding the tokens. Peek uses the first and load
 * needs both, so many tests compare the two on the same file. The fixture can build either part by
 * hand, with the same key as the storage under test, to forge files that a normal save would not
 * write.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "CoreDomain/Account/AccountStorage.hpp"
#include "CoreDomain/Account/AccountStorageError.hpp"
#include "CoreDomain/Account/SealedAccountEncryption.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Secrets/ProfileStorageKey.hpp"
#include "CorePlatform/Secrets/UnavailableStorageKey.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "support/TempFiles.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace account_storage_tests {

namespace fs = std::filesystem;

// Gives the code of a storage error, or nothing when the body returns normally. An exception of
// another type fails the test here, since the storage should let only its own kind out.
std::optional<AccountErrorCode::Value> storageCodeOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const AccountStorageError& error) {
        return error.code.value;
    } catch (...) {
        ADD_FAILURE() << "another error left the storage";
        return std::nullopt;
    }
    return std::nullopt;
}

std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream closes at the end of the statement, so the text is on file before the next
// line reads it. Existing content is replaced.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Finds leftovers of a save by their name prefix. The folder has to exist, as the iterator throws
// otherwise.
std::vector<std::string> temporaries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".account-session.")) names.push_back(name);
    }
    return names;
}

const AccountConfig kConfig{"https://id.example.com", "orvane-desktop", {"email", "offline_access", "profile"}};
const AccountUser kUser{"user-1", "Ada", "ada@example.com"};
// Both tokens contain "secret-token", the text the first test searches for in the raw file.
const AccountTokens kTokens{"access-secret-token", "refresh-secret-token", 1'700'000'000'000};

class AccountStorageTest : public ::testing::Test {
protected:
    // Opens the temporary folder to other users for reading and entering, which the last test
    // needs when it runs the store as an unprivileged user.
    AccountStorageTest() { ::chmod(folder.path().c_str(), 0755); }

    // The key lives in the named folder, so separate calls with the same name can open each
    // other's blobs, while another name gives a key that cannot.
    CoreSealer sealer(const std::string& keys = "keys") {
        return CoreSealer(std::make_shared<ProfileStorageKey>((folder / keys).string(), files));
    }
    std::unique_ptr<AccountStorage> storage(std::optional<CoreSealer> with = std::nullopt) {
        // A fresh store each time, with nothing kept in memory from an earlier one: what it reads
        // comes from the files.
        return std::make_unique<AccountStorage>(directory().string(), files,
                                                std::make_shared<SealedAccountEncryption>(with ? *with : sealer()));
    }
    fs::path directory() const { return folder / "account"; }
    fs::path sessionFile() const { return directory() / "account-session.json"; }
    // The check a save asks whether it is still wanted; this one never withdraws.
    static bool yes() { return true; }
    // A session file with these members, its sealed part sealed by the test's key.
    void writeSession(const JSValue& clear) {
        fs::create_directories(directory());
        writeText(sessionFile(), clear.compact() + "\n");
    }
    std::string sealed(const JSValue& plaintext) {
        const std::string text = plaintext.compact();
        return wireBase64Encoded(
            sealer().seal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                          CoreSecretPurpose::accountSession));
    }
    // The user defaults to kUser, and can be set apart from the user inside the sealed part.
    static JSValue clearPart(const std::string& encrypted, const JSValue& user = kUser.json()) {
        return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                {"issuer", JSValue(kConfig.issuer)},
                                {"clientId", JSValue(kConfig.clientId)},
                                {"user", user},
                                {"encryptedSession", JSValue(encrypted)}});
    }
    // Issuer, client and user appear here again, next to the tokens, so a load can hold the sealed
    // copy against the clear one.
    static JSValue plaintext(const JSValue& user) {
        return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                {"issuer", JSValue(kConfig.issuer)},
                                {"clientId", JSValue(kConfig.clientId)},
                                {"scopes", kConfig.json()["scopes"] ? *kConfig.json()["scopes"] : JSValue()},
                                {"user", user},
                                {"tokens", kTokens.json()}});
    }

    test::TempFolder folder{"orvane-account-storage"};
    std::shared_ptr<PosixCoreFileSystem> files = std::make_shared<PosixCoreFileSystem>();
    AccountSession session{kConfig, kUser, kTokens};
};

TEST_F(AccountStorageTest, AFirstSaveMakesThePrivateFolderAndTheExactFile) {
    auto store = storage();
    // With no folder yet, peek and load find nothing, clear does nothing, and none of them creates
    // the folder.
    EXPECT_FALSE(store->peek(kConfig.binding()));
    EXPECT_FALSE(store->load(kConfig));
    store->clear();
    EXPECT_FALSE(fs::exists(directory()));

    // Absent name and email must be written as null, not left out; the damage test below shows a
    // user without an email member being refused.
    const AccountSession anonymous{kConfig, AccountUser{"user-2", std::nullopt, std::nullopt}, kTokens};
    ASSERT_TRUE(store->save(anonymous, yes));
    struct stat folderStatus {
    }, fileStatus{};
    ASSERT_EQ(::stat(directory().c_str(), &folderStatus), 0);
    ASSERT_EQ(::stat(sessionFile().c_str(), &fileStatus), 0);
    // Owner-only modes, although the parent folder is 0755.
    EXPECT_EQ(folderStatus.st_mode & 0777, 0700u);
    EXPECT_EQ(fileStatus.st_mode & 0777, 0600u);

    const std::string bytes = fileText(sessionFile());
    // Compared as text, so member order and spacing are part of the format. Only the sealed value
    // after it may differ from one save to the next.
    const std::string prefix =
        "{\"schemaVersion\":1,\"issuer\":\"https://id.example.com\",\"clientId\":\"orvane-desktop\","
        "\"user\":{\"id\":\"user-2\",\"name\":null,\"email\":null},\"encryptedSession\":\"";
    ASSERT_TRUE(bytes.starts_with(prefix)) << bytes;
    EXPECT_TRUE(bytes.ends_with("\"}\n"));
    EXPECT_EQ(bytes.find("secret-token"), std::string::npos);
    EXPECT_TRUE(temporaries(directory()).empty());

    EXPECT_EQ(store->peek(kConfig.binding()), anonymous.user);
    EXPECT_EQ(store->load(kConfig), anonymous);
    store->clear();
    EXPECT_FALSE(fs::exists(sessionFile()));
}

TEST_F(AccountStorageTest, AnythingButAFolderOrAFileFailsAsStorage) {
    // A plain file stands where the folder belongs. Even clear reports this, unlike a missing
    // folder, which it accepts.
    writeText(directory(), "not a folder");
    auto store = storage();
    EXPECT_EQ(storageCodeOf([&] { store->peek(kConfig.binding()); }), AccountErrorCode::storageFailed);
    EXPECT_EQ(storageCodeOf([&] { store->load(kConfig); }), AccountErrorCode::storageFailed);
    EXPECT_EQ(storageCodeOf([&] { store->save(session, yes); }), AccountErrorCode::storageFailed);
    EXPECT_EQ(storageCodeOf([&] { store->clear(); }), AccountErrorCode::storageFailed);
    fs::remove(directory());

    // A link at the session path is never followed, and clear removes the link itself.
    ASSERT_TRUE(store->save(session, yes));
    const fs::path real = folder / "elsewhere.json";
    // The target is a perfectly good session file, so the refusals below can only come from the
    // link.
    fs::rename(sessionFile(), real);
    fs::create_symlink(real, sessionFile());
    EXPECT_EQ(storageCodeOf([&] { store->peek(kConfig.binding()); }), AccountErrorCode::storageFailed);
    EXPECT_EQ(storageCodeOf([&] { store->load(kConfig); }), AccountErrorCode::storageFailed);
    EXPECT_EQ(storageCodeOf([&] { store->save(session, yes); }), AccountErrorCode::storageFailed);
    store->clear();
    EXPECT_FALSE(fs::is_symlink(sessionFile()));
    EXPECT_TRUE(fs::exists(real));

    // The path must be absolute, and this is refused at construction, before any file is touched.
    EXPECT_THROW(AccountStorage("relative/account", files, std::make_shared<SealedAccountEncryption>(sealer())),
                 AccountStorageError);
}

TEST_F(AccountStorageTest, RefusesDamagedFilesAndAcceptsExtraKeys) {
    const std::string good = sealed(plaintext(kUser.json()));
    // One byte past 65,536. In base64 that is 87,384 characters, so the whole file stays under
    // 131,073 bytes and the case does not overlap with the oversized one.
    const std::string tooLong = wireBase64Encoded(std::vector<std::uint8_t>(65'537, 7));
    struct Damage {
        std::string name;
        std::string text;
        bool accepted;
    };
    // Starts from a valid file and sets one member, so each damaged case has a single cause.
    const auto member = [&](const std::string& key, JSValue value) {
        JSValue clear = clearPart(good);
        clear.object()->set(key, std::move(value));
        return clear.compact() + "\n";
    };
    std::string oversized = clearPart(good).compact();
    // Trailing spaces keep the JSON valid and bring the text to exactly 131,073 bytes, leaving the
    // size as the only reason to refuse it.
    oversized.append(131'073 - oversized.size(), ' ');
    // For "no padding", 40 bytes encode to 56 characters ending in two padding signs, and keeping
    // 54 cuts off just those. The line break sits inside otherwise valid base64, which a lenient
    // decoder would skip.
    const std::vector<Damage> damages = {
        {"extra keys", member("extra", JSValue(JSValue::Array{JSValue(1)})), true},
        {"131,073 bytes", oversized, false},
        {"schemaVersion 2", member("schemaVersion", JSValue(2)), false},
        {"a line break", member("encryptedSession", JSValue(good.substr(0, 4) + "\n" + good.substr(4))), false},
        {"no padding",
         member("encryptedSession", JSValue(wireBase64Encoded(std::vector<std::uint8_t>(40, 1)).substr(0, 54))), false},
        {"url alphabet", member("encryptedSession", JSValue("-_" + good.substr(2))), false},
        {"a blob of 65,537 bytes", member("encryptedSession", JSValue(tooLong)), false},
        {"a user without email", member("user", JSValue(JSObject{{"id", JSValue("u")}, {"name", JSValue()}})), false},
        {"not JSON", "{\"schemaVersion\":1,", false},
    };
    auto store = storage();
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        // Called for the folder it creates; the next line replaces the content.
        writeSession(JSValue());
        writeText(sessionFile(), damage.text);
        if (damage.accepted) {
            EXPECT_EQ(store->peek(kConfig.binding()), kUser);
            EXPECT_EQ(store->load(kConfig), session);
        } else {
            EXPECT_EQ(storageCodeOf([&] { store->peek(kConfig.binding()); }), AccountErrorCode::storageFailed);
            // A save never overwrites what it cannot read.
            EXPECT_EQ(storageCodeOf([&] { store->save(session, yes); }), AccountErrorCode::storageFailed);
            // The refused save has left the damaged bytes as they were.
            EXPECT_EQ(fileText(sessionFile()), damage.text);
        }
    }
    // Clear does not need to understand the file, which makes it the way out of a damaged one:
    // after it a save works again.
    store->clear();
    EXPECT_TRUE(store->save(session, yes));
}

TEST_F(AccountStorageTest, ASessionOfAnotherClientIsNoneAndASaveReplacesIt) {
    auto store = storage();
    const AccountConfig other{"https://other.example.com", "other-client", kConfig.scopes};
    ASSERT_TRUE(store->save(AccountSession{other, kUser, kTokens}, yes));
    EXPECT_FALSE(store->peek(kConfig.binding()));
    EXPECT_FALSE(store->load(kConfig));
    // Issuer and client must both match. This binding has the stored issuer but a different
    // client.
    EXPECT_FALSE(store->peek(AccountBinding{other.issuer, kConfig.clientId}));
    ASSERT_TRUE(store->save(session, yes));
    EXPECT_EQ(store->load(kConfig), session);
    // One file holds one session, so the save above has displaced the other client's record.
    EXPECT_FALSE(store->load(other));
}

TEST_F(AccountStorageTest, KeyProblemsKeepTheirOwnCodes) {
    ASSERT_TRUE(storage()->save(session, yes));
    auto unavailable = storage(CoreSealer(std::make_shared<UnavailableStorageKey>()));
    // Peek still works with no key at hand, because the user is in the clear part. Load and save
    // both need the key.
    EXPECT_EQ(unavailable->peek(kConfig.binding()), kUser);
    EXPECT_EQ(storageCodeOf([&] { unavailable->load(kConfig); }), AccountErrorCode::secureStorageUnavailable);
    EXPECT_EQ(storageCodeOf([&] { unavailable->save(session, yes); }), AccountErrorCode::secureStorageUnavailable);

    auto otherKey = storage(sealer("other-keys"));
    // A blob sealed under another key counts as an expired session, not as a storage failure, and
    // the file is left alone: the right key still loads it below.
    EXPECT_EQ(storageCodeOf([&] { otherKey->load(kConfig); }), AccountErrorCode::sessionExpired);
    EXPECT_EQ(storage()->load(kConfig), session);
}

TEST_F(AccountStorageTest, ASealedUserThatDiffersFromTheClearOneFails) {
    // Each differs from kUser in one field: the id, a missing name, the email. Comparing ids alone
    // would let the last two through.
    const std::vector<JSValue> users = {
        AccountUser{"user-9", "Ada", "ada@example.com"}.json(),
        AccountUser{"user-1", std::nullopt, "ada@example.com"}.json(),
        AccountUser{"user-1", "Ada", "other@example.com"}.json(),
    };
    auto store = storage();
    for (const JSValue& user : users) {
        SCOPED_TRACE(user.compact());
        writeSession(clearPart(sealed(plaintext(user))));
        // Peek does not open the sealed part, so it cannot notice the difference; only load does.
        EXPECT_EQ(store->peek(kConfig.binding()), kUser);
        EXPECT_EQ(storageCodeOf([&] { store->load(kConfig); }), AccountErrorCode::storageFailed);
    }
    // The same user sealed loads, which shows the failures above come from the difference.
    writeSession(clearPart(sealed(plaintext(kUser.json()))));
    EXPECT_EQ(store->load(kConfig), session);
}

TEST_F(AccountStorageTest, ASaveThatStopsBeingCurrentLeavesTheOldFile) {
    auto store = storage();
    // Withdrawn at the first check, before even the folder is made.
    EXPECT_FALSE(store->save(session, [] { return false; }));
    EXPECT_FALSE(fs::exists(directory()));

    // The old file carries an extra key, so a rewrite can be told from the original.
    writeSession(JSValue());
    JSValue old = clearPart(sealed(plaintext(kUser.json())));
    old.object()->set("extra", JSValue(true));
    const std::string oldText = old.compact() + "\n";
    writeText(sessionFile(), oldText);
    const AccountSession next{kConfig, AccountUser{"user-1", "Ada L.", std::nullopt}, kTokens};

    int calls = 0;
    // Current at the first check, withdrawn at the second. By then the save has begun, so it must
    // clean up: the old file keeps its bytes and no temporary file remains.
    EXPECT_FALSE(store->save(next, [&] { return ++calls == 1; }));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(fileText(sessionFile()), oldText);
    EXPECT_TRUE(temporaries(directory()).empty());

    // Withdrawn after the rename: the previous record comes back without its extra key.
    EXPECT_FALSE(store->save(next, yes, [] { return false; }));
    // The third argument is asked once the new file is in place. The old record is written anew
    // from what was read, not copied byte for byte, hence the lost extra key; user and tokens are
    // unchanged.
    const std::string restored = fileText(sessionFile());
    EXPECT_EQ(restored.find("extra"), std::string::npos);
    EXPECT_EQ(store->load(kConfig), session);

    store->clear();
    // With no earlier record to bring back, withdrawing removes the new file.
    EXPECT_FALSE(store->save(next, yes, [] { return false; }));
    EXPECT_FALSE(fs::exists(sessionFile()));
    EXPECT_TRUE(store->save(next, yes));
    EXPECT_EQ(store->load(kConfig), next);
}

TEST_F(AccountStorageTest, AFolderTheUserMayNotWriteFailsWithoutLeavingATemporaryFile) {
    // Keys the checking user owns: nobody under root, else the test's own user.
    fs::create_directories(folder / "checker-keys");
    // The key folder is private to its owner, so under root it has to belong to the user the check
    // runs as. Otherwise the save would fail on the key and not on the account folder.
    if (testing::mayGiveFilesAway()) {
        ASSERT_EQ(::chown((folder / "checker-keys").c_str(), testing::nobodyID, testing::nobodyID), 0);
    }
    ::chmod((folder / "checker-keys").c_str(), 0700);
    // Runs the save as an unprivileged user and turns the outcome into a number: 0 for the
    // expected storage failure, 1 for success or any other code. Root would pass the permission
    // checks, so running it directly would prove nothing.
    const auto refusedSave = [&] {
        return testing::runUnprivileged([&] {
            auto store = storage(sealer("checker-keys"));
            const auto code = storageCodeOf([&] { store->save(session, yes); });
            return code == AccountErrorCode::storageFailed ? 0 : 1;
        });
    };

    // An account folder of another user, whose mode the store cannot set. Its
    // own folder the user may chmod back to 0700, as the store does, so this
    // needs root.
    if (testing::mayGiveFilesAway()) {
        SCOPED_TRACE("an account folder of another user");
        fs::create_directories(directory());
        ::chmod(directory().c_str(), 0755);
        // The folder belongs to root with mode 0755: the user may enter and list it but not create
        // a file in it.
        EXPECT_EQ(refusedSave(), 0);
        EXPECT_TRUE(temporaries(directory()).empty());
        EXPECT_FALSE(fs::exists(sessionFile()));
        fs::remove(directory());
    }

    // A parent the user may not write, where the account folder cannot be made.
    SCOPED_TRACE("a parent the user may not write");
    ::chmod(folder.path().c_str(), 0555);
    // With 0555 on the parent the account folder cannot be created. The mode is set back right
    // after, so that the temporary folder can be emptied again at the end.
    EXPECT_EQ(refusedSave(), 0);
    ::chmod(folder.path().c_str(), 0755);
    EXPECT_FALSE(fs::exists(directory()));
}

}  // namespace account_storage_tests
}  // namespace orvane
