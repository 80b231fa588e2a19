/*
 * Tests the profile folder that CodexProfileStore creates and inspects, working on real files in a
 * temporary folder. The store works through ports, whose hook lets a test count calls or make a
 * chosen step fail, while the tests read and damage the files directly. A missing profile is
 * reported as none, a valid one is accepted as it stands, and one that deviates is refused by both
 * inspected() and create(). create() has two failure messages: one for a path or profile that is
 * not as expected, one for a creation that did not finish.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Generation/CodexProfileStore.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "ToolFixtures.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace codexprofiletest {

using namespace tooltest;

class CodexProfileStoreTest : public ::testing::Test {
protected:
    test::TempFolder folder{"codex-profile"};
    test::DelegatingFileSystem ports;
    fs::path settings = folder.path() / "settings";
    fs::path profile = settings / "codex-connection";

    // The mode is set separately because the one from create_directory depends on the umask, and
    // the store refuses settings that the group may write.
    void SetUp() override { fs::create_directory(settings), ::chmod(settings.c_str(), 0700); }

    CodexProfileStore store(const std::string& path) const { return CodexProfileStore(ports, path); }
    CodexProfileStore store() const { return store(settings.string()); }

    // Only a GenerationProviderError becomes text; another exception escapes and fails the test.
    std::string createFailure(const CodexProfileStore& target) const {
        try {
            target.create();
        } catch (const GenerationProviderError& error) {
            return error.message();
        }
        return "(created)";
    }
    // Any exception counts as a refusal, but an empty result does not: a missing profile gives
    // false here.
    bool inspectionRefused() const {
        try {
            store().inspected();
        } catch (...) {
            return true;
        }
        return false;
    }
};

TEST_F(CodexProfileStoreTest, CreateMakesTheFixedPrivateProfile) {
    const CodexProfile made = store().create();
    // The second field tells whether auth.json is present: false here, true in the tests that
    // write that file.
    EXPECT_EQ(made, (CodexProfile{profile.string(), false}));
    EXPECT_EQ(modeOf(profile), 0700u);
    EXPECT_EQ(readText(profile / "config.toml"), std::string(CodexProfileStore::configuration));
    EXPECT_EQ(CodexProfileStore::configuration.size(), 148u);
    EXPECT_EQ(readText(profile / ".orvane-codex-profile"), "orvane-codex-profile-v1\n");
    for (const char* name : {"config.toml", ".orvane-codex-profile"}) {
        EXPECT_EQ(modeOf(profile / name), 0600u);
        EXPECT_EQ(statOf(profile / name).st_nlink, 1u);
    }
    EXPECT_EQ(store().inspected(), made);
}

TEST_F(CodexProfileStoreTest, CreateOnAValidProfileTouchesNothing) {
    store().create();
    writeText(profile / "auth.json", "{}");
    // A replaced file would normally get another inode, and a write, chmod or new link would move
    // the change time, so together they show whether the second create() altered an entry.
    std::map<std::string, std::pair<ino_t, timespec>> before;
    for (const auto& entry : fs::directory_iterator(profile)) {
        const struct stat st = statOf(entry.path());
        before[entry.path().string()] = {st.st_ino, st.st_ctim};
    }
    // These operations now fail, so create() can succeed only by accepting the existing profile.
    ports.hook = [](const std::string& operation, const std::string&) {
        if (operation == "createDirectory" || operation == "createExclusive" || operation == "setMode") {
            throw CoreFileError(CoreFileError::denied);
        }
    };
    EXPECT_EQ(store().create(), (CodexProfile{profile.string(), true}));
    for (const auto& [path, identity] : before) {
        const struct stat st = statOf(path);
        EXPECT_EQ(st.st_ino, identity.first);
        EXPECT_EQ(st.st_ctim.tv_nsec, identity.second.tv_nsec);
    }
}

TEST_F(CodexProfileStoreTest, SettingsPathsNotInResolvedFormAreRefusedBeforeAnyRead) {
    // Each call through ports is counted; zero at the end means the path was refused from its text
    // alone.
    int calls = 0;
    ports.hook = [&](const std::string&, const std::string&) { ++calls; };
    for (const std::string& path :
         std::vector<std::string>{settings.string() + "/", settings.string() + "/./x", "relative", "/"}) {
        EXPECT_THROW(store(path).inspected(), std::exception) << path;
        EXPECT_EQ(createFailure(store(path)), CodexProfileStore::changedMessage) << path;
    }
    EXPECT_EQ(calls, 0);
}

TEST_F(CodexProfileStoreTest, NoSettingsOrNoProfileFolderIsNoProfile) {
    EXPECT_EQ(store().inspected(), std::nullopt);
    EXPECT_EQ(store((folder.path() / "absent").string()).inspected(), std::nullopt);
}

TEST_F(CodexProfileStoreTest, DeviationsAreRefusedAndNothingIsRepaired) {
    const struct {
        const char* name;
        std::function<void(const fs::path& profile, const fs::path& settings)> change;
        bool needsAnotherUser = false;
    } rows[] = {
        {"profile 0750", [](const fs::path& p, const fs::path&) { ::chmod(p.c_str(), 0750); }},
        {"settings group-writable", [](const fs::path&, const fs::path& s) { ::chmod(s.c_str(), 0720); }},
        {"settings sticky", [](const fs::path&, const fs::path& s) { ::chmod(s.c_str(), 01700); }},
        {"configuration one byte off",
         [](const fs::path& p, const fs::path&) {
             std::string text(CodexProfileStore::configuration);
             // The length stays at 148 bytes, so only a comparison of the content can notice this
             // change.
             text[0] = 'C';
             writeText(p / "config.toml", text);
         }},
        {"configuration linked twice",
         [](const fs::path& p, const fs::path&) { fs::create_hard_link(p / "config.toml", p / "copy"); }},
        {"configuration 0644", [](const fs::path& p, const fs::path&) { ::chmod((p / "config.toml").c_str(), 0644); }},
        {"both markers",
         [](const fs::path& p, const fs::path&) {
             writeText(p / ".plenarwick-codex-profile", "plenarwick-codex-profile-v1\n");
         }},
        {"no marker", [](const fs::path& p, const fs::path&) { fs::remove(p / ".orvane-codex-profile"); }},
        {"marker owned by another user",
         [](const fs::path& p, const fs::path&) {
             ASSERT_EQ(::chown((p / ".orvane-codex-profile").c_str(), 65534, 65534), 0);
         },
         true},
        {"oversized auth",
         [](const fs::path& p, const fs::path&) { writeText(p / "auth.json", std::string(1'048'577, ' ')); }},
        {"auth 0644", [](const fs::path& p, const fs::path&) { writeText(p / "auth.json", "{}", 0644); }},
        {"auth a folder", [](const fs::path& p, const fs::path&) { fs::create_directory(p / "auth.json"); }},
    };
    for (const auto& row : rows) {
        // Only root may give the marker to another user; the other rows run for everyone.
        if (row.needsAnotherUser && !orvane::testing::mayGiveFilesAway()) continue;
        // Each row needs a fresh profile, because create() would refuse the one damaged by the row
        // before.
        fs::remove_all(settings);
        fs::create_directory(settings);
        ::chmod(settings.c_str(), 0700);
        store().create();
        row.change(profile, settings);
        EXPECT_TRUE(inspectionRefused()) << row.name;
        EXPECT_EQ(createFailure(store()), CodexProfileStore::changedMessage) << row.name;
    }
}

TEST_F(CodexProfileStoreTest, AProfileFolderBehindALinkIsRefused) {
    const fs::path elsewhere = folder.path() / "elsewhere";
    fs::create_directory(elsewhere);
    ::chmod(elsewhere.c_str(), 0700);
    CodexProfileStore(ports, elsewhere.string()).create();
    // The linked folder is a valid profile made by the store itself, so the link is the only
    // reason left to refuse it.
    fs::create_directory_symlink(elsewhere / "codex-connection", profile);
    EXPECT_TRUE(inspectionRefused());
}

TEST_F(CodexProfileStoreTest, AuthFileAndOlderMarker) {
    store().create();
    // 1,048,576 bytes is still accepted; the oversized row above has one more. The text is spaces
    // only, so inspection does not require valid JSON.
    writeText(profile / "auth.json", std::string(1'048'576, ' '));
    EXPECT_EQ(store().inspected(), (CodexProfile{profile.string(), true}));
    fs::remove(profile / ".orvane-codex-profile");
    writeText(profile / ".plenarwick-codex-profile", "plenarwick-codex-profile-v1\n");
    // The older marker alone is enough, and create() must not add the newer one: a profile with
    // both markers is refused.
    EXPECT_EQ(store().create(), (CodexProfile{profile.string(), true}));
    EXPECT_FALSE(fs::exists(profile / ".orvane-codex-profile"));
}

TEST_F(CodexProfileStoreTest, AnInterruptedCreationIsRefusedUntilReviewed) {
    ports.hook = [&](const std::string& operation, const std::string& target) {
        // The folder already exists when this step fails, and it is left behind without its
        // configuration.
        if (operation == "createExclusive" && target.ends_with("config.toml"))
            throw CoreFileError(CoreFileError::noSpace);
    };
    EXPECT_EQ(createFailure(store()), CodexProfileStore::createFailedMessage);
    EXPECT_TRUE(fs::is_directory(profile));
    // With the hook gone, the second refusal comes from the unfinished folder, hence the other
    // message.
    ports.hook = nullptr;
    EXPECT_EQ(createFailure(store()), CodexProfileStore::changedMessage);
    EXPECT_TRUE(fs::is_directory(profile));
}

TEST_F(CodexProfileStoreTest, EachFailingCreationStepGivesTheCreateMessage) {
    for (const std::string failing :
         {"createDirectory", "openDirectory", "setMode", "write", "sync", "createExclusive"}) {
        // A failed step may leave a partial profile, which would give changedMessage in the next
        // round instead of the expected one.
        fs::remove_all(settings);
        fs::create_directory(settings);
        ::chmod(settings.c_str(), 0700);
        ports.hook = [&](const std::string& operation, const std::string&) {
            if (operation == failing) throw CoreFileError(CoreFileError::unavailable);
        };
        EXPECT_EQ(createFailure(store()), CodexProfileStore::createFailedMessage) << failing;
        // The hook refers to failing, which ends with this round, so it must be cleared first.
        ports.hook = nullptr;
    }
}

TEST_F(CodexProfileStoreTest, AMissingSettingsFolderIsCreatedPrivately) {
    const fs::path nested = settings / "inner";
    EXPECT_EQ(CodexProfileStore(ports, nested.string()).create().path, (nested / "codex-connection").string());
    EXPECT_EQ(modeOf(nested), 0700u);
    // Under a parent that others may write, nothing is created.
    const fs::path open = folder.path() / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0777);
    // Here no profile exists yet, so the refusal counts as a failed creation rather than a changed
    // profile.
    EXPECT_EQ(createFailure(CodexProfileStore(ports, (open / "s").string())), CodexProfileStore::createFailedMessage);
    EXPECT_FALSE(fs::exists(open / "s"));
}

}  // namespace codexprofiletest
}  // namespace orvane
