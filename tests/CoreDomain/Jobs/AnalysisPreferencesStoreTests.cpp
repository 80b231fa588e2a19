/*
 * Checks a store that keeps one small JSON record in a settings folder, using real files with real
 * modes, links and owners. Each test builds a Settings, arranges the folder through it, calls get
 * or save and then looks at the bytes and the number of entries in the folder. A missing file
 * yields the default, but a file that is present and unacceptable is a failure and never falls
 * back to it. The save tests use the file system's hook to interfere between the steps of a save,
 * and expect the file on disk to survive and no temporary file to remain.
 */
#include "CoreDomain/Jobs/AnalysisPreferencesStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "CoreDomain/Jobs/AnalysisJobError.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/SettingsFiles.hpp"
#include "support/TempFiles.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
// Shared by refused reads and failed saves, so tests that expect it do not tell the causes apart.
// A relative folder and an invalid choice have messages of their own.
const std::string kFailure = AnalysisPreferencesStore::failureMessage;

// Returns an empty text when nothing is thrown. Another exception type passes through and fails
// the test, so a raw file error leaking out of the store does not go unnoticed.
std::string preferencesFailure(const std::function<void()>& operation) {
    try {
        operation();
        return "";
    } catch (const AnalysisJobError& error) {
        return error.message();
    }
}

// The order of the members matters: store is built from root and fileSystem and has to be declared
// after them. Its id function captures this, so a Settings must stay where it was built and not be
// copied.
struct Settings {
    test::TempFolder root{"orvane-analysis-preferences"};
    test::DelegatingFileSystem fileSystem;
    int ids = 0;
    // Only names the folder; it exists once write, a test or a save has created it.
    std::string directory() const { return (root.path() / "settings").string(); }
    fs::path file() const { return fs::path(directory()) / AnalysisPreferencesStore::fileName; }
    // The ids run t1, t2 and so on, so they are predictable and differ within one fixture.
    AnalysisPreferencesStore store{directory(), fileSystem, [this] { return "t" + std::to_string(++ids); }};

    // Modes are set with chmod after creation because the umask could otherwise take bits away,
    // and several cases depend on the exact mode.
    void write(const std::string& text, mode_t mode = 0600) const {
        fs::create_directories(directory());
        ::chmod(directory().c_str(), 0700);
        test::putSettingsFile(file(), text);
        ::chmod(file().c_str(), mode);
    }
    // Counts hidden files too, so a leftover temporary file is found whatever its name. The folder
    // must exist, or the iterator throws.
    std::size_t entryCount() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory()), fs::directory_iterator()));
    }
};

TEST(AnalysisPreferencesStore, MissingFolderOrFileGivesTheDefaultAndCreatesNothing) {
    Settings settings;
    EXPECT_EQ(settings.store.get().compact(), R"({"schemaVersion":1,"automaticAnalysis":true})");
    EXPECT_FALSE(fs::exists(settings.directory()));
    fs::create_directories(settings.directory());
    ::chmod(settings.directory().c_str(), 0755);
    EXPECT_EQ(settings.store.get().compact(), R"({"schemaVersion":1,"automaticAnalysis":true})");
    // Reading the default does not write it to disk, even when the folder is there.
    EXPECT_EQ(settings.entryCount(), 0u);
    EXPECT_EQ(preferencesFailure([] {
                  PosixCoreFileSystem port;
                  AnalysisPreferencesStore("relative", port, [] { return ""; });
              }),
              AnalysisPreferencesStore::directoryMessage);
}

