/*
 * Checks that the settings store reads and replaces one JSON file without losing another writer's
 * work. Each test gets a fresh temporary folder, a store over it and a delegating file system
 * whose hook sees file operations and can act or throw in the middle of a save. Test files are put
 * in place directly, past the store, and results are compared both through get() and as bytes on
 * disk. Refusals are told apart by their message: a failed read, a failed save, a document that is
 * too large or one that is invalid.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/MeetingAssistantSettingsStore.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreJS/JSNumber.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/SettingsFiles.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace assistant_settings_tests {

namespace fs = std::filesystem;
using Store = MeetingAssistantSettingsStore;
using Preferences = MeetingAssistantPreferences;

// A valid document without a calendarRules key, so that key may be absent on input. Tests vary it
// only by white space at the end.
const std::string kMinimal =
    R"({"schemaVersion":1,"assistanceEnabled":true,"launchAtLogin":false,"calendarEnabled":true,)"
    R"("selectedCalendarIds":[],"automaticRecordingEnabled":false,"seriesRules":[]})";

using test::putSettingsFile;
using test::settingsFileText;

// Another writer: a new file renamed over the old one (a new inode).
void replaceFile(const fs::path& path, const std::string& bytes) {
    // It lies in the same folder as the target so that the rename stays on one file system and
    // swaps the file in one step.
    fs::path other = path.parent_path() / "other-writer.tmp";
    putSettingsFile(other, bytes);
    fs::rename(other, path);
}

// A message of the store's failure, or "" when the call succeeded.
template <typename Call>
std::string failureOf(Call&& call) {
    // Only CalendarError is caught; an unrelated exception type escapes and fails the test.
    try {
        call();
    } catch (const CalendarError& error) {
        EXPECT_EQ(error.rpcCode(), -32000);
        return error.message();
    }
    return "";
}

// A document whose file, with its line feed, has exactly `bytes` bytes:
// recording rules of one fixed shape whose ids fill what is left.
Preferences documentOfFileSize(std::size_t bytes) {
    Preferences document;
    auto fileSize = [&] { return document.json().compact().size() + 1; };
    auto addRule = [&](std::size_t idLength) {
        // The index keeps five digits for up to 90000 rules, so rules differ in length only by
        // their id and no two share an id or a series. idLength must be at least 5, or the
        // unsigned subtraction below wraps.
        std::string index = std::to_string(10000 + document.calendarRules.size());
        document.calendarRules.push_back({std::string(idLength - index.size(), 'i') + index, "c", "s" + index, true,
                                          std::string(64, 'f'), Preferences::Rule::Scope::occurrence(1)});
    };
    const std::size_t empty = fileSize();
    addRule(8);
    // What one more rule adds besides its id, with its comma.
    const std::size_t overhead = fileSize() - empty - 8 + 1;
    std::size_t size = fileSize();
    // Each pass must leave more than one overhead for the last rule. Were overhead 200, the loop
    // would run while more than 912 bytes are left and take 712 of them, so more than 200 remain.
    while (bytes - size > 2 * overhead + 512) {
        addRule(512);
        size += overhead + 512;
    }
    addRule(bytes - size - overhead);
    // The loop only adds up sizes, so the sum is checked here against the real serialized length.
    EXPECT_EQ(fileSize(), bytes);
    return document;
}

class MeetingAssistantSettingsStoreTest : public ::testing::Test {
protected:
    // Members are initialized in this order and the later ones use the earlier, so temp has to
    // stay first and store last.
    test::TempFolder temp{"orvane-assistant-settings"};
    fs::path folder = temp / "settings";
    fs::path file = folder / Store::fileName;
    std::shared_ptr<test::DelegatingFileSystem> port = std::make_shared<test::DelegatingFileSystem>();
    Store store{folder.string(), port};

    // The folder starts out missing and save() creates it, so only tests that need it beforehand
    // call this.
    void makeFolder() { fs::create_directories(folder); }
};

TEST_F(MeetingAssistantSettingsStoreTest, MissingFolderOrFileGivesTheDefaultDocument) {
    // The empty revision stands for a file that does not exist yet.
    EXPECT_EQ(store.get(), (Store::Saved{Preferences(), ""}));
    makeFolder();
    EXPECT_EQ(store.get(), (Store::Saved{Preferences(), ""}));
    // A relative folder is refused in the constructor, before anything is read.
    EXPECT_EQ(failureOf([] { Store("settings", std::make_shared<test::DelegatingFileSystem>()); }),
              Store::directoryMessage);
}

TEST_F(MeetingAssistantSettingsStoreTest, SavesOnlyOverTheExpectedRevision) {
    // Expecting the empty revision means expecting no file, so the same call is refused below once
    // this one has written it.
    auto first = store.save(JSValue::parse(kMinimal), std::string());
    EXPECT_NE(first.revision, "");
    EXPECT_EQ(first, store.get());
    EXPECT_EQ(failureOf([&] { store.save(JSValue::parse(kMinimal), std::string()); }), Store::saveMessage);
    // With nullopt nothing is expected, and the save goes over whatever revision is there.
    auto second = store.save(JSValue::parse(kMinimal), std::nullopt);
    auto third = store.save(JSValue::parse(kMinimal), second.revision);
    EXPECT_EQ(third.revision, store.get().revision);

    // The same bytes come back under a new inode. The content is equal, yet third.revision no
    // longer matches, because a revision is made from metadata alone.
    replaceFile(file, settingsFileText(file));
    EXPECT_EQ(failureOf([&] { store.save(JSValue::parse(kMinimal), third.revision); }), Store::saveMessage);

    // Revision: device, inode, size and the two times as JavaScript prints them.
    auto metadata = port->metadata(file.string());
    EXPECT_EQ(store.get().revision, std::to_string(metadata.device) + ":" + std::to_string(metadata.inode) + ":" +
                                        std::to_string(metadata.size) + ":" + JSNumber::string(metadata.modifiedMs) +
                                        ":" + JSNumber::string(metadata.changedMs));
}

TEST_F(MeetingAssistantSettingsStoreTest, WritesCompactJSONThroughAPrivateTemporaryFile) {
    std::string temporary;
    port->hook = [&](const std::string& operation, const std::string& target) {
        // The temporary file is gone once save() returns, so its path has to be caught while it is
        // being created.
        if (operation == "createExclusive") temporary = target;
    };
    auto saved = store.save(JSValue::parse(kMinimal), std::nullopt);
    std::string name = fs::path(temporary).filename().string();
    // Dropping the leading dot leaves just what name() adds to its arguments. The full name is
    // then the prefix, 36 characters and this ending.
    const std::string writer = CoreTemporaryFile::name(".", "").substr(1);
    ASSERT_EQ(name.size(), std::string(".meeting-assistant-").size() + 36 + writer.size()) << name;
    EXPECT_TRUE(name.starts_with(".meeting-assistant-") && name.ends_with(writer)) << name;
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(settingsFileText(file), saved.preferences.json().compact() + "\n");
    // The mask keeps the nine permission bits; group and others must have none of them.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(MeetingAssistantSettingsStoreTest, ReadsOnlyOneSmallValidRegularFile) {
    makeFolder();
    // Trailing spaces are valid JSON white space, so the padding changes only the size: exactly
    // maximumBytes is read, one byte more is refused.
    putSettingsFile(file, kMinimal + std::string(Store::maximumBytes - kMinimal.size(), ' '));
    EXPECT_TRUE(store.get().preferences.assistanceEnabled);
    putSettingsFile(file, kMinimal + std::string(Store::maximumBytes + 1 - kMinimal.size(), ' '));
    EXPECT_EQ(failureOf([&] { store.get(); }), Store::readMessage);
    // Even a save that expects no revision reads the present file first, so a file it cannot read
    // is refused and not overwritten.
    EXPECT_EQ(failureOf([&] { store.save(JSValue::parse(kMinimal), std::nullopt); }), Store::readMessage);

    struct Case {
        std::string label;
        std::function<void()> arrange;
    };
    // The two link cases lead to kMinimal, so the kind of file is what gets refused there, not its
    // content.
    const std::vector<Case> cases{
        {"second hard link",
         [&] {
             putSettingsFile(file, kMinimal);
             fs::create_hard_link(file, folder / "link");
         }},
        {"symbolic link",
         [&] {
             putSettingsFile(folder / "real", kMinimal);
             fs::create_symlink(folder / "real", file);
         }},
        {"folder at the path", [&] { fs::create_directory(file); }},
        {"schema 2", [&] { putSettingsFile(file, R"({"schemaVersion":2})"); }},
        {"not JSON", [&] { putSettingsFile(file, "{"); }},
        {"not UTF-8", [&] { putSettingsFile(file, "\"\xff\""); }},
    };
    for (const auto& c : cases) {
        // Clears leftovers such as "link" and "real", so that each case fails for its own reason.
        fs::remove_all(folder);
        makeFolder();
        c.arrange();
        EXPECT_EQ(failureOf([&] { store.get(); }), Store::readMessage) << c.label;
    }

    // A symbolic link in place of the settings folder.
    fs::remove_all(folder);
    fs::create_directory(temp / "elsewhere");
    // The file behind the link is valid, which leaves the linked folder as the only cause of the
    // failure.
    putSettingsFile(temp / "elsewhere" / Store::fileName, kMinimal);
    fs::create_directory_symlink(temp / "elsewhere", folder);
    EXPECT_EQ(failureOf([&] { store.get(); }), Store::readMessage);
}

TEST_F(MeetingAssistantSettingsStoreTest, ReadsALegacyFileFoldedAndLeavesItUntilTheNextSave) {
    makeFolder();
    const std::string legacy =
        R"({"schemaVersion":1,"assistanceEnabled":true,"launchAtLogin":false,"calendarEnabled":true,)"
        R"("selectedCalendarIds":[],"automaticRecordingEnabled":true,"seriesRules":[{"id":"a","calendarId":"c",)"
        R"("seriesId":"s","meetingKey":"zoom:123456","enabled":true}]})";
    putSettingsFile(file, legacy);
    auto read = store.get();
    ASSERT_EQ(read.preferences.calendarRules.size(), 1u);
    EXPECT_TRUE(read.preferences.seriesRules.empty());
    // Reading must not write. The file is untouched, so read.revision still matches in the save
    // below.
    EXPECT_EQ(settingsFileText(file), legacy);
    store.save(read.preferences.json(), read.revision);
    // The rule keeps its id "a" but has moved to calendarRules, and seriesRules is written out
    // empty.
    EXPECT_NE(settingsFileText(file).find(R"("seriesRules":[],"calendarRules":[{"id":"a")"), std::string::npos);
}

TEST_F(MeetingAssistantSettingsStoreTest, RefusesDocumentsBeyondTheSizeLimit) {
    auto fits = documentOfFileSize(Store::maximumBytes);
    auto saved = store.save(fits.json(), std::nullopt);
    // The limit is inclusive and counts the line feed at the end of the file.
    EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(Store::maximumBytes));
    auto before = settingsFileText(file);
    EXPECT_EQ(failureOf([&] { store.save(documentOfFileSize(Store::maximumBytes + 1).json(), std::nullopt); }),
              Store::sizeMessage);
    EXPECT_EQ(settingsFileText(file), before);
    EXPECT_EQ(store.get(), saved);

    // Well-formed JSON with missing fields fails the document check, which has a message of its
    // own.
    EXPECT_EQ(failureOf([&] { store.save(JSValue::parse(R"({"schemaVersion":1})"), std::nullopt); }),
              Preferences::invalidMessage);
}

TEST_F(MeetingAssistantSettingsStoreTest, AReplaceBetweenTheTwoReadsFailsTheSave) {
    store.save(JSValue::parse(kMinimal), std::nullopt);
    // Two line feeds make these bytes differ from what the store writes, so the comparison below
    // shows whose file survived.
    const std::string theirs = kMinimal + "\n\n";
    std::string temporary;
    port->hook = [&](const std::string& operation, const std::string& target) {
        // This moment falls after the save has read the current file and before it checks it
        // again, so the revision changes in between. The save fails although its caller expected
        // no particular revision.
        if (operation == "createExclusive") {
            temporary = target;
            replaceFile(file, theirs);
        }
    };
    EXPECT_EQ(failureOf([&] { store.save(JSValue::parse(kMinimal), std::nullopt); }), Store::saveMessage);
    EXPECT_FALSE(temporary.empty());
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(settingsFileText(file), theirs);

    // A failing disk reads as the save message, never as the file error.
    port->hook = [&](const std::string& operation, const std::string&) {
        // Fails the step that would put the finished temporary file in place; the folder scan
        // below then shows that it was removed.
        if (operation == "rename") throw CoreFileError(CoreFileError::noSpace);
    };
    EXPECT_EQ(failureOf([&] { store.save(JSValue::parse(kMinimal), std::nullopt); }), Store::saveMessage);
    EXPECT_EQ(settingsFileText(file), theirs);
    for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

}  // namespace assistant_settings_tests
}  // namespace orvane
