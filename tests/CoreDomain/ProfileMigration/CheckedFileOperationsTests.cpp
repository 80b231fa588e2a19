/*
 * Tests the file primitives of the migration against a real temporary folder: bounded reads,
 * folder checks, JSON and base64 parsing, and the two ways of writing a file. A hook that runs
 * before a named file operation lets a test change the disk or throw at that exact step. The
 * writing tests then look for leftover temporary files. Refusals by the checks come out as
 * migration errors, while failures of the file system keep their own type and code.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "MigrationTestSupport.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace {

using namespace migration_test;
using Error = DesktopProfileMigrationError;

class CheckedFileOperationsTest : public ::testing::Test {
protected:
    AppData folder;
    HookedFileSystem files;
    ScriptedHost host;
    // Uses files and host, so it must be declared after them.
    DesktopProfileMigration migration{files, host};

    // Finds leftovers by the prefix that migration.temporary gives its names, so the two must stay
    // in step.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(folder.path()))
            if (entry.path().filename().string().rfind(".orvane-migration-", 0) == 0) found.push_back(entry.path());
        return found;
    }
};

TEST_F(CheckedFileOperationsTest, ReadBytesTakesExactlyTheMaximumAndRefusesOneMoreUnopened) {
    const fs::path path = folder / "data";
    writeFile(path, std::string(100, 'x'));
    EXPECT_EQ(migration.readBytes(path, 100), std::string(100, 'x'));
    writeFile(path, std::string(101, 'x'));
    bool opened = false;
    // The or-assignment keeps an earlier openRead on record when later operations follow.
    files.before = [&](const std::string& operation, const std::string&) { opened |= operation == "openRead"; };
    // At 101 bytes the size alone is enough to refuse, before the file is opened.
    EXPECT_THROW(migration.readBytes(path, 100), Error);
    EXPECT_FALSE(opened);
}

TEST_F(CheckedFileOperationsTest, ReadBytesRefusesFilesThatChangeAroundTheRead) {
    const fs::path path = folder / "data";
    const fs::path other = folder / "other";
    struct Case {
        const char* name;
        const char* operation;  // the step before which the file changes
        std::function<void()> change;
    };
    // The replacement "other" is as long as "bytes", so the size cannot give it away. In the last
    // row the open file is intact and the path holds equal bytes, but the path now names a
    // different file.
    const Case cases[] = {
        {"replaced before the open", "openRead", [&] { writeFile(other, "other"), fs::rename(other, path); }},
        {"times moved during the read", "read", [&] { ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0); }},
        {"renamed away during the read", "read",
         [&] {
             fs::rename(path, other);
             writeFile(path, "bytes");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, "bytes");
        ::utimensat(AT_FDCWD, path.c_str(), std::array<timespec, 2>{timespec{1, 0}, timespec{1, 0}}.data(), 0);
        // Changes the file once only, even if the operation is repeated. Times start at one second
        // after the epoch, so setting them to now is certain to show.
        bool done = false;
        files.before = [&](const std::string& operation, const std::string&) {
            if (!done && operation == c.operation) done = true, c.change();
        };
        EXPECT_THROW(migration.readBytes(path, 100), Error);
        // The hook refers to locals of this round, so it must be gone before they are. It would
        // also run during later operations.
        files.before = nullptr;
        fs::remove(other);
    }
}

TEST_F(CheckedFileOperationsTest, LinksAreNeitherFilesNorFolders) {
    writeFile(folder / "target", "bytes");
    fs::create_symlink(folder / "target", folder / "link");
    fs::create_directory(folder / "dir");
    fs::create_directory_symlink(folder / "dir", folder / "dirlink");
    // The link leads to a readable regular file, so the refusal is about the link itself and not
    // about what it points to.
    EXPECT_THROW(migration.readBytes(folder / "link", 100), Error);
    EXPECT_THROW(migration.directory(folder / "dirlink"), Error);
    EXPECT_NO_THROW(migration.directory(folder / "dir"));
    // Someone else's folder; only root may make one, so without root this
    // last check is left out.
    if (!testing::mayGiveFilesAway()) return;
    ASSERT_EQ(::chown((folder / "dir").c_str(), 4242, 4242), 0);
    EXPECT_THROW(migration.directory(folder / "dir"), Error);
}

TEST_F(CheckedFileOperationsTest, AByteOrderMarkIsAParseError) {
    EXPECT_THROW(DesktopProfileMigration::object("\xEF\xBB\xBF{}"), JSONParseError);
    // Valid JSON of the wrong kind is a migration error, while a byte order mark already fails in
    // the parser. Keys keep the order of the text and are not sorted.
    EXPECT_THROW(DesktopProfileMigration::object("[1]"), Error);
    EXPECT_EQ(DesktopProfileMigration::object(R"({"b":1,"a":2})").keys(), (std::vector<std::string>{"b", "a"}));
}

TEST_F(CheckedFileOperationsTest, DecodeTakesOnlyCanonicalPaddedBase64) {
    EXPECT_EQ(DesktopProfileMigration::decode(std::make_unique<JSValue>("").get()), "");
    // The temporary pointer owns the value until the end of the full expression, so the raw
    // pointer stays valid during the call.
    EXPECT_EQ(DesktopProfileMigration::decode(std::make_unique<JSValue>("aGk=").get()), "hi");
    // "aGl=" would also yield "hi", but its last letter stands for 100101, whose two unused bits
    // are 01 and not 00, so it is not the canonical form. The others have missing, misplaced or
    // repeated padding, a line feed, or a letter of the URL alphabet.
    for (const char* refused : {"aGk", "aG\nk=", "aGl=", "a===", "aGk=aGk=", "aG=k", "a-k="}) {
        const JSValue value(refused);
        EXPECT_THROW(DesktopProfileMigration::decode(&value), Error) << refused;
    }
    const JSValue number(4);
    EXPECT_THROW(DesktopProfileMigration::decode(&number), Error);
    EXPECT_THROW(DesktopProfileMigration::decode(nullptr), Error);
}

TEST_F(CheckedFileOperationsTest, PublishNewNeverReplacesAndLeavesNoTemporary) {
    const std::string path = folder / "published";
    migration.publishNew(path, "first");
    EXPECT_EQ(readFile(path), "first");
    // Owner read and write exactly: any group or other permission would fail this.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    try {
        migration.publishNew(path, "second");
        ADD_FAILURE() << "replaced an existing file";
    } catch (const CoreFileError& error) {
        // The file error passes through with its own code, so a caller can tell a taken name from
        // other failures.
        EXPECT_EQ(error.code(), CoreFileError::exists);
    }
    EXPECT_EQ(readFile(path), "first");
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(CheckedFileOperationsTest, AtomicWriteReplacesAndLeavesNoTemporary) {
    const std::string path = folder / "written";
    writeFile(path, "old");
    migration.atomicWrite(path, "new");
    EXPECT_EQ(readFile(path), "new");
    EXPECT_TRUE(temporaries().empty());
    // A failing rename leaves the old file and removes the temporary one.
    files.before = [](const std::string& operation, const std::string&) {
        // Fails at the last step, when the new content has already gone to a temporary file.
        if (operation == "rename") throw CoreFileError(CoreFileError::noSpace);
    };
    EXPECT_THROW(migration.atomicWrite(path, "newer"), CoreFileError);
    EXPECT_EQ(readFile(path), "new");
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(CheckedFileOperationsTest, CloseErrorsWin) {
    const std::string path = folder / "data";
    writeFile(path, "bytes");
    // The read itself succeeds and only the close fails, yet the caller must get that error and
    // not the bytes.
    files.before = [](const std::string& operation, const std::string&) {
        if (operation == "close") throw CoreFileError(CoreFileError::unavailable);
    };
    try {
        migration.readBytes(path, 100);
        ADD_FAILURE();
    } catch (const CoreFileError& error) {
        EXPECT_EQ(error.code(), CoreFileError::unavailable);
    }
}

TEST_F(CheckedFileOperationsTest, JsonEndsWithOneLineFeedInBothForms) {
    const JSObject value{{"a", JSValue(1)}, {"b", JSValue(JSValue::Array{JSValue("x")})}};
    // Both forms keep the keys in insertion order. The readable form indents by two spaces per
    // level.
    EXPECT_EQ(DesktopProfileMigration::json(value, false), "{\"a\":1,\"b\":[\"x\"]}\n");
    EXPECT_EQ(DesktopProfileMigration::json(value, true), "{\n  \"a\": 1,\n  \"b\": [\n    \"x\"\n  ]\n}\n");
    // The temporary file sits in the target's own folder, because a rename cannot cross file
    // systems.
    EXPECT_EQ(migration.temporary(folder / "x").rfind(folder.string() + "/.orvane-migration-", 0), 0u);
    // The digest is written as 64 lowercase hex digits.
    EXPECT_EQ(DesktopProfileMigration::sha256("speaker-runtime/manifest.json"),
              "6de446d29684f25e790123b9c186d734866c403b585cddbd0c662358c652d7f8");
}

}  // namespace
}  // namespace orvane
