/*
 * Checks how a settings store keeps a server address, model limits and an optional sealed API key
 * in one JSON file. The fixture gives each test its own temporary folder, a working sealer and a
 * file system wrapper whose hook can count, alter or refuse the store's file operations. Tests
 * drive the store with JSON requests, then compare its compact JSON answers, the raw bytes on disk
 * or the text of the failure. Stores of one test share the folder and the wrapper, so a hook set
 * later also reaches a store built earlier and has to be cleared before the locals it captures go
 * away.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "CoreDomain/Briefs/CoreCustomAIKeySealer.hpp"
#include "CoreDomain/Briefs/CustomAISettingsStore.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Secrets/ProfileStorageKey.hpp"
#include "CorePlatform/Secrets/UnavailableStorageKey.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace customaisettingstest {

namespace fs = std::filesystem;
using Store = CustomAISettingsStore;

constexpr const char* addressA = "http://127.0.0.1:8000/v1";
constexpr const char* addressB = "http://127.0.0.1:9000/v1";
// Compared as exact text, so the order of the members counts as well as their values. The null at
// the end means that the sealer has not been tried yet; tests that make it work or fail see true
// or false there.
constexpr const char* defaultsShown =
    R"({"endpoint":"http://127.0.0.1:8000/v1","model":"","contextWindowTokens":8192,"maxOutputTokens":4096,)"
    R"("thinkingMode":"server-default","outputBudgetMode":"automatic","hasApiKey":false,"secureStorageAvailable":null})";

// A missing file gives an empty string instead of an error, so callers that need the file to exist
// must compare its contents or check the path themselves.
std::string readText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}
// Truncates an existing file in place, so the path keeps its inode; tests that need a new inode
// write another name and rename it. The temporary stream closes at the end of the statement, which
// puts the bytes in the file before the next line runs. The parent folder must already exist.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
// Uses lstat so that a link would report its own mode, not its target's. The mask drops the file
// type bits, and because the struct starts zeroed a failed call gives 0, which matches no expected
// mode.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// The message of the GenerationProviderError the body throws, or "(no failure)".
std::string failureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const GenerationProviderError& error) {
        return error.message();
    } catch (const std::exception& error) {
        // The prefix keeps a stray exception from passing for one of the store's messages: the
        // comparison fails and prints what was thrown, instead of the exception ending the test.
        return std::string("other: ") + error.what();
    }
    return "(no failure)";
}

JSValue request(const std::string& json) { return JSValue::parse(json); }

// The extra text is pasted in just before the closing brace, so it must start with a comma, as in
// ,"apiKey":"k". Nothing is escaped. The default request names neither a key nor an output budget
// mode, which lets tests see what the store does when they are left out.
std::string settingsRequest(const std::string& endpoint, const std::string& extra = "") {
    return R"({"endpoint":")" + endpoint + R"(","model":"llama","contextWindowTokens":16384,"maxOutputTokens":2048)" +
           extra + "}";
}

class CustomAISettingsStoreTest : public ::testing::Test {
protected:
    // Declaration order matters from here down: settings is built from folder, file from settings,
    // and sealer from folder and files. Being first, folder is also destroyed last, after the
    // members that point into it.
    test::TempFolder folder{"custom-ai-settings"};
    std::shared_ptr<PosixCoreFileSystem> files = std::make_shared<PosixCoreFileSystem>();
    // Stores work through this wrapper while the sealer's storage key uses the plain file system
    // above. Hooks and counters set here therefore see the store's own operations and not those of
    // the key.
    test::DelegatingFileSystem ports;
    fs::path settings = folder.path() / "settings";
    fs::path file = settings / Store::fileName;
    CoreSealer sealer{std::make_shared<ProfileStorageKey>((folder.path() / "keys").string(), files)};
    std::atomic<int> ids{0};

    // The id function captures the fixture, so a store must not outlive its test. The shared
    // counter gives two stores in one test different ids, t1 and t2 for instance. The settings
    // folder is not created here, and the sealer may be null, which stands for having no secure
    // storage.
    std::unique_ptr<Store> store(std::shared_ptr<const CustomAIKeySealing> keySealer) {
        return std::make_unique<Store>(settings.string(), ports, std::move(keySealer),
                                       [this] { return "t" + std::to_string(++ids); });
    }
    std::unique_ptr<Store> store() { return store(std::make_shared<CoreCustomAIKeySealer>(sealer)); }

    JSValue save(Store& target, const std::string& json) {
        const JSValue value = request(json);
        return target.save(&value);
    }
    // Seals any plaintext with the same sealer the default store uses. Tests can thus build blobs
    // that open correctly but hold the wrong address, odd members or another purpose, which a save
    // would not produce.
    std::string sealedText(const std::string& plaintext, CoreSecretPurpose purpose = CoreSecretPurpose::customAIKey) {
        const auto blob =
            sealer.seal(std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()), purpose);
        return wireBase64Encoded(blob);
    }
    // The address in this file is fixed to port 8000. A sealed text that names another address
    // therefore disagrees with the settings around it, while the file itself still reads as valid.
    std::string fileWithKey(const std::string& sealed) const {
        return R"({"schemaVersion":2,"config":{"endpoint":"http://127.0.0.1:8000/v1","model":"llama",)"
               R"("contextWindowTokens":16384,"maxOutputTokens":2048,"thinkingMode":"server-default",)"
               R"("outputBudgetMode":"manual"},"encryptedApiKey":")" +
               sealed + "\"}\n";
    }
    // Lists temporary files that a save left behind. A folder that does not exist counts as having
    // none.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        if (!fs::exists(settings)) return out;
        for (const auto& entry : fs::directory_iterator(settings)) {
            if (entry.path().filename().string().ends_with(".tmp")) out.push_back(entry.path().filename());
        }
        return out;
    }
};

TEST_F(CustomAISettingsStoreTest, NothingSavedShowsTheDefaultsInOrder) {
    // The bare relative name is refused in the constructor, before any operation. The null sealer
    // is not the cause, since other tests build working stores with one.
    EXPECT_EQ(failureOf([&] { Store("settings", ports, nullptr, [] { return "x"; }); }), Store::directoryMessage);
    // A missing folder and an empty one must look the same to the caller, and removing settings
    // that were never saved must succeed in both cases.
    for (const bool makeFolder : {false, true}) {
        if (makeFolder) fs::create_directories(settings);
        const auto target = store();
        EXPECT_EQ(target->settings(nullptr).compact(), defaultsShown);
        EXPECT_EQ(failureOf([&] { target->connection(nullptr); }), Store::notSetUpMessage);
        EXPECT_EQ(target->remove().compact(), defaultsShown);
    }
}

TEST_F(CustomAISettingsStoreTest, ASaveWritesOneCompactPrivateFileAndSealsTheKeyToItsAddress) {
    fs::create_directories(settings);
    // Starts with a folder that others can read, so the 0700 check further down proves that a save
    // tightens an existing folder and not just one it creates.
    fs::permissions(settings, fs::perms(0755));
    const auto target = store();
    const JSValue shown =
        save(*target, R"({"model":" llama ","maxOutputTokens":2048,"endpoint":"http://localhost:8000/v1/",)"
                      R"("apiKey":"sk-test-123","contextWindowTokens":16384,"thinkingMode":"qwen-non-thinking"})");
    const std::string config =
        R"({"endpoint":"http://127.0.0.1:8000/v1","model":"llama","contextWindowTokens":16384,"maxOutputTokens":2048,)"
        R"("thinkingMode":"qwen-non-thinking","outputBudgetMode":"manual"})";
    EXPECT_EQ(shown.compact(),
              config.substr(0, config.size() - 1) + R"(,"hasApiKey":true,"secureStorageAvailable":true})");
    const std::string text = readText(file);
    // The prefix ends just after the opening quote of the sealed text. What lies between it and
    // the last three characters, a quote, a brace and a newline, is the Base64 blob that gets
    // decoded below.
    const std::string prefix = R"({"schemaVersion":2,"config":)" + config + R"(,"encryptedApiKey":")";
    ASSERT_TRUE(text.starts_with(prefix)) << text;
    ASSERT_TRUE(text.ends_with("\"}\n")) << text;
    EXPECT_EQ(text.find('\n'), text.size() - 1);
    EXPECT_EQ(text.find("sk-test-123"), std::string::npos);
    EXPECT_EQ(modeOf(settings), 0700u);
    EXPECT_TRUE(leftovers().empty());

    // The blob holds the address with the key, and opens for no other purpose.
    const std::string sealed = text.substr(prefix.size(), text.size() - prefix.size() - 3);
    const auto blob = wireBase64Decoded(sealed).value();
    const auto opened = sealer.unseal(blob, CoreSecretPurpose::customAIKey);
    EXPECT_EQ(std::string(opened.begin(), opened.end()),
              R"({"endpoint":"http://127.0.0.1:8000/v1","apiKey":"sk-test-123"})");
    try {
        sealer.unseal(blob, CoreSecretPurpose::accountSession);
        ADD_FAILURE() << "opened under another purpose";
    } catch (const CoreSealError& error) {
        EXPECT_EQ(error.code(), CoreSealError::unreadable);
    }

    // Showing never opens or holds the key; a connection does.
    const auto fresh = store();
    // A new store is needed because one whose sealer has already worked reports true here. Null
    // shows that reading the settings left the sealer alone, even though the file holds a key.
    EXPECT_EQ(fresh->settings(nullptr).compact(),
              config.substr(0, config.size() - 1) + R"(,"hasApiKey":true,"secureStorageAvailable":null})");
    EXPECT_EQ(fresh->connection(nullptr).compact(), R"({"config":)" + config + R"(,"apiKey":"sk-test-123"})");

    // Without a key the file has no "encryptedApiKey"; automatic mode is kept.
    save(*target, settingsRequest("http://127.0.0.1:8000/v1", R"(,"apiKey":"","outputBudgetMode":"automatic")"));
    EXPECT_EQ(readText(file), R"({"schemaVersion":2,"config":{"endpoint":"http://127.0.0.1:8000/v1","model":"llama",)"
                              R"("contextWindowTokens":16384,"maxOutputTokens":2048,"thinkingMode":"server-default",)"
                              R"("outputBudgetMode":"automatic"}})"
                              "\n");
    // Looking up an absent member gives a null pointer, so this checks that apiKey is left out of
    // the answer, not that it is present with an empty value.
    EXPECT_EQ(target->connection(nullptr)["apiKey"], nullptr);
}

TEST_F(CustomAISettingsStoreTest, FileRules) {
    const std::string v1Config =
        R"({"endpoint":"http://127.0.0.1:8000/v1","model":"m","contextWindowTokens":16384,"maxOutputTokens":2048,"thinkingMode":"server-default"})";
    // Forty bytes leave one over after thirteen groups of three, so this text has 56 characters
    // and ends in Bw==. The non-canonical variant below ends in BwB= instead: its last B has the
    // value 1, which sets low bits that belong to no byte, so a strict decoder must refuse it.
    const std::string canonical = wireBase64Encoded(std::vector<std::uint8_t>(40, 7));
    // 21,846 characters and two padding signs make 5,462 groups of four, or 16,386 bytes less 2.
    // That is exactly the accepted limit. The blob is no real sealed key, yet its settings must
    // show, because showing them checks the form of the text without opening it.
    const std::string longest = std::string(21'846, 'A') + "==";                        // 16,384 bytes
    const std::string overLong = std::string(21'849, 'A');                              // one character more
    const std::string tooManyBytes = std::string(21'852, 'A');                          // 16,389 bytes
    const std::string nonCanonical = canonical.substr(0, canonical.size() - 2) + "B=";  // stray low bits
    const std::string invalid = Store::invalidMessage;
    // The first rows differ by version: the config without outputBudgetMode reads as version 1 and
    // is shown as manual, but is invalid as version 2, while version 1 with that member is invalid
    // too. File contents are held to stricter rules than requests: localhost is refused here,
    // though a save request may use it, and so is an empty model, though the defaults show one.
    const struct {
        std::string text;
        std::string expected;  // shown settings, or the failure
    } rows[] = {
        {R"({"schemaVersion":1,"config":)" + v1Config + "}\n",
         v1Config.substr(0, v1Config.size() - 1) +
             R"(,"outputBudgetMode":"manual","hasApiKey":false,"secureStorageAvailable":null})"},
        {R"({"schemaVersion":2,"config":)" + v1Config + "}", invalid},
        {R"({"schemaVersion":1,"config":{"endpoint":"http://127.0.0.1:8000/v1","model":"m","contextWindowTokens":16384,"maxOutputTokens":2048,"outputBudgetMode":"manual"}})",
         invalid},
        {R"({"schemaVersion":1,"config":)" + v1Config + R"(,"extra":true})", invalid},
        {R"({"schemaVersion":1,"config":{"endpoint":"http://127.0.0.1:8000/v1","model":"m","contextWindowTokens":16384,"maxOutputTokens":2048,"briefRequests":"reliable-v1"}})",
         invalid},
        {R"({"schemaVersion":3,"config":)" + v1Config + "}", invalid},
        {R"({"schemaVersion":"1","config":)" + v1Config + "}", invalid},
        {R"({"schemaVersion":1})", invalid},
        {R"({"schemaVersion":1,"config":{"endpoint":"http://localhost:8000/v1","model":"m","contextWindowTokens":16384,"maxOutputTokens":2048}})",
         invalid},
        {R"({"schemaVersion":1,"config":{"endpoint":"http://127.0.0.1:8000/v1","model":"","contextWindowTokens":16384,"maxOutputTokens":2048}})",
         invalid},
        {R"({"schemaVersion":1,"config":)" + v1Config + R"(,"encryptedApiKey":")" + canonical + "\"}",
         v1Config.substr(0, v1Config.size() - 1) +
             R"(,"outputBudgetMode":"manual","hasApiKey":true,"secureStorageAvailable":null})"},
        {R"({"schemaVersion":1,"config":)" + v1Config + R"(,"encryptedApiKey":")" + longest + "\"}",
         v1Config.substr(0, v1Config.size() - 1) +
             R"(,"outputBudgetMode":"manual","hasApiKey":true,"secureStorageAvailable":null})"},
        {R"({"schemaVersion":1,"config":)" + v1Config + R"(,"encryptedApiKey":")" + overLong + "\"}", invalid},
        {R"({"schemaVersion":1,"config":)" + v1Config + R"(,"encryptedApiKey":")" + tooManyBytes + "\"}", invalid},
        {R"({"schemaVersion":1,"config":)" + v1Config + R"(,"encryptedApiKey":")" + nonCanonical + "\"}", invalid},
        {R"({"schemaVersion":1,"config":)" + v1Config + R"(,"encryptedApiKey":""})", invalid},
        {R"({"schemaVersion":1,"config":)" + v1Config + R"(,"encryptedApiKey":null})", invalid},
        {"[]", invalid},
        {"{\"schemaVersion\":1,", invalid},
        {"\xff", invalid},
    };
    fs::create_directories(settings);
    for (const auto& row : rows) {
        writeText(file, row.text);
        // A new store for each row, so that nothing remembered from the previous file can affect
        // the result.
        const auto target = store();
        std::string shown;
        const std::string failure = failureOf([&] { shown = target->settings(nullptr).compact(); });
        EXPECT_EQ(failure == "(no failure)" ? shown : failure, row.expected) << row.text.substr(0, 200);
        if (row.expected != invalid) continue;
        // A file that does not read blocks saving, and removal clears it.
        EXPECT_EQ(failureOf([&] { save(*target, settingsRequest(addressA)); }), invalid);
        // The refused save must leave the unreadable file byte for byte as it was, so that its
        // contents are lost only through an explicit removal.
        EXPECT_EQ(readText(file), row.text);
        EXPECT_EQ(target->remove().compact(), defaultsShown);
        EXPECT_FALSE(fs::exists(file));
    }
    // A version 1 file is rewritten as version 2 by the next save.
    writeText(file, R"({"schemaVersion":1,"config":)" + v1Config + "}\n");
    save(*store(), settingsRequest(addressA));
    EXPECT_TRUE(readText(file).starts_with(R"({"schemaVersion":2,)"));
}

TEST_F(CustomAISettingsStoreTest, TheKeyStaysWithItsAddress) {
    const auto target = store();
    // The steps build on one another through a single store and file, so their order matters. A
    // request without apiKey keeps the stored key if the normalized address is unchanged, and an
    // empty apiKey clears it. Moving from port 8000 to 9000 drops "first", and the next step, back
    // on 8000, must still find no key.
    const struct {
        std::string request;
        bool hasKey;
        std::string key;  // what a connection opens
    } steps[] = {
        {settingsRequest(addressA, R"(,"apiKey":"first")"), true, "first"},
        {settingsRequest(addressA), true, "first"},
        {settingsRequest("http://localhost:8000/v1/"), true, "first"},  // the same address once normalized
        {settingsRequest(addressB), false, ""},
        {settingsRequest(addressA), false, ""},  // a dropped key does not come back
        {settingsRequest(addressA, R"(,"apiKey":"second")"), true, "second"},
        {settingsRequest(addressA, R"(,"apiKey":"")"), false, ""},
    };
    for (const auto& step : steps) {
        const JSValue shown = save(*target, step.request);
        EXPECT_EQ(*shown["hasApiKey"], JSValue(step.hasKey)) << step.request;
        const JSValue connection = target->connection(nullptr);
        const JSValue* key = connection["apiKey"];
        EXPECT_EQ(key ? *key->string() : "", step.key) << step.request;
        // Looks at the file itself, since a dropped key must be gone from disk and not merely
        // hidden from the answers.
        EXPECT_EQ(readText(file).find("encryptedApiKey") != std::string::npos, step.hasKey);
    }
}

TEST_F(CustomAISettingsStoreTest, RequestChecks) {
    // Builds 4,096 characters, the greatest accepted length, by cycling through codes 33 to 126.
    // That is 43 full rounds of 94 and 54 more, so each printable ASCII character except the space
    // occurs.
    const std::string longest = [] {
        std::string key;
        for (int i = 0; key.size() < 4096; ++i) key.push_back(static_cast<char>(33 + i % 94));
        return key;
    }();
    // The key contains quotes and backslashes, so it is put into its request through the JSON
    // writer, which escapes them; plain concatenation would give broken JSON.
    const JSValue longestValue(longest);
    // The escapes sit in raw strings, so it is the JSON parser that turns them into a tab, a
    // delete character or an accented letter. A key of 4,097 characters fails where 4,096 pass. A
    // null key is an error, unlike an empty one, which is a valid way to clear it.
    const struct {
        std::string request;
        std::string expected;
    } rows[] = {
        {"null", Store::notObjectMessage},
        {"[]", Store::notObjectMessage},
        {settingsRequest(addressA, R"(,"briefRequests":"reliable-v1")"), Store::unsupportedFieldsMessage},
        {settingsRequest(addressA, R"(,"apiKey":"has space")"), Store::keyMessage},
        {settingsRequest(addressA, R"(,"apiKey":"tab\there")"), Store::keyMessage},
        {settingsRequest(addressA, R"(,"apiKey":"del\u007f")"), Store::keyMessage},
        {settingsRequest(addressA, R"(,"apiKey":"caf\u00e9")"), Store::keyMessage},
        {settingsRequest(addressA, R"(,"apiKey":")" + std::string(4097, 'k') + "\""), Store::keyMessage},
        {settingsRequest(addressA, R"(,"apiKey":null)"), Store::keyMessage},
        {settingsRequest(addressA, R"(,"apiKey":7)"), Store::keyMessage},
        {settingsRequest(addressA, R"(,"outputBudgetMode":"fast")"), "Choose automatic or manual output budgeting."},
        {settingsRequest("http://example.com/v1"),
         "Use a server address on this computer, such as http://127.0.0.1:8000/v1."},
        {settingsRequest(addressA, R"(,"apiKey":)" + longestValue.compact()), "(no failure)"},
    };
    const auto target = store();
    for (const auto& row : rows) {
        EXPECT_EQ(failureOf([&] { save(*target, row.request); }), row.expected) << row.request.substr(0, 160);
    }
    // Relies on the last row being the one that saves. It shows that the longest key survives
    // escaping, sealing and opening unchanged.
    EXPECT_EQ(*target->connection(nullptr)["apiKey"]->string(), longest);
    EXPECT_EQ(failureOf([&] { target->save(nullptr); }), Store::notObjectMessage);
}

TEST_F(CustomAISettingsStoreTest, WithoutSecureStorageAKeyIsNeverSaved) {
    const std::shared_ptr<const CustomAIKeySealing> noKeys =
        std::make_shared<CoreCustomAIKeySealer>(CoreSealer(std::make_shared<UnavailableStorageKey>()));
    // Covers both ways of having no secure storage: no sealer at all, and a sealer whose storage
    // key is unavailable. The store must give the same messages for both.
    for (const auto& keySealer : {std::shared_ptr<const CustomAIKeySealing>(), noKeys}) {
        fs::remove_all(settings);
        const auto target = store(keySealer);
        save(*target, settingsRequest(addressA));
        const std::string before = readText(file);
        EXPECT_EQ(failureOf([&] { save(*target, settingsRequest(addressA, R"(,"apiKey":"sk")")); }),
                  Store::noSecureStorageSaveMessage);
        EXPECT_EQ(readText(file), before);
        // The refused save has tried secure storage, so the answer is now a definite false and no
        // longer null.
        EXPECT_EQ(*target->settings(nullptr)["secureStorageAvailable"], JSValue(false));
        EXPECT_TRUE(leftovers().empty());
        // A key saved elsewhere cannot be opened here either.
        writeText(file, fileWithKey(sealedText(R"({"endpoint":"http://127.0.0.1:8000/v1","apiKey":"k"})")));
        // The blob written above comes from the fixture's working sealer and names the right
        // address. The failure is thus due to this store's lack of storage and not to a bad key.
        EXPECT_EQ(failureOf([&] { store(keySealer)->connection(nullptr); }), Store::noSecureStorageOpenMessage);
        // Settings without a key still save.
        EXPECT_EQ(*save(*target, settingsRequest(addressA, R"(,"apiKey":"")"))["hasApiKey"], JSValue(false));
    }
}

TEST_F(CustomAISettingsStoreTest, AKeyThatDoesNotMatchItsSettingsDoesNotOpen) {
    fs::create_directories(settings);
    const std::string garbage = wireBase64Encoded(std::vector<std::uint8_t>(60, 1));
    // The first row is the control, with address, purpose and members all right; its expected
    // value has quotes because the key is compared as compact JSON. Each other row breaks one
    // thing: another address, no address, an empty key, an extra member, another purpose, or bytes
    // that were never sealed. They all give the same message, so the caller does not learn which
    // check failed.
    const struct {
        std::string sealed;
        std::string expected;
    } rows[] = {
        {sealedText(R"({"endpoint":"http://127.0.0.1:8000/v1","apiKey":"k"})"), R"("k")"},
        {sealedText(R"({"endpoint":"http://127.0.0.1:9000/v1","apiKey":"k"})"), Store::unlockMessage},
        {sealedText(R"({"apiKey":"k"})"), Store::unlockMessage},
        {sealedText(R"({"endpoint":"http://127.0.0.1:8000/v1","apiKey":""})"), Store::unlockMessage},
        {sealedText(R"({"endpoint":"http://127.0.0.1:8000/v1","apiKey":"k","more":1})"), Store::unlockMessage},
        {sealedText(R"({"endpoint":"http://127.0.0.1:8000/v1","apiKey":"k"})", CoreSecretPurpose::accountSession),
         Store::unlockMessage},
        {garbage, Store::unlockMessage},
    };
    for (const auto& row : rows) {
        writeText(file, fileWithKey(row.sealed));
        const auto target = store();
        std::string key;
        const std::string failure = failureOf([&] { key = target->connection(nullptr)["apiKey"]->compact(); });
        EXPECT_EQ(failure == "(no failure)" ? key : failure, row.expected);
        // The storage works; it is this key that does not open.
        EXPECT_EQ(*target->settings(nullptr)["secureStorageAvailable"], JSValue(true));
    }
}

TEST_F(CustomAISettingsStoreTest, LinksAndOtherThingsInThePlaceOfTheFolderOrFile) {
    const fs::path elsewhere = folder.path() / "elsewhere";
    fs::create_directories(elsewhere);
    const auto target = store();
    save(*target, settingsRequest(addressA));
    // Moves a valid settings file out of the folder, so a link to it would read perfectly well if
    // it were followed. The refusals below therefore come from the link itself and not from what
    // it points to.
    fs::rename(file, elsewhere / Store::fileName);

    // A link at the file's place: refused by reads, removed (not followed) by remove.
    fs::create_symlink(elsewhere / Store::fileName, file);
    EXPECT_EQ(failureOf([&] { target->settings(nullptr); }), Store::fileMessage);
    EXPECT_EQ(failureOf([&] { save(*target, settingsRequest(addressA)); }), Store::fileMessage);
    EXPECT_EQ(target->remove().compact(), defaultsShown);
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_TRUE(fs::exists(elsewhere / Store::fileName));

    // A folder at the file's place.
    fs::create_directory(file);
    EXPECT_EQ(failureOf([&] { target->settings(nullptr); }), Store::fileMessage);
    // Removal takes away a link but refuses a folder, and it has its own message for this,
    // different from the one that reads give.
    EXPECT_EQ(failureOf([&] { target->remove(); }), Store::notRegularMessage);
    fs::remove(file);

    // A link or a file at the folder's place: refused by everything.
    fs::remove_all(settings);
    // In the link pass the target folder holds a valid file under the store's own file name, so
    // following the link would let reads succeed and removal delete that file. The existence check
    // after the operations guards against the latter.
    for (const bool link : {true, false}) {
        if (link)
            fs::create_directory_symlink(elsewhere, settings);
        else
            writeText(settings, "not a folder");
        const JSValue test = request(R"({"endpoint":"http://127.0.0.1:8000/v1"})");
        const std::function<void()> operations[] = {
            [&] { target->settings(nullptr); },
            [&] { target->connection(nullptr); },
            [&] { save(*target, settingsRequest(addressA)); },
            [&] { target->remove(); },
            [&] { target->connectionForTest(&test); },
        };
        for (const auto& operation : operations) EXPECT_EQ(failureOf(operation), Store::folderMessage) << link;
        EXPECT_TRUE(fs::exists(elsewhere / Store::fileName));
        // Removes the link and not the folder behind it, which frees the place for the plain file
        // of the second pass.
        fs::remove(settings);
    }
}

TEST_F(CustomAISettingsStoreTest, AFileChangingUnderAReadIsNotTrusted) {
    const auto target = store();
    save(*target, settingsRequest(addressA));
    const std::string saved = readText(file);
    // The added space leaves the JSON valid, so the first row can fail only because the file
    // changed and not because it does not parse. The second row also puts a new inode at the path,
    // but with equal bytes, and must succeed: contents decide, not the file's identity alone.
    const struct {
        std::string operation;
        std::function<void()> change;
        std::string expected;
    } rows[] = {
        // Another writer renames a new file over the path before it is opened.
        {"openRead",
         [&] {
             writeText(settings / "other", saved + " ");
             fs::rename(settings / "other", file);
         },
         Store::changedOpeningMessage},
        // One with the very bytes read is read as the new file.
        {"openRead",
         [&] {
             writeText(settings / "other", saved);
             fs::rename(settings / "other", file);
         },
         "(no failure)"},
        // The open file grows while it is read.
        {"read", [&] { std::ofstream(file, std::ios::app) << " "; }, Store::changedReadingMessage},
        {"openRead", [] { throw CoreFileError(CoreFileError::Code::denied); }, Store::storageMessage},
    };
    for (const auto& row : rows) {
        bool changed = false;
        ports.hook = [&](const std::string& operation, const std::string&) {
            if (operation != row.operation || changed) return;
            // Set before the change runs because the last row's change throws, and it must still
            // count as done. The flag also limits each change to the first matching operation, so
            // that a second read by the store finds a steady file.
            changed = true;
            row.change();
        };
        EXPECT_EQ(failureOf([&] { target->settings(nullptr); }), row.expected) << row.operation;
        ports.hook = nullptr;
        EXPECT_TRUE(changed);
        writeText(file, saved);
        // The same store must read normally once the file is restored, so a failed read leaves no
        // lasting state behind.
        EXPECT_EQ(*target->settings(nullptr)["model"]->string(), "llama");
    }
}

// A disk that moves a file's times at each look, or numbers an open file
// anew (rclone does both), while nothing changes it: the settings read and
// save again as on a steady disk, and a file rewritten with other bytes of
// its size while it is read is still refused.
TEST_F(CustomAISettingsStoreTest, LooksThatMoveWhileNothingChangesProveNothing) {
    // One pass makes the times move at each look, the other gives open files new numbers. Each
    // runs a first save, a save over an existing file and a connection, since all of these must
    // cope with looks that disagree.
    for (const bool renumbered : {false, true}) {
        SCOPED_TRACE(renumbered ? "numbered anew" : "moving times");
        fs::remove_all(settings);
        ports.renumbersOpenFiles = renumbered;
        ports.looks = renumbered ? nullptr : test::DelegatingFileSystem::flickeringTimes();
        const auto target = store();
        save(*target, settingsRequest(addressA));
        EXPECT_EQ(*target->settings(nullptr)["model"]->string(), "llama");
        EXPECT_EQ(failureOf([&] { save(*target, settingsRequest(addressA, R"(,"apiKey":"kept")")); }), "(no failure)");
        EXPECT_EQ(*target->connection(nullptr)["apiKey"]->string(), "kept");

        const std::string saved = readText(file);
        std::string other = saved;
        // Changes one letter and keeps the length, so the size gives nothing away and just a
        // comparison of the bytes can reveal the rewrite.
        other[other.find("llama")] = 'L';
        // Between the read and the read again that the moved looks call for.
        int opens = 0;
        ports.hook = [&](const std::string& operation, const std::string& path) {
            // The counter comes last in the condition, so it rises only for opens of the settings
            // file. The first open passes untouched and the second finds the altered bytes, which
            // then differ from those of the first read.
            if (operation != "openRead" || path != file.string() || ++opens != 2) return;
            writeText(file, other);
        };
        EXPECT_EQ(failureOf([&] { target->settings(nullptr); }), Store::changedReadingMessage);
        ports.hook = nullptr;
        EXPECT_EQ(opens, 2);
    }
    ports.renumbersOpenFiles = false;
    ports.looks = nullptr;
}

TEST_F(CustomAISettingsStoreTest, TestingAServer) {
    const auto target = store();
    save(*target, settingsRequest(addressA, R"(,"apiKey":"stored")"));
    int opens = 0;
    ports.hook = [&](const std::string& operation, const std::string&) { opens += operation == "openRead"; };
    // The last member records whether the store may open its file. That is expected just when the
    // address is valid and apiKey is left out, as only then is the stored key of interest. Port
    // 9000 without a key does read the file, but gets no key because the stored one belongs to
    // port 8000.
    const struct {
        std::string request;
        std::string expected;  // endpoint and key, or the failure
        bool readsFile;
    } rows[] = {
        {R"({"endpoint":"http://127.0.0.1:8000/v1","apiKey":"new"})", "http://127.0.0.1:8000/v1 new", false},
        {R"({"endpoint":"http://127.0.0.1:8000/v1","apiKey":""})", "http://127.0.0.1:8000/v1 (none)", false},
        {R"({"endpoint":"http://localhost:8000/v1/"})", "http://127.0.0.1:8000/v1 stored", true},
        {R"({"endpoint":"http://127.0.0.1:9000/v1"})", "http://127.0.0.1:9000/v1 (none)", true},
        {R"({})", Store::endpointMessage, false},
        {R"({"endpoint":5})", Store::endpointMessage, false},
        {R"({"endpoint":"http://127.0.0.1:8000/v1","model":"m"})", Store::unsupportedFieldsMessage, false},
        {R"({"endpoint":"http://127.0.0.1:8000/v1","apiKey":"a b"})", Store::keyMessage, false},
        {"[]", Store::notObjectMessage, false},
    };
    for (const auto& row : rows) {
        // Counts start again for each row, so the save above and earlier rows do not add to the
        // result.
        opens = 0;
        const JSValue value = request(row.request);
        std::string answer;
        const std::string failure = failureOf([&] {
            const auto found = target->connectionForTest(&value);
            answer = found.endpoint + " " + found.apiKey.value_or("(none)");
        });
        EXPECT_EQ(failure == "(no failure)" ? answer : failure, row.expected) << row.request;
        EXPECT_EQ(opens > 0, row.readsFile) << row.request;
    }
    EXPECT_EQ(failureOf([&] { target->connectionForTest(nullptr); }), Store::notObjectMessage);
}

TEST_F(CustomAISettingsStoreTest, ASaveNeverReplacesAFileAnotherStoreWroteMeanwhile) {
    const auto first = store();
    const auto second = store();
    save(*first, settingsRequest(addressA, R"(,"apiKey":"old")"));
    // While the second object writes, the first saves a new key.
    bool raced = false;
    ports.hook = [&](const std::string& operation, const std::string&) {
        if (operation != "createExclusive" || raced) return;
        // Must be set before the nested save, which itself calls createExclusive through the same
        // wrapper; otherwise the hook would call itself without end.
        raced = true;
        save(*first, settingsRequest(addressA, R"(,"apiKey":"new")"));
    };
    // The second store's request has no apiKey, so it would carry over "old", the key in the file
    // before the race. Writing that would silently undo the first store's new key, which is why
    // the save has to fail instead.
    EXPECT_EQ(failureOf([&] { save(*second, settingsRequest(addressA)); }), Store::storageMessage);
    ports.hook = nullptr;
    EXPECT_TRUE(raced);
    EXPECT_EQ(*first->connection(nullptr)["apiKey"]->string(), "new");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(CustomAISettingsStoreTest, AFailedWriteLeavesThePreviousFile) {
    const auto target = store();
    save(*target, settingsRequest(addressA, R"(,"apiKey":"kept")"));
    const std::string before = readText(file);
    // Each pass makes one step of a save fail. The folder already exists, so the first case also
    // relies on makeDirectory being called for it anyway. The hook refuses each call of the chosen
    // operation, so cleaning up the temporary file must work without it.
    for (const std::string failing : {"makeDirectory", "createExclusive", "write", "sync", "rename"}) {
        ports.hook = [&](const std::string& operation, const std::string&) {
            if (operation == failing) throw CoreFileError(CoreFileError::Code::noSpace);
        };
        // The request changes both the address and the key, so any part of it that reached the
        // settings file would show in the comparison with the bytes saved before.
        EXPECT_EQ(failureOf([&] { save(*target, settingsRequest(addressB, R"(,"apiKey":"other")")); }),
                  Store::storageMessage)
            << failing;
        ports.hook = nullptr;
        EXPECT_EQ(readText(file), before) << failing;
        EXPECT_TRUE(leftovers().empty()) << failing;
    }
    EXPECT_EQ(*target->connection(nullptr)["apiKey"]->string(), "kept");
}

}  // namespace customaisettingstest
}  // namespace orvane
