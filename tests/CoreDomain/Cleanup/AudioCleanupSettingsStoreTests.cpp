/*
 * Checks the store that keeps the audio cleanup switch in a small JSON file: what it writes, what
 * it agrees to read and when it refuses to save. A missing file means enabled, but a file that is
 * present and unacceptable is an error and does not fall back to that default. Each test works in
 * its own temporary folder, and `cleanupFailure` turns a thrown error into the message compared
 * here. A save goes through a temporary file, which gives the test of a competing writer its
 * moment to step in.
 */
#include "CoreDomain/Cleanup/AudioCleanupSettingsStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "CoreDomain/Cleanup/CleanupFixtures.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::cleanupFailure;

// The refusals in these tests share this one message, so a passing check shows that the store
// refused, not which rule made it do so.
const std::string kSettingsFailure = AudioCleanupSettingsStore::failureMessage;

// The `profile` folder is not created up front, so a test that skips `write` also covers a store
// whose folder does not exist yet. `folder_`, `fileSystem` and `ids` come before `store` because
// its initialiser or its name maker uses them.
class SettingsFolder {
    test::TempFolder folder_{"orvane-cleanup-settings"};

public:
    std::string directory() const { return (folder_.path() / "profile").string(); }
    fs::path file() const { return fs::path(directory()) / "audio-cleanup-settings.json"; }
    void write(const std::string& text, mode_t mode = 0600) const {
        fs::create_directories(directory());
        // The mode is set after writing, since the permissions of a newly created file are subject
        // to the umask; chmod makes them exactly `mode`.
        test::writeFileBytes(file(), text);
        ::chmod(file().c_str(), mode);
    }

    PosixCoreFileSystem fileSystem;
    int ids = 0;
    AudioCleanupSettingsStore store{directory(), fileSystem, [this] { return std::to_string(++ids); }};
};

TEST(AudioCleanupSettingsStore, NoFileMeansEnabledAndASaveWritesTheExactBytes) {
    SettingsFolder folder;
    EXPECT_TRUE(folder.store.enabled());
    folder.store.setEnabled(false);
    EXPECT_EQ(test::readFileBytes(folder.file()), "{\"schemaVersion\":1,\"enabled\":false}\n");
    EXPECT_FALSE(folder.store.enabled());
    folder.store.setEnabled(true);
    // 34 characters of JSON and the newline. The text for false is one byte longer, so the size
    // also shows that no tail of the earlier save was left behind.
    EXPECT_EQ(test::readFileBytes(folder.file()).size(), 35u);
    EXPECT_TRUE(folder.store.enabled());
    // One entry in the folder means that neither save left its temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.directory()), fs::directory_iterator()), 1);
    EXPECT_EQ(AudioCleanupSettingsStore::json(true).compact(), R"({"schemaVersion":1,"enabled":true})");
}