TEST(AnalysisPreferencesStore, OnlyATrustedWellFormedFileIsRead) {
    // The keys stand in the opposite order from the one the store writes. Reading this succeeds
    // and gives back the usual order, so the order in the file carries no meaning.
    const std::string good = "{\"automaticAnalysis\":false,\"schemaVersion\":1}\n";
    std::string big = "{\"schemaVersion\":1,\"automaticAnalysis\":false}";
    // Blanks after the closing brace keep the JSON valid, so the size of 4,097 bytes is the sole
    // reason for the refusal.
    big.append(4097 - big.size(), ' ');
    struct Case {
        const char* name;
        std::string text;
        mode_t mode;
        std::function<void(const Settings&)> arrange;
        bool readable;
    };
    const std::vector<Case> cases{
        {"members in reverse order", good, 0600, {}, true},
        {"a third member", R"({"schemaVersion":1,"automaticAnalysis":false,"x":1})", 0600, {}, false},
        {"schema version 2", R"({"schemaVersion":2,"automaticAnalysis":false})", 0600, {}, false},
        {"a text flag", R"({"schemaVersion":1,"automaticAnalysis":"true"})", 0600, {}, false},
        {"4,097 bytes", big, 0600, {}, false},
        {"not JSON", "{", 0600, {}, false},
        {"mode 0640", good, 0640, {}, false},
        {"a second hard link", good, 0600,
         [](const Settings& s) { fs::create_hard_link(s.file(), fs::path(s.directory()) / "other"); }, false},
        {"a symbolic link at the path", good, 0600,
         [](const Settings& s) {
             // The real file keeps its content, mode and owner under another name, so it is the
             // link at the expected path that gets refused.
             fs::rename(s.file(), fs::path(s.directory()) / "real.json");
             fs::create_symlink(fs::path(s.directory()) / "real.json", s.file());
         },
         false},
        {"a folder writable by others", good, 0600, [](const Settings& s) { ::chmod(s.directory().c_str(), 0757); },
         false},
        {"a folder writable by the group", good, 0600, [](const Settings& s) { ::chmod(s.directory().c_str(), 0770); },
         false},
        {"a folder of mode 0755", good, 0600, [](const Settings& s) { ::chmod(s.directory().c_str(), 0755); }, true},
    };
    for (const Case& c : cases) {
        Settings settings;
        settings.write(c.text, c.mode);
        // Runs after the write, since it changes what was written. Entries with {} hold an empty
        // function, and calling one would throw.
        if (c.arrange) c.arrange(settings);
        const std::string before = test::settingsFileText(settings.file());
        std::string result;
        // If get throws, result stays empty; it is compared only for the readable cases.
        const std::string failure = preferencesFailure([&] { result = settings.store.get().compact(); });
        if (c.readable) {
            EXPECT_EQ(result, R"({"schemaVersion":1,"automaticAnalysis":false})") << c.name;
        } else {
            EXPECT_EQ(failure, kFailure) << c.name;
        }
        EXPECT_EQ(test::settingsFileText(settings.file()), before) << c.name;
    }
}

TEST(AnalysisPreferencesStore, FilesAndFoldersOfAnotherUserAreRefused) {
    // Handing a file to another user takes root privileges, so the test is skipped without them.
    // Root can open the file whatever its owner, which means the refusal has to come from a check
    // of the owner and not from a denied open.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
    for (bool folder : {false, true}) {
        Settings settings;
        // The modes are the accepted ones, 0600 and 0700, so the owner is all that is wrong.
        settings.write(R"({"schemaVersion":1,"automaticAnalysis":false})");
        const std::string path = folder ? settings.directory() : settings.file().string();
        ASSERT_EQ(::chown(path.c_str(), testing::nobodyID, testing::nobodyID), 0);
        EXPECT_EQ(preferencesFailure([&] { settings.store.get(); }), kFailure) << (folder ? "folder" : "file");
    }
}

