/*
 * Starts one core process and, for each of the two handlers in turn, opens libraries up to the
 * table's default capacity, checks that one more is refused with that handler's exact message,
 * then closes one and checks that the refused library now opens. Both cases share the process and
 * the folders, and the first case leaves its queues open, so the second passes only if the
 * handlers' queues are counted apart. Requests go through `call`, which reads frames until the one
 * carrying its id.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "CoreDomain/Threads/LibraryQueues.hpp"
#include "CoreJS/JSValue.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace library_queue_limit_tests {

using testing::CoreShell;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string quoted(const std::string& text) { return JSValue(text).compact(); }

// Libraries named by clients hold open queues only up to the table's size:
// through the real executable, for the brief and the analysis handlers.
TEST(LibraryQueueLimit, OneLibraryMoreThanTheTableHoldsIsRefusedUntilOneCloses) {
    test::TempFolder folder{"orvane-library-queue-limit"};
    const fs::path settings = folder.path() / "settings";
    fs::create_directories(settings);
    fs::permissions(settings, fs::perms::owner_all);
    const std::size_t capacity = LibraryQueues<int>::defaultCapacity;
    // `<=` makes one folder more than fits: with a capacity of 4 these would be library-0 to
    // library-4, the last being the one refused.
    for (std::size_t n = 0; n <= capacity; ++n)
        fs::create_directories(folder.path() / ("library-" + std::to_string(n)));

    struct Case {
        const char* prefix;
        // Text spliced in after the root member, so it starts with a comma and leaves the closing
        // brace to `params`.
        std::function<std::string(const std::string& root)> members;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"briefJobs",
         [&](const std::string& root) {
             return R"(,"settingsDirectory":)" + quoted(settings.string()) + R"(,"audio":{"store":"library","root":)" +
                    quoted(root) + R"(},"cloudProvidersEnabled":false)";
         },
         "Too many meeting brief queues are open. Close one, then try again."},
        {"analysisJobs",
         [&](const std::string& root) {
             return R"(,"settingsDirectory":)" + quoted(settings.string()) + R"(,"audio":{"store":"jobs","root":)" +
                    quoted(root) + R"(},"titles":false)";
         },
         "Too many meeting analysis queues are open. Close one, then try again."},
    };

    auto core = CoreShell::process((fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(),
                                   {"--identity", "development", "--profile", (folder.path() / "profile").string()});
    ASSERT_TRUE(core->frameText());  // hello
    int nextId = 1;
    const auto call = [&](const std::string& method, const std::string& params) {
        const int id = nextId++;
        core->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" +
                   params + "}");
        for (;;) {
            const std::optional<std::string> frame = core->frameText(60s);
            // A timeout comes back as an ordinary string, which fails the caller's comparison and
            // shows up in its message.
            if (!frame) return JSValue("no reply");
            const JSValue value = JSValue::parse(*frame);
            if (!value["id"] || *value["id"] != JSValue(id)) continue;
            // A refusal yields the bare error message and a success the result object, so both can
            // be compared as one JSValue.
            return value["result"] ? *value["result"] : *(*value["error"])["message"];
        }
    };
    for (const Case& c : cases) {
        const std::string open = std::string(c.prefix) + ".open";
        const auto params = [&](std::size_t n) {
            const std::string root = (folder.path() / ("library-" + std::to_string(n))).string();
            return R"({"root":)" + quoted(root) + c.members(root) + "}";
        };
        for (std::size_t n = 0; n < capacity; ++n) ASSERT_EQ(call(open, params(n)).compact(), "{}") << c.prefix << n;
        // An open library still answers; a new one is refused.
        EXPECT_EQ(call(open, params(0)).compact(), "{}") << c.prefix;
        EXPECT_EQ(call(open, params(capacity)), JSValue(c.refusal)) << c.prefix;
        const std::string first = params(0);
        // Closing takes the root alone: the open parameters are cut at their first comma and
        // closed again, {"root":"/a","settingsDirectory":...} becoming {"root":"/a"}. A comma in
        // the folder's path would break the cut.
        ASSERT_EQ(call(std::string(c.prefix) + ".close", first.substr(0, first.find(',')) + "}").compact(), "{}");
        EXPECT_EQ(call(open, params(capacity)).compact(), "{}") << c.prefix;
    }
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

}  // namespace library_queue_limit_tests
}  // namespace orvane
