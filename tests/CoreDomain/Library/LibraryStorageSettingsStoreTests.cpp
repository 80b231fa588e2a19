/*
 * Checks how the recordings-folder setting is validated, loaded, saved and probed, mostly by
 * comparing exact message texts. A refused call throws LibraryStorageError, which storageMessage
 * turns into a string, so an empty string means nothing was refused. An unusable settings file is
 * different: load still answers the default folder and carries the text in its message member. The
 * disk tests pair a temporary folder with a delegating file system whose hook can throw for a
 * named operation. A hook stays in force until it is replaced or cleared, so the order of steps
 * within a test matters.
 */
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Library/LibraryStorageSettingsStore.hpp"
#include "LibraryFixtures.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;
using Store = LibraryStorageSettingsStore;

constexpr const char* kUnreadable =
    "The saved recordings-folder setting could not be read. Showing the default folder. Choose recordings folder to "
    "select your library again.";
constexpr const char* kNotSaved =
    "The recordings-folder setting could not be saved. Your current library is unchanged. Check storage permissions "
    "and "
    "free space, then try again.";
constexpr const char* kNotAccessible =
    "Orvane could not read and write the selected folder. Your current library is unchanged. Choose another folder or "
    "allow access when macOS or your operating system asks.";
constexpr const char* kLocal = "Choose a local recordings folder.";

// Only LibraryStorageError is caught, so an exception of another type, such as a CoreFileError
// that was not translated, escapes and fails the test.
template <typename Call>
std::string storageMessage(Call&& call) {
    try {
        call();
    } catch (const LibraryStorageError& error) {
        EXPECT_EQ(error.rpcCode(), -32000);
        return error.message();
    }
    return "";
}

// Members are built in declaration order: folder must precede settings, and settings and files
// must precede store, which is built from both.
class StorageSettings : public ::testing::Test {
protected:
    test::TempFolder folder{"orvane-storage"};
    test::DelegatingFileSystem files;
    fs::path settings = folder / "settings";
    Store store{settings.string(), files, "/home/ana"};
    fs::path file = settings / "library-storage-settings.json";

    void writeSettings(std::string_view text) {
        fs::create_directories(settings);
        writeFile(file, text);
    }
    std::string loaded() { return store.load("/defaults/Recordings/").compact(); }
    // Directory iteration has no fixed order, so compare the result directly only when at most one
    // entry is expected.
    std::vector<std::string> names(const fs::path& path) const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(path)) out.push_back(entry.path().filename().string());
        return out;
    }
};

