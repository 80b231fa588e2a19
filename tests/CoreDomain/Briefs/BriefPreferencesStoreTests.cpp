/*
 * Checks the brief preferences store on real files in a temporary folder: what it accepts as
 * settings, the form it saves, and the reads and saves it refuses. A test prepares the folder
 * through the Settings holder, calls the store, and compares compact JSON, failure texts and the
 * names left in the folder. The store reaches the disk through a delegating file system, whose
 * hook lets a test act in the middle of a save.
 */
#include "CoreDomain/Briefs/BriefPreferencesStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "CoreDomain/Briefs/BriefJobsError.hpp"
#include "CoreDomain/Briefs/BriefFixtures.hpp"
#include "CoreJS/MutexLock.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/SettingsFiles.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::briefs::failureOf;
const std::string kInvalidSettings = BriefPreferencesStore::invalidMessage;
const std::string kSettingsStorage = BriefPreferencesStore::storageMessage;
// The tests compare compact text, so the order of the keys in these constants counts as much as
// their values.
const std::string kDefault =
    R"({"schemaVersion":4,"automaticTargetId":null,"processingAuthorizations":{"codex-cli":false,"claude-cli":false}})";
const std::string kVersion4 =
    R"({"schemaVersion":4,"automaticTargetId":"claude-cli","processingAuthorizations":{"codex-cli":true,"claude-cli":true}})";

// The store is declared last because it is built from the members above it. Its id callback holds
// this, so a Settings object must stay where it was created and not be copied or moved.
struct Settings {
    test::TempFolder root{"orvane-brief-preferences"};
    test::DelegatingFileSystem fileSystem;
    int ids = 0;
    // The folder below the temporary root is not created here, which lets a test start without
    // one.
    std::string directory() const { return (root.path() / "settings").string(); }
    fs::path file() const { return fs::path(directory()) / BriefPreferencesStore::fileName; }
    BriefPreferencesStore store{directory(), fileSystem, [this] { return "t" + std::to_string(++ids); }};

