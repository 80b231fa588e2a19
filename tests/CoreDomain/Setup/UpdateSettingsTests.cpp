/*
 * Exercises the saved update preferences and update channel through SetupHandler, and once through
 * the channel store itself. Reads of missing files give defaults without touching the disk, while
 * a save creates the profile folder and one JSON file per setting. A file that breaks the expected
 * form is reported and left in place. Hooks on the file system swap the folder or the file in the
 * middle of a save, which must then fail without leaving anything behind.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Setup/SetupHandler.hpp"
#include "CoreDomain/Setup/SetupTestSupport.hpp"
#include "CoreDomain/Setup/UpdatePreferencesError.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane::setup_tests {

// In the form invoke() gives a thrown failure, so it compares directly with a reply. invalidFile
// stands for content or a file kind that is refused, readOrSave for a save that was disturbed.
const std::string invalidFile = std::string("error -32000 ") + UpdatePreferencesError::invalidFile;
const std::string readOrSave = std::string("error -32000 ") + UpdatePreferencesError::readOrSave;

struct UpdateSettingsFixture : ::testing::Test {
    test::TempFolder folder{"orvane-updates"};
    fs::path profile = folder / "profile";
    fs::path preferences = profile / "update-preferences.json";
    fs::path channel = profile / "update-channel.json";
    std::shared_ptr<test::DelegatingFileSystem> port = std::make_shared<test::DelegatingFileSystem>();
    SetupHandler handler{profile.string(), port, [] { return std::int64_t{0}; }};

    std::string call(const std::string& method, const std::string& params = "{}") {
        return invoke(handler, method, params);
    }
};

TEST_F(UpdateSettingsFixture, NothingSavedReadsAsDefaultsAndTheFirstSaveMakesTheFolder) {
    EXPECT_EQ(call("updates.preferences.get"), R"({"schemaVersion":1,"enabled":true})");
    EXPECT_EQ(call("updates.channel.get"), R"({"channel":null})");
    EXPECT_EQ(call("setup.recordingIntroduction.get"), R"({"dismissed":false})");
    // Checked after all three reads: asking for settings must not create the profile folder.
    EXPECT_FALSE(fs::exists(profile));

    EXPECT_EQ(call("updates.preferences.save", R"({"enabled":false})"), R"({"schemaVersion":1,"enabled":false})");
    EXPECT_EQ(slurp(preferences), "{\"schemaVersion\":1,\"enabled\":false}\n");
    EXPECT_EQ(call("updates.preferences.get"), R"({"schemaVersion":1,"enabled":false})");
    EXPECT_EQ(call("updates.channel.save", R"({"channel":"stable"})"), R"({"channel":"stable"})");
    EXPECT_EQ(slurp(channel), "{\"schemaVersion\":1,\"channel\":\"stable\"}\n");
    // The exact listing also proves that no temporary file from either save is left in the folder.
    EXPECT_EQ(names(profile), (std::vector<std::string>{"update-channel.json", "update-preferences.json"}));
}

TEST_F(UpdateSettingsFixture, MalformedParamsChangeNothing) {
    // Text in place of a boolean, an unknown member and an unknown channel are all refused as
    // invalid params, before a save could create the folder.
    EXPECT_EQ(call("updates.preferences.save", R"({"enabled":"yes"})"),
              std::string("error -32602 ") + UpdatePreferencesError::invalidPreferences);
    EXPECT_EQ(call("updates.preferences.save", R"({"enabled":true,"x":1})"),
              std::string("error -32602 ") + UpdatePreferencesError::invalidPreferences);
    EXPECT_EQ(call("updates.channel.save", R"({"channel":"canary"})"),
              std::string("error -32602 ") + UpdatePreferencesError::invalidChannel);
    EXPECT_FALSE(fs::exists(profile));
    // Past the wire, a channel outside the two is refused by the store itself.
    UpdateChannelStore store(profile.string(), port);
    try {
        // A "canary" found in an existing file is still read, as "daily", but it cannot be
        // written.
        store.save("canary");
        FAIL();
    } catch (const UpdatePreferencesError& error) {
        EXPECT_EQ(error, UpdatePreferencesError(UpdatePreferencesError::invalidFile, -32000));
    }
    EXPECT_FALSE(fs::exists(profile));
}

TEST_F(UpdateSettingsFixture, EarlierChannelNamesReadAsTheCurrentOnes) {
    fs::create_directories(profile);
    // "beta" becomes "stable" and "canary" becomes "daily"; member order and spacing are free. A
    // name outside these is an error rather than a default, and letter case counts, so "Daily"
    // fails.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"channel":"beta","schemaVersion":1})", R"({"channel":"stable"})"},
        {R"({"schemaVersion":1,"channel":"canary"})", R"({"channel":"daily"})"},
        {R"( { "schemaVersion" : 1 , "channel" : "daily" } )", R"({"channel":"daily"})"},
        {R"({"schemaVersion":1,"channel":"nightly"})", invalidFile},
        {R"({"schemaVersion":1,"channel":"Daily"})", invalidFile},
    };
    for (const auto& [bytes, answer] : cases) {
        put(channel, bytes);
        EXPECT_EQ(call("updates.channel.get"), answer) << bytes;
    }
}

TEST_F(UpdateSettingsFixture, AFileThatIsNotAPlainSoundFileIsNeverLoadedOrReplaced) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    // Each case spoils one thing. The size and link cases hold valid JSON, so they are refused for
    // the file itself and not for its content.
    const std::vector<Case> cases = {
        {"an extra member", [&] { put(preferences, R"({"schemaVersion":1,"enabled":true,"extra":0})"); }},
        {"enabled as text", [&] { put(preferences, R"({"schemaVersion":1,"enabled":"true"})"); }},
        {"version 2", [&] { put(preferences, R"({"schemaVersion":2,"enabled":true})"); }},
        {"8,193 bytes", [&] { put(preferences, padded(R"({"schemaVersion":1,"enabled":true})", 8193)); }},
        {"two links",
         [&] {
             put(preferences, R"({"schemaVersion":1,"enabled":true})");
             // The second name lies outside the profile, so the folder listing still shows a
             // single entry and only the link count differs.
             fs::create_hard_link(preferences, folder / "second-name");
         }},
        {"a symbolic link",
         [&] {
             put(folder / "target", R"({"schemaVersion":1,"enabled":true})");
             fs::create_symlink(folder / "target", preferences);
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Removes a symbolic link without its target. The second name and the target sit beside
        // the profile, so they need their own removal.
        fs::remove_all(profile);
        fs::remove(folder / "second-name");
        fs::remove(folder / "target");
        fs::create_directories(profile);
        test.make();
        // A symbolic link is not compared by content, so its bytes are not read here.
        const std::string before = fs::is_symlink(preferences) ? "" : slurp(preferences);
        EXPECT_EQ(call("updates.preferences.get"), invalidFile);
        // A save does not overcome a bad file by overwriting it: it gives the same error as the
        // read, and the bytes stay.
        EXPECT_EQ(call("updates.preferences.save", R"({"enabled":false})"), invalidFile);
        if (!fs::is_symlink(preferences)) {
            EXPECT_EQ(slurp(preferences), before);
        }
        EXPECT_EQ(names(profile), std::vector<std::string>{"update-preferences.json"});
    }
}

TEST_F(UpdateSettingsFixture, AFolderReplacedDuringASaveIsNotWrittenInto) {
    fs::create_directories(profile);
    port->hook = [&](const std::string& operation, const std::string& target) {
        // Waits for the save's temporary file, recognised by its name, and then puts a new empty
        // folder at the profile path while the old one lives on as "moved".
        if (operation == "createExclusive" && target.find(".update-preferences.") != std::string::npos) {
            fs::rename(profile, folder / "moved");
            fs::create_directories(profile);
        }
    };
    EXPECT_EQ(call("updates.preferences.save", R"({"enabled":false})"), readOrSave);
    port->hook = nullptr;
    EXPECT_TRUE(names(profile).empty());
    // Neither folder may hold a file: not the new one, which the save never started in, nor the
    // moved one, where a leftover temporary file would show.
    EXPECT_TRUE(names(folder / "moved").empty());
}

TEST_F(UpdateSettingsFixture, AFileChangedDuringASaveIsKept) {
    fs::create_directories(profile);
    put(preferences, R"({"schemaVersion":1,"enabled":true})");
    port->hook = [&](const std::string& operation, const std::string&) {
        // By the sync the new content is already being stored, so the swap falls late in the save,
        // after the existing file was there to be looked at.
        if (operation == "sync") {
            // The replacement has the same bytes as the original, so comparing content would not
            // reveal the change; the save has to notice that it is another file.
            put(profile / "other", R"({"schemaVersion":1,"enabled":true})");
            fs::rename(profile / "other", preferences);
        }
    };
    EXPECT_EQ(call("updates.preferences.save", R"({"enabled":false})"), readOrSave);
    port->hook = nullptr;
    EXPECT_EQ(names(profile), std::vector<std::string>{"update-preferences.json"});
    EXPECT_EQ(call("updates.preferences.get"), R"({"schemaVersion":1,"enabled":true})");
}

TEST_F(UpdateSettingsFixture, ARelativeFolderIsRefusedAtConstruction) {
    try {
        // The constructor itself throws, so no handler exists that would resolve its files against
        // the current directory.
        SetupHandler relative("profile", port, [] { return std::int64_t{0}; });
        FAIL();
    } catch (const UpdatePreferencesError& error) {
        EXPECT_EQ(error.message(), UpdatePreferencesError::directoryNotAbsolute);
    }
}

}  // namespace orvane::setup_tests