TEST(StorageSettingsRules, NormalizeAndFolderRules) {
    // The dot and the empty part between the slashes vanish, and the double dot takes c with it,
    // leaving /a/b/d. A trailing slash survives, and a double dot at the root stays there.
    EXPECT_EQ(Store::normalize("/a/./b//c/../d"), "/a/b/d");
    EXPECT_EQ(Store::normalize("/a/b/"), "/a/b/");
    EXPECT_EQ(Store::normalize("/.."), "/");
    EXPECT_EQ(Store::normalize("/a/../.."), "/");
    // The longest accepted path is 4096 characters with its slash. An invisible joiner is refused
    // just as a tab is, and /home/ana/x/.. is refused because it resolves to the home folder.
    const std::vector<std::pair<JSValue, std::string>> cases = {
        {JSValue("/" + std::string(4095, 'x')), ""},
        {JSValue("/" + std::string(4096, 'x')), kLocal},
        {JSValue("relative/x"), kLocal},
        {JSValue("/a\tb"), kLocal},
        {JSValue("/a\u200Db"), kLocal},
        {JSValue(5), kLocal},
        {JSValue("/"), "Choose a dedicated recordings folder, not your home folder or the entire drive."},
        {JSValue("/home/ana/x/.."), "Choose a dedicated recordings folder, not your home folder or the entire drive."},
        {JSValue("/home/ana/"), ""},
    };
    for (const auto& [value, expected] : cases) {
        // The init capture names the structured binding explicitly, since not every compiler lets
        // a lambda capture one through a plain ampersand.
        EXPECT_EQ(storageMessage([&, &value = value] { Store::validateDirectory(value, "/home/ana"); }), expected)
            << value.compact().substr(0, 40);
    }
    EXPECT_EQ(storageMessage([] { Store::validateDirectory(std::nullopt, "/h"); }), kLocal);
    // At most two equals signs may end the text, and something must come before them. The length
    // need not be a multiple of four: ab+/c== has seven characters and passes.
    for (const auto& [text, valid] : std::vector<std::pair<std::string, bool>>{{"abc", true},
                                                                               {"ab+/c==", true},
                                                                               {"abc===", false},
                                                                               {"=", false},
                                                                               {"==", false},
                                                                               {"a-b", false},
                                                                               {"", false},
                                                                               {std::string(98'304, 'A'), true},
                                                                               {std::string(98'305, 'A'), false}}) {
        EXPECT_EQ(Store::isBookmark(text), valid) << text.substr(0, 20);
    }
    test::DelegatingFileSystem files;
    EXPECT_EQ(storageMessage([&] { Store("settings", files, "/h"); }), "The settings directory must be absolute.");
}

TEST(StorageSettingsRules, HomeComesFromTheEnvironmentOrThePasswordEntry) {
    const char* saved = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer getenv returned. Afterwards saved only
    // tells an unset HOME from an empty one, so that the right state is restored.
    const std::string kept = saved ? saved : "";
    ::setenv("HOME", "/somewhere/home", 1);
    EXPECT_EQ(Store::homeDirectory(), "/somewhere/home");
    ::setenv("HOME", "", 1);
    // An empty HOME counts as absent. The fallback path depends on the machine, so only its being
    // absolute is checked.
    EXPECT_FALSE(Store::homeDirectory().empty());
    EXPECT_EQ(Store::homeDirectory()[0], '/');
    if (saved)
        ::setenv("HOME", kept.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST_F(StorageSettings, LoadFallsBackToTheDefault) {
    EXPECT_EQ(loaded(), R"({"directory":"/defaults/Recordings/"})");
    // An invalid default throws, whereas a bad settings file is reported in the result.
    EXPECT_EQ(storageMessage([&] { store.load("defaults"); }), kLocal);

    const std::string unreadable =
        R"({"directory":"/defaults/Recordings/","message":")" + std::string(kUnreadable) + "\"}";
    // Each text breaks a rule: wrong version, unknown member, root as folder, bad bookmark, no
    // version, broken JSON, and an array instead of an object.
    for (const char* text :
         {R"({"schemaVersion":2,"directory":"/lib"})", R"({"schemaVersion":1,"directory":"/lib","extra":1})",
          R"({"schemaVersion":1,"directory":"/"})", R"({"schemaVersion":1,"directory":"/lib","bookmark":"="})",
          R"({"directory":"/lib"})", "[", "[]"}) {
        writeSettings(text);
        EXPECT_EQ(loaded(), unreadable) << text;
    }
    const std::string valid = R"({"schemaVersion":1,"directory":"/lib/./x/","bookmark":"QUJD"})";
    // Trailing spaces keep the JSON valid, so size alone decides: exactly maximumBytes loads, and
    // one byte more falls back to the default.
    writeSettings(valid + std::string(Store::maximumBytes - valid.size(), ' '));
    EXPECT_EQ(loaded(), R"({"directory":"/lib/x/","bookmark":"QUJD"})");
    writeSettings(valid + std::string(Store::maximumBytes - valid.size() + 1, ' '));
    EXPECT_EQ(loaded(), unreadable);

    // The link cannot be created while the file exists. Its target holds valid settings, so the
    // fallback can only come from the link itself.
    fs::remove(file);
    writeFile(settings / "real.json", valid);
    fs::create_symlink(settings / "real.json", file);
    EXPECT_EQ(loaded(), unreadable);
}

TEST_F(StorageSettings, SaveWritesThePrettyFileAtomically) {
    store.save(JSValue("/lib/./Recordings"), std::nullopt);
    EXPECT_EQ(readFile(file), "{\n  \"schemaVersion\": 1,\n  \"directory\": \"/lib/Recordings\"\n}\n");
    store.save(JSValue("/lib/Recordings"), JSValue("QUJD="));
    EXPECT_EQ(readFile(file),
              "{\n  \"schemaVersion\": 1,\n  \"directory\": \"/lib/Recordings\",\n  \"bookmark\": \"QUJD=\"\n}\n");
    EXPECT_EQ(loaded(), R"({"directory":"/lib/Recordings","bookmark":"QUJD="})");

    const std::string folderText = "Folder access could not be saved. Choose the folder again.";
    // A JSON null is refused as a bookmark; only nullopt means there is none.
    for (const JSValue& bookmark : {JSValue("="), JSValue("a-b"), JSValue(nullptr), JSValue(3)}) {
        EXPECT_EQ(storageMessage([&] { store.save(JSValue("/lib/Other"), bookmark); }), folderText)
            << bookmark.compact();
    }
    EXPECT_EQ(storageMessage([&] { store.save(JSValue("/"), std::nullopt); }),
              "Choose a dedicated recordings folder, not your home folder or the entire drive.");

    fs::remove(file);
    // A directory in the file's place makes the save fail. The listing then shows that no
    // temporary file stayed beside it.
    fs::create_directory(file);
    EXPECT_EQ(storageMessage([&] { store.save(JSValue("/lib/Other"), std::nullopt); }), kNotSaved);
    EXPECT_EQ(names(settings), std::vector<std::string>{"library-storage-settings.json"});

    files.hook = [](const std::string& operation, const std::string&) {
        if (operation == "sync") throw CoreFileError(CoreFileError::readOnly);
    };
    // With the blocking directory gone, the save fails at the flush instead. An empty folder
    // afterwards proves that neither a temporary nor a final file was left.
    fs::remove(file);
    EXPECT_EQ(storageMessage([&] { store.save(JSValue("/lib/Other"), std::nullopt); }), kNotSaved);
    EXPECT_TRUE(names(settings).empty());
}

TEST_F(StorageSettings, CheckingACandidateFolder) {
    const fs::path candidate = folder / "Recordings";
    fs::create_directory(candidate);
    const auto check = [&](const fs::path& path) {
        return storageMessage([&] { Store::checkWritable(JSValue(path.string()), "/home/ana", files); });
    };
    EXPECT_EQ(check(candidate), "");
    EXPECT_TRUE(names(candidate).empty());

    // Read-only storage: the probe is created, its flush fails, and it is removed.
    bool created = false;
    files.hook = [&](const std::string& operation, const std::string& target) {
        // Records that the check got as far as creating its probe; without this, an earlier
        // failure would also leave the folder empty and pass.
        if (operation == "createExclusive") created = target.find("/.orvane-access-") != std::string::npos;
        if (operation == "sync") throw CoreFileError(CoreFileError::readOnly);
    };
    EXPECT_EQ(check(candidate), kNotAccessible);
    EXPECT_TRUE(created);
    EXPECT_TRUE(names(candidate).empty());
    files.hook = [&](const std::string& operation, const std::string&) {
        if (operation == "createExclusive") throw CoreFileError(CoreFileError::readOnly);
    };
    EXPECT_EQ(check(candidate), kNotAccessible);
    // Cleared so that the following answers come from the folder's contents rather than from the
    // simulated disk error.
    files.hook = nullptr;

    const std::string oneMeeting =
        "This is one meeting folder. Choose its parent recordings folder, or use Import meeting to copy this meeting.";
    // A directory named manifest.json counts as much as a file does: the name alone marks a
    // meeting folder.
    fs::create_directory(candidate / "manifest.json");
    EXPECT_EQ(check(candidate), oneMeeting);
    fs::remove(candidate / "manifest.json");
    writeFile(candidate / "manifest.json", "{}");
    EXPECT_EQ(check(candidate), oneMeeting);

    // The target still holds manifest.json, so getting the link text shows that the link is
    // refused before the meeting rule applies.
    fs::create_directory_symlink(candidate, folder / "link");
    EXPECT_EQ(check(folder / "link"), "Choose a regular recordings folder, not a link.");
    EXPECT_EQ(check(folder / "missing"), kNotAccessible);
    EXPECT_EQ(storageMessage([&] { Store::checkWritable(std::nullopt, "/home/ana", files); }), kLocal);
}

}  // namespace
}  // namespace orvane