TEST(AudioCleanupSettingsStore, ReadsOnlyAPrivateSingleLinkFileOfTheRightShape) {
    struct Case {
        std::string name;
        std::string text;
        mode_t mode;
        bool valid;
    };
    std::string padded = R"({"schemaVersion":1,"enabled":false})";
    // The spaces go in after the opening brace, where JSON allows them. The text has 35 bytes, so
    // 4061 spaces bring it to exactly 4096, the largest accepted size; the one extra space below
    // crosses the limit.
    padded.insert(1, std::string(4096 - padded.size(), ' '));
    std::string tooLong = padded;
    tooLong.insert(1, " ");
    const std::vector<Case> cases = {
        {"4,096 bytes with spaces", padded, 0600, true},
        {"4,097 bytes", tooLong, 0600, false},
        {"reversed order", R"({"enabled":false,"schemaVersion":1})", 0600, true},
        {"mode 0644", R"({"schemaVersion":1,"enabled":false})", 0644, false},
        {"mode 0660", R"({"schemaVersion":1,"enabled":false})", 0660, false},
        {"extra member", R"({"schemaVersion":1,"enabled":false,"extra":1})", 0600, false},
        {"schemaVersion 2", R"({"schemaVersion":2,"enabled":false})", 0600, false},
        {"enabled not a boolean", R"({"schemaVersion":1,"enabled":0})", 0600, false},
        {"not JSON", "enabled", 0600, false},
        {"not UTF-8", "{\"schemaVersion\":1,\"enabled\":false,\"\xff\":1}", 0600, false},
    };
    for (const Case& c : cases) {
        SettingsFolder folder;
        folder.write(c.text, c.mode);
        if (c.valid) {
            // The valid files all say false, because true is also the answer for a missing file
            // and would not prove that the file was read.
            EXPECT_FALSE(folder.store.enabled()) << c.name;
        } else {
            EXPECT_EQ(cleanupFailure([&] { folder.store.enabled(); }), kSettingsFailure) << c.name;
        }
    }

    SettingsFolder linked;
    linked.write(R"({"schemaVersion":1,"enabled":false})");
    // A second name raises the link count to two, which both reading and saving refuse.
    fs::create_hard_link(linked.file(), fs::path(linked.directory()) / "second-link");
    EXPECT_EQ(cleanupFailure([&] { linked.store.enabled(); }), kSettingsFailure);
    EXPECT_EQ(cleanupFailure([&] { linked.store.setEnabled(true); }), kSettingsFailure);
    // The text was written without the final newline that a save adds, so equal bytes show that
    // the file was not rewritten.
    EXPECT_EQ(test::readFileBytes(linked.file()), R"({"schemaVersion":1,"enabled":false})");

    PosixCoreFileSystem fileSystem;
    // A relative directory is refused by the constructor itself, before any setting is read or
    // saved.
    EXPECT_EQ(cleanupFailure([&] { AudioCleanupSettingsStore("settings", fileSystem, [] { return "x"; }); }),
              kSettingsFailure);
}

TEST(AudioCleanupSettingsStore, ASaveFailsWhenAnotherWriterReplacedTheFileAndKeepsTheirs) {
    SettingsFolder folder;
    folder.write(R"({"schemaVersion":1,"enabled":true})");
    test::DelegatingFileSystem hooked;
    const std::string theirs = R"({"schemaVersion":1,"enabled":false})";
    bool replaced = false;
    // The other writer strikes once, when the save is about its temporary file. The save must
    // therefore compare the target again before replacing it; relying on what it saw at the start
    // would overwrite the newer setting.
    hooked.hook = [&](const std::string& operation, const std::string& target) {
        if (!replaced && operation == "createExclusive" && target.ends_with(".tmp")) {
            replaced = true;
            test::writeFileBytes(folder.file(), theirs);
        }
    };
    AudioCleanupSettingsStore store(folder.directory(), hooked, [] { return "mine"; });
    EXPECT_EQ(cleanupFailure([&] { store.setEnabled(true); }), kSettingsFailure);
    EXPECT_EQ(test::readFileBytes(folder.file()), theirs);
    // The failed save must also clear away its temporary file, leaving just the other writer's.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.directory()), fs::directory_iterator()), 1);
}

TEST(AudioCleanupSettingsStore, AFolderOfAnotherUserIsRefused) {
    if (!orvane::testing::mayGiveFilesAway()) {
        GTEST_SKIP() << "needs root: without it the checking child keeps the user who owns the folder";
    }
    SettingsFolder folder;
    folder.write(R"({"schemaVersion":1,"enabled":false})");
    // As nobody the folder (owned by the test's user) is someone else's.
    const int status = orvane::testing::runUnprivileged([&] {
        // The file system and store are built inside the child, so the folder is judged under the
        // changed user. The verdict travels back as the exit status, 0 for the expected refusal,
        // because a gtest failure recorded in a child process would not reach the parent.
        PosixCoreFileSystem fileSystem;
        AudioCleanupSettingsStore store(folder.directory(), fileSystem, [] { return "x"; });
        return cleanupFailure([&] { store.enabled(); }) == kSettingsFailure ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace orvane
