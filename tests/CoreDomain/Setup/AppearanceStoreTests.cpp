/*
 * Drives the appearance methods against real files in a temporary folder and checks both the
 * answers and what is left on disk. Calls go through the handler as a client would make them: a
 * get yields a snapshot with a revision, and a save or recovery must hand that revision back. File
 * operations pass through a delegating port whose hook can count them, make them fail or change
 * the folder in the middle of a write. Many tests also list the settings folder afterwards,
 * because a leftover lock or working file would show up there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Setup/AppearanceHandler.hpp"
#include "CoreDomain/Setup/AppearanceStoreError.hpp"
#include "CoreJS/JSNumber.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace appearance_store_tests {

using Error = AppearanceStoreError;
namespace fs = std::filesystem;

// Binary mode keeps each byte as stored. A file that cannot be opened gives an empty string
// instead of an exception.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Writes into an existing file in place, so its inode stays the same. The temporary stream closes
// at the end of the statement, which puts the bytes in the file before the caller goes on.
void put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Directory order is unspecified, so the names are sorted to make them comparable. Names starting
// with a dot are listed too, which is how a leftover lock file would be noticed.
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    for (auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

// lstat looks at the entry itself and does not follow a link. The zeroed struct makes a missing
// file answer 0.
ino_t inode(const fs::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_ino;
}

// Has no background, no font and no final line feed, so a rewrite in the current format would
// change its bytes.
const std::string versionOne =
    R"({"schemaVersion":1,"mode":"dark","accent":"forest","flairVisible":true,"stickers":[],"strokes":[]})";

// Members are initialised in the order they are declared: the paths need folder, and handler needs
// both settings and port. The profile and nested folders do not exist at first, so a test that
// needs them before the first call creates them itself.
struct AppearanceFixture : ::testing::Test {
    test::TempFolder folder{"orvane-appearance"};
    fs::path settings = folder / "profile" / "nested";
    fs::path file = settings / "appearance.json";
    fs::path lockFile = settings / ".appearance-write.lock";
    std::shared_ptr<test::DelegatingFileSystem> port = std::make_shared<test::DelegatingFileSystem>();
    AppearanceHandler handler{settings.string(), port};

    CoreMethodResult call(const std::string& method, const JSONValue& params = JSONValue()) {
        // Only immediate methods can be called this way, since std::get throws for another kind of
        // body.
        for (auto& entry : handler.methods()) {
            if (entry.name == method) return std::get<CoreMethod::Immediate>(entry.body).call(params);
        }
        throw std::logic_error("no method " + method);
    }
    JSONValue get() { return call("appearance.get").result; }
    // Goes through appearance.get, so on a fresh folder it also creates the default document.
    // Tests use that to have a file in place before they save.
    std::string revision() { return *get()["revision"]->string(); }
    // The message of a failing call.
    std::string failure(const std::string& method, const JSONValue& params) {
        try {
            call(method, params);
        } catch (const Error& error) {
            return error.message();
        }
        // A visible text makes an unexpected success readable in the failed comparison.
        return "(succeeded)";
    }
    static JSONValue saveParams(const Appearance& document, const std::string& revision) {
        return JSONValue(JSONValue::Object{{"appearance", document.encoded()}, {"expectedRevision", revision}});
    }
    static JSONValue recoverParams(const std::string& revision) {
        return JSONValue(JSONValue::Object{{"expectedRevision", revision}});
    }
    Appearance changed() const {
        Appearance document = handler_defaults();
        document.mode = AppearanceMode::light;
        // The slash in the id lets the format test check that slashes are written unescaped. The
        // position is within bounds: 0.25 + 0.5 is 0.75 across, and 0.25 + 0.125 is 0.375 down.
        document.stickers.emplace_back("a/b", AppearanceStickerAssetId::mug, 0.25, 0.25, 0.5);
        return document;
    }
    // The cast lets changed() stay const although the store is reached through a non-const
    // handler. It is valid because the handler member itself is not declared const.
    Appearance handler_defaults() const { return const_cast<AppearanceHandler&>(handler).store().defaults(); }
};

TEST_F(AppearanceFixture, AFirstGetCreatesTheFolderAndTheDefaultDocument) {
    JSONValue snapshot = get();
    EXPECT_EQ(*snapshot["writable"], JSONValue(true));
    // Both members are left out of the snapshot when there is nothing to report, rather than being
    // present as null or false.
    EXPECT_EQ(snapshot["issue"], nullptr);
    EXPECT_EQ(snapshot["recoverable"], nullptr);
    EXPECT_EQ(Appearance::decode(*snapshot["appearance"]), handler_defaults());
    EXPECT_EQ(slurp(file), AppearanceStore::encoded(handler_defaults()));
    // Creating the document takes the write lock, so a list with one name also shows that the lock
    // file is gone again.
    EXPECT_EQ(names(settings), std::vector<std::string>{"appearance.json"});
    struct stat status {};
    ::stat(file.c_str(), &status);
    // Only the owner may read or write the document.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(AppearanceFixture, TheFileHasSortedKeysRawSlashesAndOneLineFeed) {
    const std::string before = revision();
    call("appearance.save", saveParams(changed(), before));
    const std::string text = slurp(file);
    ASSERT_TRUE(text.ends_with("}\n") && !text.ends_with("\n\n"));
    EXPECT_NE(text.find(R"("a/b")"), std::string::npos);
    // Holds the first position of each key. Indexes 0 to 7 are the top-level keys in sorted order,
    // and 8 to 10 are the keys inside the one sticker.
    std::vector<std::size_t> at;
    for (const char* key : {"\"accent\"", "\"background\"", "\"flairVisible\"", "\"font\"", "\"mode\"",
                            "\"schemaVersion\"", "\"stickers\"", "\"strokes\"", "\"assetId\"", "\"id\"", "\"size\""})
        at.push_back(text.find(key));
    // Top-level keys in order; the sticker's own keys sorted inside "stickers".
    for (std::size_t i = 1; i < 7; ++i) EXPECT_LT(at[i - 1], at[i]) << i;
    // The sticker's keys must lie between "stickers" at index 6 and "strokes" at index 7, which is
    // why 7 is compared last and left out of the loop.
    EXPECT_LT(at[6], at[8]);
    EXPECT_LT(at[8], at[9]);
    EXPECT_LT(at[9], at[10]);
    EXPECT_LT(at[10], at[7]);
}

TEST_F(AppearanceFixture, ASuccessfulSaveAnswersTheReadBackSnapshotAndNotifiesItOnce) {
    const std::string before = revision();
    CoreMethodResult result = call("appearance.save", saveParams(changed(), before));
    EXPECT_EQ(Appearance::decode(*result.result["appearance"]), changed());
    EXPECT_NE(*result.result["revision"]->string(), before);
    EXPECT_EQ(*result.result["writable"], JSONValue(true));
    ASSERT_EQ(result.notifications.size(), 1u);
    EXPECT_EQ(result.notifications[0].method, "appearance.changed");
    // Listeners get the same snapshot as the caller, so they can take over its revision without
    // another get.
    EXPECT_EQ(result.notifications[0].params, result.result);
    EXPECT_EQ(get(), result.result);
    EXPECT_EQ(names(settings), std::vector<std::string>{"appearance.json"});
}

TEST_F(AppearanceFixture, ASecondSaveWithTheSameRevisionIsRefusedAndChangesNothing) {
    const std::string before = revision();
    call("appearance.save", saveParams(changed(), before));
    const std::string saved = slurp(file);
    // Equal bytes alone would not reveal a rewrite with the same content. An unchanged inode also
    // rules out that the file was replaced.
    const ino_t savedInode = inode(file);
    Appearance other = changed();
    other.font = AppearanceFont::book;
    try {
        call("appearance.save", saveParams(other, before));
        FAIL() << "saved";
    } catch (const Error& error) {
        EXPECT_EQ(error.message(), Error::changedSinceLoaded);
        EXPECT_EQ(error.rpcCode(), -32000);
    }
    EXPECT_EQ(slurp(file), saved);
    EXPECT_EQ(inode(file), savedInode);
    EXPECT_EQ(names(settings), std::vector<std::string>{"appearance.json"});
}

TEST_F(AppearanceFixture, MalformedRequestsFailBeforeAnyFileIsTouched) {
    // Called before the hook is set, so that creating the default document is not counted among
    // the operations of the bad requests.
    const std::string current = revision();
    int operations = 0;
    port->hook = [&](const std::string&, const std::string&) { ++operations; };
    JSONValue::Object alone{{"appearance", changed().encoded()}};
    EXPECT_EQ(failure("appearance.save", JSONValue(alone)), Error::unsupportedFields);
    EXPECT_EQ(failure("appearance.save", saveParams(changed(), std::string(64, 'A'))), Error::reloadBeforeSaving);
    EXPECT_EQ(failure("appearance.save", JSONValue(JSONValue::Array{})), Error::invalidRequest);
    EXPECT_EQ(failure("appearance.recover", JSONValue(JSONValue::Object{})), Error::unsupportedFields);
    // Zero operations means the request was refused before the lock was tried or the stored
    // document was read.
    EXPECT_EQ(operations, 0);
    (void)current;
}

TEST_F(AppearanceFixture, ALeftoverLockFileBlocksEveryWriteUntilItIsRemoved) {
    fs::create_directories(settings);
    put(lockFile, "{\"pid\":1,\"token\":\"t\"}\n");
    JSONValue snapshot = get();
    // A held lock does not make get fail. It still answers with a snapshot and a revision, but
    // marks it as not writable and leaves the document uncreated.
    EXPECT_EQ(*snapshot["writable"], JSONValue(false));
    EXPECT_EQ(*snapshot["issue"], JSONValue(Error::lockHeld));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(failure("appearance.save", saveParams(changed(), *snapshot["revision"]->string())), Error::lockHeld);
    EXPECT_EQ(failure("appearance.recover", recoverParams(*snapshot["revision"]->string())), Error::lockHeld);
    // Neither refused write may remove a lock it did not take.
    EXPECT_TRUE(fs::exists(lockFile));

    fs::remove(lockFile);
    // With the lock file gone the next get can create the document, and it removes its own lock
    // afterwards.
    EXPECT_EQ(*get()["writable"], JSONValue(true));
    EXPECT_FALSE(fs::exists(lockFile));
}

TEST_F(AppearanceFixture, ASymbolicLinkInPlaceOfTheDocumentIsShownAsDefaultsAndNeverWritten) {
    fs::create_directories(settings);
    // The target holds a sound document that differs from the defaults. Defaults in the snapshot
    // therefore prove that the link was not followed.
    put(folder / "elsewhere.json", AppearanceStore::encoded(changed()));
    fs::create_symlink(folder / "elsewhere.json", file);
    JSONValue snapshot = get();
    EXPECT_EQ(Appearance::decode(*snapshot["appearance"]), handler_defaults());
    EXPECT_EQ(*snapshot["writable"], JSONValue(false));
    EXPECT_EQ(snapshot["recoverable"], nullptr);
    EXPECT_EQ(*snapshot["issue"], JSONValue(Error::notRegular));
    const std::string current = *snapshot["revision"]->string();
    // The revision is current, so the refusal comes from the link and not from a stale snapshot.
    // Recovery is refused too, because it resets damaged regular files only.
    EXPECT_EQ(failure("appearance.save", saveParams(changed(), current)), Error::notWritable);
    EXPECT_EQ(failure("appearance.recover", recoverParams(current)), Error::onlyDamagedResets);
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_EQ(failure("appearance.recover", recoverParams(revision())), Error::onlyDamagedResets);
}

TEST_F(AppearanceFixture, ASettingsFolderThatIsALinkIsUnsafe) {
    fs::create_directories(folder / "real");
    fs::create_directories(settings.parent_path());
    fs::create_directory_symlink(folder / "real", settings);
    JSONValue snapshot = get();
    EXPECT_EQ(*snapshot["issue"], JSONValue(Error::notRegular));
    // Neither a document nor a lock file was created through the link.
    EXPECT_TRUE(fs::is_empty(folder / "real"));
}

// A settings folder of another user is shown as defaults that cannot be
// saved, whatever it holds, and nothing is written there: no document, no
// lock file.
TEST_F(AppearanceFixture, ASettingsFolderOfAnotherUserIsNeverWritten) {
    // The second pass places a readable document in the folder, to show that the owner of the
    // folder decides and not its content.
    for (const bool holdsADocument : {false, true}) {
        SCOPED_TRACE(holdsADocument ? "with a document" : "empty");
        fs::remove_all(settings);
        fs::create_directories(settings);
        if (holdsADocument) put(file, AppearanceStore::encoded(changed()));
        // Giving a folder away needs root. The skip leaves the whole test, so without root neither
        // pass is checked.
        if (::chown(settings.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "another owner needs root";
        const std::vector<std::string> before = names(settings);
        std::vector<std::string> created;
        // Records attempts to create a file as they happen. A lock that was created and removed
        // again would not show in the listing at the end.
        port->hook = [&](const std::string& operation, const std::string& target) {
            if (operation == "createExclusive") created.push_back(target);
        };
        const JSONValue snapshot = get();
        EXPECT_EQ(Appearance::decode(*snapshot["appearance"]), handler_defaults());
        EXPECT_EQ(*snapshot["writable"], JSONValue(false));
        // An assertion rather than an expectation, because the next line dereferences the value.
        ASSERT_NE(snapshot["issue"], nullptr);
        EXPECT_EQ(*snapshot["issue"], JSONValue(Error::notAccessible));
        const std::string current = *snapshot["revision"]->string();
        EXPECT_EQ(failure("appearance.save", saveParams(changed(), current)), Error::couldNotSave);
        EXPECT_EQ(failure("appearance.recover", recoverParams(current)), Error::couldNotSave);
        // The hook refers to `created`, which ends with this pass, so it must be cleared before
        // the next one.
        port->hook = nullptr;
        EXPECT_EQ(created, std::vector<std::string>{});
        EXPECT_EQ(names(settings), before);
    }
}

TEST_F(AppearanceFixture, AResetKeepsTheDamagedFileAsAHardLinkedBackupAndWritesTheDefaults) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The first case cannot be parsed, the second is too large by one byte, and the third is
    // well-formed JSON whose sticker and stroke share the id "s". All three must count as damage
    // that can be reset.
    const std::vector<Case> cases = {
        {"invalid JSON", "{not json"},
        {"one byte over the limit, never read", std::string(AppearanceStore::maximumBytes + 1, ' ')},
        {"a duplicate decoration",
         [] {
             std::string text =
                 R"({"schemaVersion":2,"mode":"dark","accent":"ochre","background":"orbit","font":"mono",)"
                 R"("flairVisible":false,"stickers":[{"id":"s","assetId":"star","x":0,"y":0,"size":0.5}],)"
                 R"("strokes":[{"id":"s","color":"ink","width":1,"points":[]}]})";
             return text;
         }()},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove_all(settings);
        fs::create_directories(settings);
        put(file, test.bytes);
        // Taken before the reset, to be compared with the inode of the backup.
        const ino_t damagedInode = inode(file);
        JSONValue snapshot = get();
        EXPECT_EQ(*snapshot["recoverable"], JSONValue(true));
        EXPECT_EQ(*snapshot["writable"], JSONValue(false));
        EXPECT_EQ(*snapshot["issue"], JSONValue(Error::damaged));
        // Showing a damaged file must not alter it. Only the explicit recovery may.
        EXPECT_EQ(slurp(file), test.bytes);

        CoreMethodResult result = call("appearance.recover", recoverParams(*snapshot["revision"]->string()));
        EXPECT_EQ(*result.result["writable"], JSONValue(true));
        EXPECT_EQ(Appearance::decode(*result.result["appearance"]), handler_defaults());
        ASSERT_EQ(result.notifications.size(), 1u);
        EXPECT_EQ(result.notifications[0].params, result.result);

        std::vector<std::string> backups;
        for (const std::string& name : names(settings))
            if (name.starts_with("appearance.backup-")) backups.push_back(name);
        ASSERT_EQ(backups.size(), 1u);
        EXPECT_TRUE(backups[0].ends_with(".json"));
        EXPECT_EQ(slurp(settings / backups[0]), test.bytes);
        // The same inode means the backup is the damaged file itself under a new name and not a
        // copy of its bytes.
        EXPECT_EQ(inode(settings / backups[0]), damagedInode);
        EXPECT_EQ(slurp(file), AppearanceStore::encoded(handler_defaults()));
        // The backup and the new document are all that remains, so the lock and any working file
        // are gone.
        EXPECT_EQ(names(settings).size(), 2u);
    }
}

TEST_F(AppearanceFixture, AVersionOneFileIsShownUpgradedAndStaysOnDiskUntilTheNextSave) {
    fs::create_directories(settings);
    put(file, versionOne);
    JSONValue snapshot = get();
    EXPECT_EQ(*snapshot["writable"], JSONValue(true));
    // The snapshot is upgraded in memory to version 2, while the next check finds the old bytes
    // still on disk.
    EXPECT_EQ(*(*snapshot["appearance"])["schemaVersion"], JSONValue(2));
    EXPECT_EQ(slurp(file), versionOne);
    Appearance shown = Appearance::decode(*snapshot["appearance"]);
    call("appearance.save", saveParams(shown, *snapshot["revision"]->string()));
    EXPECT_EQ(slurp(file), AppearanceStore::encoded(shown));
}

// A document whose file is exactly `bytes` long: 20,000 long-fraction points
// and ids padded with "/" until the size is reached.
Appearance documentOfSize(const Appearance& base, std::size_t bytes) {
    Appearance document = base;
    // 200 stickers, then 1,250 strokes of 16 points each, which makes exactly 20,000 points, the
    // most the parser accepts. The long fractions bring the file near the size limit, so that the
    // ids only have to fill a small rest.
    for (int s = 0; s < 200; ++s)
        document.stickers.emplace_back("s" + std::to_string(s), AppearanceStickerAssetId::star, 0.1234567890123456,
                                       0.1234567890123456, 0.1234567890123456);
    for (int k = 0; k < 1250; ++k) {
        std::vector<AppearanceStrokePointsItem> points(
            16, AppearanceStrokePointsItem(0.1234567890123457, 0.9876543210987654));
        document.strokes.emplace_back("k" + std::to_string(k), AppearanceStrokeColor::ink, 1.5, std::move(points));
    }
    std::size_t size = AppearanceStore::encoded(document).size();
    if (size > bytes) throw std::logic_error("base document too large: " + std::to_string(size));
    for (auto& stroke : document.strokes) {
        // A slash is written unescaped and adds exactly one byte. Ids stop at 128 characters, so
        // "k0" can take 126 more. All strokes together offer 154,860 bytes of padding, and once
        // the size is reached the room becomes 0. Padded ids stay distinct because the digits end
        // at the first slash.
        const std::size_t room = std::min<std::size_t>(128 - stroke.id.size(), bytes - size);
        stroke.id.append(room, '/');
        size += room;
    }
    // Encodes again instead of relying on the running count, since the tests need the exact byte
    // size.
    if (AppearanceStore::encoded(document).size() != bytes)
        throw std::logic_error("could not reach the size: " + std::to_string(size));
    return document;
}

TEST_F(AppearanceFixture, TheWholeSizeLimitIsWrittenAndOneByteMoreIsRefused) {
    const Appearance largest = documentOfSize(handler_defaults(), AppearanceStore::maximumBytes);
    CoreMethodResult saved = call("appearance.save", saveParams(largest, revision()));
    EXPECT_EQ(fs::file_size(file), static_cast<std::uintmax_t>(AppearanceStore::maximumBytes));
    EXPECT_EQ(Appearance::decode(*saved.result["appearance"]), largest);

    // One more slash than in the largest document, so size is the only rule it breaks. The points,
    // ids and positions keep to their limits.
    const Appearance over = documentOfSize(handler_defaults(), AppearanceStore::maximumBytes + 1);
    const std::string before = slurp(file);
    EXPECT_EQ(failure("appearance.save", saveParams(over, *saved.result["revision"]->string())), Error::tooLarge);
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(names(settings), std::vector<std::string>{"appearance.json"});
}

TEST_F(AppearanceFixture, AFileReplacedBeforeTheRenameIsNotOverwritten) {
    const std::string before = revision();
    bool replaced = false;
    // Swaps the file at the first sync of the save, after the revision was compared but before the
    // rename. The replacement holds the same default bytes that were loaded, so content alone
    // cannot reveal it and the store has to notice that it is a different file.
    port->hook = [&](const std::string& operation, const std::string&) {
        if (operation == "sync" && !replaced) {
            replaced = true;
            put(settings / "other", AppearanceStore::encoded(handler_defaults()));
            fs::rename(settings / "other", file);
        }
    };
    EXPECT_EQ(failure("appearance.save", saveParams(changed(), before)), Error::changedSinceLoaded);
    EXPECT_EQ(names(settings), std::vector<std::string>{"appearance.json"});
}

// The lock is let go after the write whatever it ended with, but a lock left
// behind is the answer only when the write itself went through.
TEST_F(AppearanceFixture, ALockThatCannotBeRemovedIsTheAnswerOnlyOfASaveThatWentThrough) {
    struct Case {
        const char* name;
        bool replacedBeforeRename;
        std::string answer;
    };
    // Both passes leave the lock behind. In the second the write also fails, and that earlier
    // error must not be hidden by the one about the lock.
    const std::vector<Case> cases{
        {"the save went through", false, Error::lockNotReleased},
        {"the save failed", true, Error::changedSinceLoaded},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string before = revision();
        bool replaced = false;
        port->hook = [&](const std::string& operation, const std::string& target) {
            if (operation == "sync" && test.replacedBeforeRename && !replaced) {
                replaced = true;
                put(settings / "other", AppearanceStore::encoded(handler_defaults()));
                fs::rename(settings / "other", file);
            }
            // Only removal of the lock fails. Other removals go through, so working files can
            // still be cleared away.
            if (operation == "remove" && target == lockFile.string()) throw CoreFileError(CoreFileError::noSpace);
        };
        EXPECT_EQ(failure("appearance.save", saveParams(changed(), before)), test.answer);
        port->hook = nullptr;
        // Reading works in spite of the leftover lock. The first pass finds the saved document,
        // the second the defaults that the hook put in its place.
        EXPECT_EQ(handler.store().get().appearance == changed(), !test.replacedBeforeRename);
        EXPECT_TRUE(fs::exists(lockFile));
        // The next pass has to take the lock again, so the leftover is removed by hand.
        fs::remove(lockFile);
    }
}

TEST_F(AppearanceFixture, TwoStoresOfOneFolderShareOneLock) {
    AppearanceStore other(settings.string(), port);
    const std::string first = revision();
    // The other store sees the write of the first at once.
    call("appearance.save", saveParams(changed(), first));
    // The other store was built before the save, so it has to read the file again instead of
    // answering from an older state.
    EXPECT_EQ(other.get().appearance, changed());
    other.settled();
}

TEST(AppearanceStoreConstructionTest, ARelativeFolderIsRefused) {
    auto port = std::make_shared<test::DelegatingFileSystem>();
    // The explicit length of 4 keeps the zero byte inside the string. Without it the text would
    // end at "/a", which is an absolute path and would not test the refusal.
    for (std::string directory : {std::string("relative/folder"), std::string(""), std::string("/a\0b", 4)}) {
        try {
            AppearanceStore store(directory, port);
            FAIL() << directory;
        } catch (const Error& error) {
            EXPECT_EQ(error.message(), Error::directoryNotAbsolute);
        }
    }
}

}  // namespace appearance_store_tests
}  // namespace orvane
