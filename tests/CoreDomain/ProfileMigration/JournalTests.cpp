/*
 * Exercises the part of DesktopProfileMigration that decides a move and describes it in a journal
 * (plan, snapshot, validateJournal and appendJournal) on real temporary folders. The fixture
 * builds a journal from the current plan and hands it to validateJournal, so planner and validator
 * are checked against each other. Tests lay out the source folder first, because plan reads it
 * anew on each call. The refusal cases start from one accepted journal and spoil a copy of it.
 */
#include <gtest/gtest.h>

#include "CoreProtocol/WireTypes.hpp"
#include "MigrationTestSupport.hpp"

namespace orvane {
namespace {

using namespace migration_test;
using Error = DesktopProfileMigrationError;

std::string base64(const std::string& bytes) {
    return wireBase64Encoded(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Member order matters: the two paths need appData, and migration is constructed from files and
// host, so those are declared first. The paths are only strings at this point; a test creates the
// source folder itself.
class JournalTest : public ::testing::Test {
protected:
    AppData appData;
    HookedFileSystem files;
    ScriptedHost host;
    DesktopProfileMigration migration{files, host};
    std::string source = appData.older();
    std::string destination = appData.profile();

    // The journal the move would write for the current source, without writing it.
    JSObject journalFor() {
        // A source that plan refuses makes this helper throw too, so tests that expect such a
        // refusal call plan directly.
        const auto plan = migration.plan(source, destination);
        JSObject inodes;
        JSValue::Array directories;
        // One pass fills both containers, which gives queueInodes exactly one key for each "from"
        // in directories. A key without its folder entry is refused, as a case further down shows.
        for (const auto& [from, to] : plan.directories) {
            struct stat status {};
            ::stat((fs::path(source) / from).c_str(), &status);
            // Device and inode go into the journal as doubles, which hold whole numbers exactly up
            // to 2^53.
            inodes.set(from, JSValue(JSObject{{"device", JSValue(static_cast<double>(status.st_dev))},
                                              {"inode", JSValue(static_cast<double>(status.st_ino))}}));
            directories.emplace_back(JSObject{{"from", JSValue(from)}, {"to", JSValue(to)}});
        }
        // The source's device and inode and the snapshot are invented values of an acceptable
        // shape, while both paths and the plan's entries are real. The tests still expect
        // acceptance, so validateJournal must not be made to compare those three with the disk
        // without changing them here.
        return JSObject{{"schemaVersion", JSValue(1)},
                        {"source", JSValue(source)},
                        {"destination", JSValue(destination)},
                        {"sourceDevice", JSValue(1)},
                        {"sourceInode", JSValue(2)},
                        {"queueInodes", JSValue(std::move(inodes))},
                        {"snapshot", JSValue(std::string(64, 'a'))},
                        {"phase", JSValue("prepared")},
                        {"files", JSValue(JSValue::Array(plan.files.begin(), plan.files.end()))},
                        {"directories", JSValue(std::move(directories))}};
    }
    // A refusal counts only as a DesktopProfileMigrationError equal to failure(); a different
    // migration error returns false but fails the test. Exceptions of other types are not caught
    // here.
    bool accepted(const JSObject& journal) {
        try {
            migration.validateJournal(journal, source, destination);
            return true;
        } catch (const Error& error) {
            EXPECT_EQ(error, Error::failure());
            return false;
        }
    }
};

TEST_F(JournalTest, AnEmptySourcePlansNothing) {
    fs::create_directories(source);
    const auto plan = migration.plan(source, destination);
    EXPECT_TRUE(plan.files.empty());
    EXPECT_TRUE(plan.directories.empty());
    // With no queue folders the key stays present and holds an empty object; the validator refuses
    // a journal with a key missing.
    EXPECT_EQ(JSValue(*journalFor().get("queueInodes")).compact(), "{}");
    EXPECT_TRUE(accepted(journalFor()));
}

TEST_F(JournalTest, TheSelectionAddsARootOnlyInsideTheSource) {
    const std::string recordings = source + "/Recordings";
    const std::string outsideId = DesktopProfileMigration::sha256(source + "-sibling");
    // Hashed without the trailing slash that the last case writes into the settings. Finding this
    // folder therefore shows that the slash is dropped before the id is made.
    const std::string insideId = DesktopProfileMigration::sha256(source + "/Library");
    fs::create_directories(fs::path(source) / "brief-jobs" / DesktopProfileMigration::sha256(recordings));
    // The sibling's path begins with the same characters as the source, so a plain prefix test
    // would take it for an inside folder. Its queue folder exists, so that mistake would show up
    // as a second folder entry.
    fs::create_directories(fs::path(source) / "brief-jobs" / outsideId);
    fs::create_directories(fs::path(source) / "brief-jobs" / insideId);
    struct Case {
        std::string directory;
        std::size_t fileEntries;
        std::size_t directoryEntries;
    };
    // "Recordings" is a root without being selected, hence the one folder entry even for the
    // sibling. Selecting "Library" adds its folder and gives two. The single file entry is the
    // settings file, since no queue folder here holds a "jobs.json".
    const Case cases[] = {
        {source + "/", 1, 1},         // the source itself: a second root, no queue folder under its id yet
        {source + "-sibling", 0, 1},  // not inside: nothing added
        {recordings, 1, 1},           // the same root once
        {source + "/Library/", 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        writeFile(fs::path(source) / "library-storage-settings.json",
                  R"({"schemaVersion":1,"directory":")" + c.directory + R"("})");
        const auto plan = migration.plan(source, destination);
        EXPECT_EQ(plan.files.size(), c.fileEntries);
        EXPECT_EQ(plan.directories.size(), c.directoryEntries);
        EXPECT_TRUE(accepted(journalFor()));
    }
    // The source itself as a root has a queue folder of its own id.
    fs::create_directories(fs::path(source) / "brief-jobs" / DesktopProfileMigration::sha256(source));
    writeFile(fs::path(source) / "library-storage-settings.json",
              R"({"schemaVersion":1,"directory":")" + source + R"("})");
    // One entry is for "Recordings", the other for the source itself, whose queue folder now
    // exists.
    EXPECT_EQ(migration.plan(source, destination).directories.size(), 2u);
    // Same directory as before, so the schema version alone causes the refusal.
    writeFile(fs::path(source) / "library-storage-settings.json",
              R"({"schemaVersion":2,"directory":")" + source + R"("})");
    EXPECT_THROW(migration.plan(source, destination), Error);
}

TEST_F(JournalTest, QueueFolders) {
    buildOlderProfile(appData, deadPid());
    const auto plan = migration.plan(source, destination);
    // Four files: the runtime manifest, the settings and one "jobs.json" from each of the two
    // queues. The validation test below picks entries by these positions.
    ASSERT_EQ(plan.files.size(), 4u);
    EXPECT_EQ(*plan.files[0].get("path")->string(), "speaker-runtime/manifest.json");
    EXPECT_EQ(*plan.files[1].get("path")->string(), "library-storage-settings.json");
    EXPECT_EQ(plan.directories.size(), 2u);
    EXPECT_TRUE(accepted(journalFor()));

    // Without "jobs.json" a queue folder gives a folder entry only.
    const std::string oldId = DesktopProfileMigration::sha256(source + "/Recordings");
    fs::remove(fs::path(source) / "brief-jobs" / oldId / "jobs.json");
    EXPECT_EQ(migration.plan(source, destination).files.size(), 3u);
    EXPECT_EQ(migration.plan(source, destination).directories.size(), 2u);

    // The new id already present: the plan fails.
    const std::string newId = DesktopProfileMigration::sha256(destination + "/Recordings");
    // The id comes from the destination's path, but the folder is made in the source, beside the
    // one with the old id. A name taken in one queue is enough to refuse the whole plan, though
    // "brief-jobs" has no such folder.
    fs::create_directories(fs::path(source) / "meeting-analysis" / newId);
    EXPECT_THROW(migration.plan(source, destination), Error);
}

TEST_F(JournalTest, SnapshotChangesWithTheTree) {
    buildOlderProfile(appData, deadPid());
    const std::string before = migration.snapshot(source);
    EXPECT_EQ(migration.snapshot(source), before);
    // The new file is empty, so hashing file contents alone would miss it.
    writeFile(fs::path(source) / "Recordings" / "new.txt", "");
    EXPECT_NE(migration.snapshot(source), before);
    // A link makes the snapshot fail; it is neither followed nor skipped.
    fs::create_symlink("/", fs::path(source) / "link");
    EXPECT_THROW(migration.snapshot(source), Error);
}

TEST_F(JournalTest, ValidateRefusesAnythingTheMoveWouldNotHaveWritten) {
    buildOlderProfile(appData, deadPid());
    const JSObject good = journalFor();
    // Without this check the refusals below would prove nothing, as the unedited journal might be
    // refused too.
    ASSERT_TRUE(accepted(good));
    const auto changed = [&](const std::function<void(JSObject&)>& edit) {
        JSObject copy = good;
        edit(copy);
        return copy;
    };
    // Returns a reference, so edits land in the journal passed in. Within this test the name hides
    // the fixture's file system.
    const auto files = [](JSObject& journal) -> JSValue::Array& { return *journal.get("files")->array(); };
    const auto directories = [](JSObject& journal) -> JSValue::Array& { return *journal.get("directories")->array(); };
    struct Case {
        const char* name;
        JSObject journal;
    };
    const Case cases[] = {
        {"extra key", changed([](JSObject& j) { j.set("extra", JSValue(1)); })},
        {"missing key", changed([](JSObject& j) { j.set("snapshot", std::nullopt); })},
        {"another source", changed([](JSObject& j) { j.set("source", JSValue("/elsewhere")); })},
        {"unknown phase", changed([](JSObject& j) { j.set("phase", JSValue("done")); })},
        {"inode above 2^53 - 1", changed([](JSObject& j) { j.set("sourceInode", JSValue(9007199254740992.0)); })},
        {"seven files", changed([&](JSObject& j) {
             // Four planned files plus three copies of the first make seven; in the next case two
             // folders plus three make five.
             for (int i = 0; i < 3; ++i) files(j).push_back(files(j)[0]);
         })},
        {"five folders", changed([&](JSObject& j) {
             for (int i = 0; i < 3; ++i) directories(j).push_back(directories(j)[0]);
         })},
        {"a '..' in a from",
         changed([&](JSObject& j) { directories(j)[0].object()->set("from", JSValue("brief-jobs/../x")); })},
        {"a '..' in a from with backslashes",
         changed([&](JSObject& j) { directories(j)[0].object()->set("from", JSValue("brief-jobs\\..\\x")); })},
        {"base64 with a line break", changed([&](JSObject& j) {
             // The break goes after the first group of four characters, where a lenient decoder
             // would skip it and still get the same bytes.
             std::string text = *files(j)[1].object()->get("original")->string();
             files(j)[1].object()->set("original", JSValue(text.insert(4, "\n")));
         })},
        {"base64 without padding", changed([&](JSObject& j) { files(j)[2].object()->set("original", JSValue("YQ")); })},
        {"a replacement one byte off", changed([&](JSObject& j) {
             std::string replacement = *files(j)[3].object()->get("replacement")->string();
             // A space after the JSON text does not change what it parses to, so refusing it takes
             // a comparison of bytes, not of parsed values.
             files(j)[3].object()->set(
                 "replacement", JSValue(base64(migration.decode(files(j)[3].object()->get("replacement")) + " ")));
             (void)replacement;
         })},
        {"a settings replacement one byte off", changed([&](JSObject& j) {
             files(j)[1].object()->set(
                 "replacement", JSValue(base64(migration.decode(files(j)[1].object()->get("replacement")) + "\n")));
         })},
        {"queueInodes of no from", changed([&](JSObject& j) {
             // The key has the form of a queue folder's path, but no entry in directories has it
             // as "from".
             j.get("queueInodes")
                 ->object()
                 ->set("brief-jobs/" + std::string(64, 'e'),
                       JSValue(JSObject{{"device", JSValue(1)}, {"inode", JSValue(2)}}));
         })},
        {"a lock record with a fourth key", changed([&](JSObject& j) {
             j.set("appearanceLock",
                   JSValue(JSObject{
                       {"original", JSValue(base64(R"({"pid":5,"token":"0123abcd-0123-4567-89ab-cdef01234567"})"))},
                       {"device", JSValue(1)},
                       {"inode", JSValue(2)},
                       {"x", JSValue(1)}}));
         })},
    };
    for (const auto& c : cases) EXPECT_FALSE(accepted(c.journal)) << c.name;
    // The counterpart of the last refusal: "appearanceLock" is an optional key, accepted when its
    // record has just these three fields.
    EXPECT_TRUE(accepted(changed([&](JSObject& j) {
        j.set("appearanceLock",
              JSValue(
                  JSObject{{"original", JSValue(base64(R"({"pid":5,"token":"0123abcd-0123-4567-89ab-cdef01234567"})"))},
                           {"device", JSValue(1)},
                           {"inode", JSValue(2)}}));
    })));
}

TEST_F(JournalTest, AppendJournalReplacesTheWholeFile) {
    const JSObject journal{{"a", JSValue(1)}};
    migration.appendJournal(appData.journal(), journal);
    migration.appendJournal(appData.journal(), JSObject{{"b", JSValue(2)}});
    // Despite the method's name the first record is gone: the file holds one compact object and a
    // final line feed.
    EXPECT_EQ(readFile(appData.journal()), "{\"b\":2}\n");
}

}  // namespace
}  // namespace orvane
