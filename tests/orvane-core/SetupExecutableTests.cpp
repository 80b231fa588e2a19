/*
 * Runs the built core as a child process over a temporary profile folder and checks what its setup
 * calls answer and which files they leave behind. One test saves through an in-process store and,
 * from inside that save, starts a core on the same profile, so that two processes want one write
 * lock. The other makes its calls in a fixed order on a single core and looks at the folder
 * between them. Both read the hello frame before the first call, then close the core's input and
 * expect exit code 0.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Setup/AppearanceStore.hpp"
#include "CoreDomain/Setup/AppearanceStoreError.hpp"
#include "support/CoreShell.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace setup_executable_tests {

namespace fs = std::filesystem;
using testing::CoreShell;

std::string coreExecutable() { return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(); }

TEST(AppearanceProcessesTest, AProcessSavingWhileAnotherHoldsTheWriteLockIsTurnedAway) {
    test::TempFolder folder{"orvane-appearance-processes"};
    const fs::path profile = fs::canonical(folder.path());
    auto port = std::make_shared<test::DelegatingFileSystem>();
    AppearanceStore store(profile.string(), port);
    // Read before the hook is set, so that nothing this first get writes can set the hook off.
    const std::string revision = store.get().revision;

    std::optional<JSONValue> answer;
    bool held = false;
    port->hook = [&](const std::string& operation, const std::string&) {
        // Only the first sync starts a core: `answer` is filled by the end of that run, and later
        // syncs return at once.
        if (operation != "sync" || answer) return;
        held = fs::exists(profile / ".appearance-write.lock");
        auto core = CoreShell::process(coreExecutable(), {"--profile", profile.string(), "--identity", "development"});
        core->frame();  // hello
        const JSONValue current = *core->call(1, "appearance.get")["result"];
        // The core sends back the appearance and revision it has just read, so an outdated
        // revision is not what gets its save refused.
        JSONValue::Object params{{"appearance", *current["appearance"]}, {"expectedRevision", *current["revision"]}};
        answer = core->call(2, "appearance.save", JSONValue(params));
        core->closeInput();
        EXPECT_EQ(core->wait(), 0);
    };
    Appearance changed = store.defaults();
    changed.mode = AppearanceMode::dark;
    // The hook runs inside this call, so `held` and `answer` are already set when it returns.
    store.save(JSONValue(JSONValue::Object{{"appearance", changed.encoded()}, {"expectedRevision", revision}}));

    EXPECT_TRUE(held);
    ASSERT_TRUE(answer);
    ASSERT_NE((*answer)["error"], nullptr) << testing::text(*answer);
    EXPECT_EQ(*(*(*answer)["error"])["message"], JSONValue(AppearanceStoreError::lockHeld));
    EXPECT_EQ(*(*(*answer)["error"])["code"], JSONValue(-32000));
    EXPECT_FALSE(fs::exists(profile / ".appearance-write.lock"));
    port->hook = nullptr;
    EXPECT_EQ(store.get().appearance, changed);
}

// Top-level names only, sorted because a directory iterator gives no fixed order.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> found;
    for (auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    return found;
}

TEST(SetupExecutableTest, AFreshProfileGainsOnlyTheFilesItsCallsAskFor) {
    test::TempFolder folder{"orvane-fresh-profile"};
    const fs::path profile = fs::canonical(folder.path());
    auto core = CoreShell::process(coreExecutable(), {"--profile", profile.string(), "--identity", "development"});
    core->frame();  // hello
    int id = 0;
    // An error reply is recorded as a failure without ending the test, and gives an empty string.
    auto result = [&](const std::string& method, std::optional<JSONValue> params = std::nullopt) {
        JSONValue reply = core->call(++id, method, params);
        if (!reply["result"]) ADD_FAILURE() << method << ": " << testing::text(reply);
        return reply["result"] ? testing::text(*reply["result"]) : std::string();
    };
    result("health.get");
    EXPECT_EQ(result("updates.preferences.get"), R"({"enabled":true,"schemaVersion":1})");
    EXPECT_EQ(result("updates.channel.get"), R"({"channel":null})");
    EXPECT_EQ(result("setup.recordingIntroduction.get"), R"({"dismissed":false})");
    EXPECT_TRUE(entries(profile).empty());

    const std::string started =
        result("onboarding.initialize", JSONValue(JSONValue::Object{{"returningProfile", JSONValue(false)}}));
    EXPECT_NE(started.find(R"("status":"active")"), std::string::npos) << started;
    EXPECT_EQ(entries(profile), std::vector<std::string>{"onboarding.json"});

    // This read leaves a file of its own, so it comes after the exact listing above.
    result("appearance.get");
    EXPECT_TRUE(fs::is_regular_file(profile / "appearance.json"));
    result("rendererHealth.record",
           JSONValue(JSONValue::Object{
               {"event", JSONValue(JSONValue::Object{{"kind", JSONValue("retry")}, {"scope", JSONValue("app")}})}}));
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
    // The writer finished before the process ended.
    EXPECT_TRUE(fs::is_regular_file(profile / "logs" / "renderer-health.ndjson"));
}

}  // namespace setup_executable_tests
}  // namespace orvane
