#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
    const std::string revision = store.get().revision;

    std::optional<JSONValue> answer;
    bool held = false;
    port->hook = [&](const std::string& operation, const std::string&) {
        if (operation != "sync" || answer) return;
        held = fs::exists(profile / ".appearance-write.lock");
        auto core = CoreShell::process(coreExecutable(), {"--profile", profile.string(), "--identity", "development"});
        core->frame();  // hello
        const JSONValue current = *core->call(1, "appearance.get")["result"];
        JSONValue::Object params{{"appearance", *current["appearance"]}, {"expectedRevision", *current["revision"]}};
        answer = core->call(2, "appearance.save", JSONValue(params));
        core->closeInput();
        EXPECT_EQ(core->wait(), 0);
    };
    Appearance changed = store.defaults();
    changed.mode = AppearanceMode::dark;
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

}  // namespace setup_executable_tests
}  // namespace orvane