    void write(const std::string& text) const {
        fs::create_directories(directory());
        test::putSettingsFile(file(), text);
    }
    // read() is called with the store's lock held. The guard lives inside the body, so a throwing
    // read still releases the lock. The result is empty when the read succeeds.
    std::string readFailure() {
        return failureOf([&] {
            MutexLock guard(store.lock);
            store.read();
        });
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(directory())) out.push_back(entry.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted to be comparable.
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST(BriefPreferencesStore, NoFolderOrNoFileReadsAsNothing) {
    for (bool folder : {false, true}) {
        Settings settings;
        if (folder) fs::create_directories(settings.directory());
        {
            // The guard's scope ends before current() is called, which these tests call without
            // holding the lock.
            MutexLock guard(settings.store.lock);
            EXPECT_FALSE(settings.store.read());
        }
        // read() reports that there is nothing, and current() turns that into the default settings
        // without writing them.
        EXPECT_EQ(settings.store.current().compact(), kDefault);
        EXPECT_EQ(fs::exists(settings.directory()), folder) << "reading creates nothing";
    }
    // A relative path is refused by the constructor already, before any read or save.
    EXPECT_EQ(failureOf([] {
                  test::DelegatingFileSystem files;
                  BriefPreferencesStore("relative", files, [] { return "x"; });
              }),
              BriefPreferencesStore::directoryMessage);
}

// Every case starts in its own folder. Bad content or a wrong kind of file at the settings path
// gives the invalid-settings text, while a plain file where the folder should be gives the storage
// text.
TEST(BriefPreferencesStore, OnlyOneWellFormedFileOfAtMost8192BytesIsRead) {
    // Padding inside the JSON text keeps it valid at any size.
    auto sized = [](std::size_t bytes) {
        std::string text = kVersion4;
        // The spaces go in right after the opening brace, where JSON allows them. The wanted size
        // must not be smaller than the text, or the unsigned subtraction would wrap.
        text.insert(1, std::string(bytes - text.size(), ' '));
        return text;
    };
    struct Case {
        const char* name;
        std::function<void(Settings&)> prepare;
        std::string expected;  // failure text, or "" when read
    };
    const std::vector<Case> cases{
        {"8192 bytes", [&](Settings& s) { s.write(sized(8192)); }, ""},
        {"8193 bytes", [&](Settings& s) { s.write(sized(8193)); }, kInvalidSettings},
        {"two links",
         [](Settings& s) {
             s.write(kVersion4);
             // The content is valid; only the second name for the same file makes the read fail.
             fs::create_hard_link(s.file(), fs::path(s.directory()) / "second");
         },
         kInvalidSettings},
        {"a folder at the path", [](Settings& s) { fs::create_directories(s.file()); }, kInvalidSettings},
        {"empty object", [](Settings& s) { s.write("{}\n"); }, kInvalidSettings},
        {"broken JSON", [](Settings& s) { s.write("{\"schemaVersion\":4,"); }, kInvalidSettings},
        {"not UTF-8", [](Settings& s) { s.write("{\"schemaVersion\":4,\"x\":\"\xff\"}"); }, kInvalidSettings},
        {"a file at the folder's path",
         [](Settings& s) {
             fs::create_directories(s.root.path());
             test::putSettingsFile(s.directory(), "x");
         },
         kSettingsStorage},
    };
    for (const Case& c : cases) {
        Settings settings;
        c.prepare(settings);
        EXPECT_EQ(settings.readFailure(), c.expected) << c.name;
    }
}

// A version 1 file is converted when read: its null default provider becomes a null target, and
// the authorization it lacks for claude-cli becomes false. Reading alone leaves the file as it is;
// the save writes the new form.
TEST(BriefPreferencesStore, SavesWriteTheCompactCurrentForm) {
    Settings settings;
    settings.write(
        R"({"schemaVersion":1,"generationMode":"manual","defaultProvider":null,"processingAuthorizations":{"codex-cli":true}})");
    const std::string converted =
        R"({"schemaVersion":4,"automaticTargetId":null,"processingAuthorizations":{"codex-cli":true,"claude-cli":false}})";
    EXPECT_EQ(settings.store.current().compact(), converted);
    EXPECT_EQ(settings.store.save(settings.store.current()).compact(), converted);
    // The file ends with a line break that the returned compact text does not have.
    EXPECT_EQ(test::settingsFileText(settings.file()), converted + "\n");
    EXPECT_EQ(settings.store.save(JSValue::parse(kVersion4)).compact(), kVersion4) << "a second save in a row";
    EXPECT_EQ(test::settingsFileText(settings.file()), kVersion4 + "\n");

    Settings fresh;
    EXPECT_EQ(fresh.store.save(JSValue::parse(kVersion4)).compact(), kVersion4) << "the folder is created";
    EXPECT_EQ(test::settingsFileText(fresh.file()), kVersion4 + "\n");
    // Only the settings file may remain, so the temporary file of the save has to be gone.
    EXPECT_EQ(fresh.names(), std::vector<std::string>{BriefPreferencesStore::fileName});
}

TEST(BriefPreferencesStore, RefusedSavesChangeNothing) {
    for (const char* damaged : {"{}", "{broken"}) {
        Settings settings;
        settings.write(damaged);
        // The new settings are valid here, but a save looks at the existing file first and fails
        // when that cannot be read as settings.
        EXPECT_EQ(failureOf([&] { settings.store.save(JSValue::parse(kVersion4)); }), kInvalidSettings) << damaged;
        EXPECT_EQ(test::settingsFileText(settings.file()), damaged) << "a damaged file is never replaced";
    }
    Settings settings;
    settings.write(kVersion4);
    const JSValue unknown = JSValue::parse(
        R"({"schemaVersion":4,"automaticTargetId":"codex","processingAuthorizations":{"codex-cli":true,"claude-cli":true}})");
    // "codex" is not one of the target ids, "codex-cli" is. The choice is refused with a text of
    // its own, and the folder listing shows that no temporary file stays behind.
    EXPECT_EQ(failureOf([&] { settings.store.save(unknown); }), BriefPreferencesStore::invalidChoiceMessage);
    EXPECT_EQ(settings.names(), std::vector<std::string>{BriefPreferencesStore::fileName}) << "no temporary file";
}

TEST(BriefPreferencesStore, AnotherWriterDuringASaveKeepsItsFile) {
    // Covers both a file that is swapped for another and a file that appears where the save had
    // found none.
    for (bool existedBefore : {true, false}) {
        Settings settings;
        if (existedBefore)
            settings.write(kDefault);
        else
            fs::create_directories(settings.directory());
        settings.fileSystem.hook = [&](const std::string& operation, const std::string& target) {
            // Between the save's first read and its second one, another writer replaces the file.
            if (operation == "createExclusive" && target.ends_with(".tmp")) {
                const fs::path theirs = fs::path(settings.directory()) / "theirs";
                test::putSettingsFile(theirs, kVersion4);
                // The rename puts a different file at the settings path in one step, so the save
                // meets a complete and valid file that is not the one it read.
                fs::rename(theirs, settings.file());
            }
        };
        EXPECT_EQ(failureOf([&] { settings.store.save(JSValue::parse(kDefault)); }), kSettingsStorage);
        settings.fileSystem.hook = nullptr;
        // The other writer's version 4 settings survive; the defaults that the refused save
        // carried are not written.
        EXPECT_EQ(test::settingsFileText(settings.file()), kVersion4);
        EXPECT_EQ(settings.names(), std::vector<std::string>{BriefPreferencesStore::fileName});
    }
}

}  // namespace
}  // namespace orvane
