/*
 * Checks over JSON-RPC that the core leaves an empty profile untouched when journals are read, and
 * writes a single file once one is created. Frames are compared in the exact order they arrive,
 * with nothing skipped, so an extra or reordered notification fails the test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CoreJS/JSValue.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace journals_executable_tests {

using testing::CoreShell;
namespace fs = std::filesystem;

std::string journalsCore() { return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(); }

// Lists one level only, in no particular order, so comparing the result with a fixed list is
// reliable for at most one name.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    return found;
}

TEST(JournalsExecutable, AFreshProfileIsReadWithoutWritingAndTheFirstJournalIsStoredInIt) {
    test::TempFolder profile("orvane-journals-entry");
    auto core = CoreShell::process(journalsCore(), {"--profile", profile.path().string(), "--identity", "development"});
    ASSERT_TRUE(core->frameText());  // hello
    core->send(R"({"jsonrpc":"2.0","id":1,"method":"journals.get"})");
    EXPECT_EQ(
        core->frameText().value_or("none"),
        R"({"jsonrpc":"2.0","id":1,"result":{"schemaVersion":1,"journals":[],"calendarLinks":[],"stoppedSeries":[]}})");
    // Looked at after the reply has arrived, when the read has already been answered.
    EXPECT_TRUE(entries(profile.path()).empty());

    core->send(R"({"jsonrpc":"2.0","id":2,"method":"journals.create","params":{"name":"Team","theme":"doodles"}})");
    // The reply must come before both notifications; a notification here would have no result and
    // stop the test.
    const JSValue created = JSValue::parse(core->frameText().value_or("{}"));
    ASSERT_NE(created["result"], nullptr) << created.compact();
    // The UI gateway's re-emission goes out before the notification it relays.
    EXPECT_EQ(core->frameText().value_or("none"), R"({"jsonrpc":"2.0","method":"ui.journals.changed","params":{}})");
    EXPECT_EQ(core->frameText().value_or("none"), R"({"jsonrpc":"2.0","method":"journals.changed","params":{}})");
    // A leftover temporary file beside journals.json would also fail this.
    EXPECT_EQ(entries(profile.path()), std::vector<std::string>{"journals.json"});
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

}  // namespace journals_executable_tests
}  // namespace orvane