TEST(AnalysisPreferencesStore, ASaveWritesTheCompactRecordPrivately) {
    Settings settings;
    // The folder does not exist yet, so save has to create it. The input has its keys reversed and
    // comes back in the order of the stored format.
    EXPECT_EQ(settings.store.save(JSValue::parse(R"({"automaticAnalysis":false,"schemaVersion":1})")).compact(),
              R"({"schemaVersion":1,"automaticAnalysis":false})");
    EXPECT_EQ(test::settingsFileText(settings.file()), "{\"schemaVersion\":1,\"automaticAnalysis\":false}\n");
    // 45 characters of JSON and one newline.
    EXPECT_EQ(fs::file_size(settings.file()), 46u);
    struct stat info {};
    ASSERT_EQ(::stat(settings.file().c_str(), &info), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those have to be clear
    // too.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(settings.entryCount(), 1u);
    EXPECT_EQ(settings.store.get().compact(), R"({"schemaVersion":1,"automaticAnalysis":false})");

    // A second save replaces the file; an invalid value leaves it alone.
    settings.store.save(JSValue::parse(R"({"schemaVersion":1,"automaticAnalysis":true})"));
    EXPECT_EQ(test::settingsFileText(settings.file()), "{\"schemaVersion\":1,\"automaticAnalysis\":true}\n");
    // The value is refused before the file changes: the record of the save before it is still
    // there, and no second entry appeared.
    EXPECT_EQ(preferencesFailure([&] {
                  settings.store.save(JSValue::parse(R"({"schemaVersion":1,"automaticAnalysis":false,"x":1})"));
              }),
              AnalysisPreferencesStore::invalidChoiceMessage);
    EXPECT_EQ(test::settingsFileText(settings.file()), "{\"schemaVersion\":1,\"automaticAnalysis\":true}\n");
    EXPECT_EQ(settings.entryCount(), 1u);
}

TEST(AnalysisPreferencesStore, AFileReplacedDuringASaveIsKeptAndTheSaveFails) {
    // Covers a file replaced by another and a file appearing where there was none. A save has to
    // notice both before it puts its own file in place.
    for (bool existedBefore : {true, false}) {
        Settings settings;
        if (existedBefore)
            settings.write(R"({"schemaVersion":1,"automaticAnalysis":true})"
                           "\n");
        else
            fs::create_directories(settings.directory());
        // Of the size of the file before, other bytes: a file is told by its bytes.
        const std::string other = "{\"automaticAnalysis\":true,\"schemaVersion\":1}\n";
        settings.fileSystem.hook = [&](const std::string& operation, const std::string& target) {
            // Right after the temporary file is created, another writer replaces the file.
            if (operation == "createExclusive" && target.ends_with(".tmp")) {
                // Written under another name in the same folder and then renamed, so the other
                // file arrives whole. The rename bypasses the hooked file system.
                const fs::path theirs = fs::path(settings.directory()) / "theirs";
                test::putSettingsFile(theirs, other);
                ::chmod(theirs.c_str(), 0600);
                fs::rename(theirs, settings.file());
            }
        };
        EXPECT_EQ(preferencesFailure(
                      [&] { settings.store.save(JSValue::parse(R"({"schemaVersion":1,"automaticAnalysis":false})")); }),
                  kFailure);
        // The hook refers to other, which is destroyed before settings at the end of the round, so
        // it must not stay installed.
        settings.fileSystem.hook = nullptr;
        EXPECT_EQ(test::settingsFileText(settings.file()), other);
        EXPECT_EQ(settings.entryCount(), 1u) << "the temporary file is removed";
    }
}

TEST(AnalysisPreferencesStore, AFailingDiskLeavesTheFileAndNoTemporaryFile) {
    // Fails at successive stages: while the temporary file is being filled, while it is flushed,
    // and when it is complete and about to take the place of the old one.
    for (const char* failing : {"write", "sync", "rename"}) {
        Settings settings;
        settings.write("{\"schemaVersion\":1,\"automaticAnalysis\":true}\n");
        settings.fileSystem.hook = [&](const std::string& operation, const std::string&) {
            // The disk error is a CoreFileError, but the helper below catches only
            // AnalysisJobError, so save has to translate it for the test to pass.
            if (operation == failing) throw CoreFileError(CoreFileError::noSpace);
        };
        EXPECT_EQ(preferencesFailure(
                      [&] { settings.store.save(JSValue::parse(R"({"schemaVersion":1,"automaticAnalysis":false})")); }),
                  kFailure)
            << failing;
        settings.fileSystem.hook = nullptr;
        EXPECT_EQ(test::settingsFileText(settings.file()), "{\"schemaVersion\":1,\"automaticAnalysis\":true}\n");
        EXPECT_EQ(settings.entryCount(), 1u) << failing;
    }
}

}  // namespace
}  // namespace orvane
