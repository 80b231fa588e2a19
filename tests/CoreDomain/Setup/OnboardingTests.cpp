/*
 * Walks the onboarding state through its whole life by way of the setup handler: readiness, first
 * start, continuing from a stored file, changes, and failing writes. Answers are compared as
 * complete JSON text, or as an error line with code and message. Initialize must run first, since
 * it decides from the caller's flag and the profile folder which state the other methods work on.
 * A failed write does not undo a change: the new state stays in memory and carries the error in
 * its answer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Setup/OnboardingError.hpp"
#include "CoreDomain/Setup/OnboardingStore.hpp"
#include "CoreDomain/Setup/SetupHandler.hpp"
#include "CoreDomain/Setup/SetupTestSupport.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"
#include "support/Unprivileged.hpp"

namespace orvane::setup_tests {

const std::string notReady = std::string("error -32000 ") + OnboardingError::notReady;
// The answer has an error member that the stored form in activeFile lacks. The file also ends with
// a line feed.
const std::string activeAnswer = R"({"version":1,"status":"active","page":"appearance","error":null})";
const std::string activeFile = "{\"version\":1,\"status\":\"active\",\"page\":\"appearance\"}\n";

struct OnboardingFixture : ::testing::Test {
    test::TempFolder folder{"orvane-onboarding"};
    fs::path profile = folder / "profile";
    fs::path file = profile / "onboarding.json";
    std::shared_ptr<test::DelegatingFileSystem> port = std::make_shared<test::DelegatingFileSystem>();
    // A fixed clock keeps the time the same in every run. The profile folder is not created here,
    // so each test chooses the state it starts from.
    SetupHandler handler{profile.string(), port, [] { return std::int64_t{1'700'000'000'000}; }};

    std::string call(const std::string& method, const std::string& params = "{}") {
        return invoke(handler, method, params);
    }
    std::string initialize(bool returning) {
        return call("onboarding.initialize",
                    returning ? R"({"returningProfile":true})" : R"({"returningProfile":false})");
    }
};

TEST_F(OnboardingFixture, EveryMethodButInitializeWaitsForIt) {
    for (const char* method : {"onboarding.get", "onboarding.skip", "onboarding.complete", "onboarding.restart"})
        EXPECT_EQ(call(method), notReady) << method;
    // The page name is checked before readiness.
    EXPECT_EQ(call("onboarding.selectPage", R"({"page":"Ready"})"), "error -32602 Invalid setup page.");
    // A valid page name gets past the parameter check and then meets the missing initialize. A
    // number as page fails earlier, as invalid parameters.
    EXPECT_EQ(call("onboarding.selectPage", R"({"page":"ready"})"), notReady);
    EXPECT_EQ(call("onboarding.selectPage", R"({"page":1})"), "error -32602 Invalid params.");
    EXPECT_EQ(call("onboarding.initialize", R"({"returningProfile":"no"})"), "error -32602 Invalid params.");
    // Refused calls must not even create the profile folder.
    EXPECT_FALSE(fs::exists(profile));
}

TEST_F(OnboardingFixture, AMissingOrEmptyProfileStartsSetupAndWritesTheFile) {
    EXPECT_EQ(initialize(false), activeAnswer);
    EXPECT_EQ(slurp(file), activeFile);
    EXPECT_EQ(names(profile), std::vector<std::string>{"onboarding.json"});

    // Initialize runs a second time on the same handler and has to look at the disk again instead
    // of keeping its first answer.
    fs::remove_all(profile);
    fs::create_directories(profile);
    EXPECT_EQ(initialize(false), activeAnswer);
    EXPECT_EQ(slurp(file), activeFile);
}

TEST_F(OnboardingFixture, AReturningProfileNeedsNoSetupAndWritesNothing) {
    EXPECT_EQ(initialize(true), R"({"version":1,"status":"not-required","page":"appearance","error":null})");
    // The caller's flag settles the matter without a file, so the folder stays absent as well.
    EXPECT_FALSE(fs::exists(profile));
}

TEST_F(OnboardingFixture, OnlyBrowserEngineEntriesCountAsFresh) {
    struct Case {
        std::vector<std::string> entries;
        std::string status;
    };
    // One entry outside the known names is enough to make the profile count as used, as
    // appearance.json does in the second case. Names must match in case too, so "cache" is not
    // taken for "Cache".
    const std::vector<Case> cases = {
        {{"Cache", "Local State", "SingletonLock"}, "active"},
        {{"Cache", "Local State", "SingletonLock", "appearance.json"}, "not-required"},
        {{"Cache", "logs"}, "not-required"},
        {{"cache"}, "not-required"},
    };
    for (const Case& test : cases) {
        fs::remove_all(profile);
        fs::create_directories(profile);
        // Each entry is made as a plain file, even those that would normally be folders, so only
        // the names can decide.
        for (const std::string& name : test.entries) put(profile / name, "x");
        const std::string answer = initialize(false);
        EXPECT_NE(answer.find("\"status\":\"" + test.status + "\""), std::string::npos) << answer;
        // The onboarding file is written only when setup starts. A used profile is left as it was.
        EXPECT_EQ(fs::exists(file), test.status == "active") << test.entries.back();
    }
}

TEST_F(OnboardingFixture, AStoredFileIsContinuedOnlyWhenItIsSound) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string answer;
    };
    const std::string notRequired = R"({"version":1,"status":"not-required","page":"appearance","error":null})";
    // An unsound file leads to not-required and the first page, so a broken record never sends the
    // user back into setup. The limit is 4,096 bytes inclusive: the same text padded to 4,096 is
    // continued, and at 4,097 it is not. The last case shows that an invalid byte in an ignored
    // member does not spoil the rest.
    const std::vector<Case> cases = {
        {"skipped on calendar", R"({"version":1,"status":"skipped","page":"calendar"})",
         R"({"version":1,"status":"skipped","page":"calendar","error":null})"},
        {"extra members ignored", R"({"page":"ai","x":[1],"status":"active","version":1})",
         R"({"version":1,"status":"active","page":"ai","error":null})"},
        {"not required keeps no page", R"({"version":1,"status":"not-required","page":"ai"})", notRequired},
        {"version 2", R"({"version":2,"status":"active","page":"ai"})", notRequired},
        {"a page in capitals", R"({"version":1,"status":"active","page":"AI"})", notRequired},
        {"not JSON", "{", notRequired},
        {"4,097 bytes", padded(R"({"version":1,"status":"active","page":"ai"})", 4097), notRequired},
        {"4,096 bytes", padded(R"({"version":1,"status":"active","page":"ai"})", 4096),
         R"({"version":1,"status":"active","page":"ai","error":null})"},
        {"invalid UTF-8 in another member", "{\"version\":1,\"status\":\"active\",\"page\":\"ai\",\"x\":\"\xff\"}",
         R"({"version":1,"status":"active","page":"ai","error":null})"},
    };
    fs::create_directories(profile);
    for (const Case& test : cases) {
        put(file, test.bytes);
        EXPECT_EQ(initialize(false), test.answer) << test.name;
        // Initialize reads a stored file without rewriting it, even when it does not accept the
        // content.
        EXPECT_EQ(slurp(file), test.bytes) << test.name;
    }
}

TEST_F(OnboardingFixture, ChangesFollowTheTransitionTableAndAreSaved) {
    initialize(false);
    // Skipping keeps the chosen page, while completing moves it to ready. After that a page choice
    // no longer changes anything, and only restart leads back to active and the first page.
    EXPECT_EQ(call("onboarding.selectPage", R"({"page":"calendar"})"),
              R"({"version":1,"status":"active","page":"calendar","error":null})");
    EXPECT_EQ(call("onboarding.skip"), R"({"version":1,"status":"skipped","page":"calendar","error":null})");
    EXPECT_EQ(slurp(file), "{\"version\":1,\"status\":\"skipped\",\"page\":\"calendar\"}\n");
    EXPECT_EQ(call("onboarding.complete"), R"({"version":1,"status":"completed","page":"ready","error":null})");
    // A different inode afterwards shows that each save puts a new file in place instead of
    // writing into the old one.
    const ino_t before = inodeOf(file);
    // A finished setup keeps its state but the file is written again.
    EXPECT_EQ(call("onboarding.selectPage", R"({"page":"calendar"})"),
              R"({"version":1,"status":"completed","page":"ready","error":null})");
    EXPECT_NE(inodeOf(file), before);
    EXPECT_EQ(call("onboarding.restart"), activeAnswer);
    EXPECT_EQ(call("onboarding.get"), activeAnswer);
    EXPECT_EQ(names(profile), std::vector<std::string>{"onboarding.json"});
}

TEST_F(OnboardingFixture, ALinkNamedOnboardingJsonIsNotFollowedAndNotReplaced) {
    fs::create_directories(profile);
    // The target would be continued as active on page ai if the link were followed, so the answer
    // not-required proves that it was not read.
    put(folder / "target.json", R"({"version":1,"status":"active","page":"ai"})");
    fs::create_symlink(folder / "target.json", file);
    EXPECT_EQ(initialize(false), R"({"version":1,"status":"not-required","page":"appearance","error":null})");
    // Restart reports the new state together with the save error, since the link in the file's
    // place must not be replaced.
    EXPECT_EQ(call("onboarding.restart"),
              std::string(R"({"version":1,"status":"active","page":"appearance","error":")") +
                  OnboardingStore::saveFailed + "\"}");
    EXPECT_TRUE(fs::is_symlink(file));
    // The failed save leaves no working file next to the link.
    EXPECT_EQ(names(profile), std::vector<std::string>{"onboarding.json"});
}

TEST_F(OnboardingFixture, AFolderThatCannotBeWrittenKeepsTheChangeInMemoryWithTheError) {
    fs::create_directories(profile);
    // Nobody may write the profile, its owner neither: the check runs as
    // nobody under root, else as the owner, and is refused either way.
    fs::permissions(profile, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                 fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // The enclosing temporary folder must be open to others as well, or the unprivileged check
    // could not reach the profile at all.
    fs::permissions(folder.path(), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    const std::string expected = std::string(R"({"version":1,"status":"active","page":"appearance","error":")") +
                                 OnboardingStore::saveFailed + "\"}";
    const std::string directory = profile.string();
    // The number returned tells which step failed: 1 for the restart, 2 for the later get, 0 for
    // neither.
    const int status = testing::runUnprivileged([&] {
        auto store = OnboardingStore::initialize(directory, std::make_shared<PosixCoreFileSystem>(), true);
        if (store->restart().json().compact() != expected) return 1;
        // The error stays with the state, so a later get repeats it until something changes.
        if (store->get().json().compact() != expected) return 2;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // The refused write left nothing behind in the folder.
    EXPECT_TRUE(names(profile).empty());
    // Without root only the owner's write bit lets the clean-up remove it.
    fs::permissions(profile, fs::perms::owner_write, fs::perm_options::add);
}

TEST(OnboardingSnapshotTest, PagesAndStatusesAreExactNames) {
    EXPECT_EQ(onboardingPageFromRaw("ai"), OnboardingPage::ai);
    EXPECT_EQ(onboardingStatusFromRaw("not-required"), OnboardingStatus::notRequired);
    // Matching is exact, with no trimming and no change of case. "notRequired" is the name of the
    // enumerator in C++, while the stored name is "not-required".
    for (const char* name : {"Ai", "ai ", "", "notRequired"}) {
        EXPECT_EQ(onboardingPageFromRaw(name), std::nullopt) << name;
        EXPECT_EQ(onboardingStatusFromRaw(name), std::nullopt) << name;
    }
}

}  // namespace orvane::setup_tests
