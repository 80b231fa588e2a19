/*
 * Runs the built orvane-core as a child process and asks it for meeting briefs over JSON-RPC,
 * checking the exact JSON that comes back. One test sends the work to a local OpenAI-compatible
 * server, the other to a companion program placed in a fixture folder, and both submit the same
 * prepared prompt. Each conversation runs in a fixed order: take the hello frame, make one call at
 * a time, close the input, then check the exit status.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "CoreJS/JSValue.hpp"
#include "support/CoreShell.hpp"
#include "support/OpenAICompatibleServer.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace generation_executable_tests {

using test::OpenAICompatibleServer;
using testing::CoreShell;
namespace fs = std::filesystem;

// The core is looked up beside the running test binary, so the working directory does not matter,
// but /proc makes this Linux only.
std::string generationCore() { return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(); }

// The result member of the reply to one call, skipping notifications.
JSValue resultOf(CoreShell& core, int id, const std::string& method, const std::string& params) {
    // Both method and params are pasted in unescaped, so params must already be valid JSON.
    core.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method + R"(","params":)" + params +
              "}");
    // The reply's id is never compared, so a second call must not be sent before the first is
    // answered.
    for (;;) {
        // When no frame comes, the empty object has no method and ends the loop instead of
        // spinning.
        const std::string frame = core.frameText().value_or("{}");
        const JSValue value = JSValue::parse(frame);
        if (value["method"] != nullptr) continue;
        const JSValue* result = value["result"];
        // An error reply has no result and is returned whole, so a failed assertion can print it.
        return result != nullptr ? *result : value;
    }
}

// The source id S4 here is the one that the expected extractions cite in their references.
const char* kPrepared =
    R"({"templateId":"meeting-brief","templateVersion":3,"phase":"extract","system":"Extract facts.",)"
    R"("prompt":"S4: we agreed","warnings":[],"sourceReferences":[{"id":"S4","segmentId":"seg-4","source":"microphone","startMs":0,"endMs":1000}],"outputKind":"final"})";

TEST(GenerationExecutable, TheCustomAIProviderAndTheDevicesOwnFacts) {
    test::TempFolder profile("orvane-generation-profile");
    OpenAICompatibleServer server(profile.path());
    server.setModelIds({"qwen3", "Llama"});
    server.queueCompletions({OpenAICompatibleServer::text(
        R"({"schemaVersion":1,"summary":[{"text":"We agreed.","references":["S4"]}],"decisions":[],"actionItems":[],"openQuestions":[]})")});
    auto core =
        CoreShell::process(generationCore(), {"--identity", "development", "--profile", profile.path().string()});
    ASSERT_TRUE(core->frameText());  // hello
    // The ids were set as qwen3, Llama and are expected as Llama, qwen3, so the reply does not
    // keep the order given.
    EXPECT_EQ(resultOf(*core, 1, "customAi.listModels", R"({"endpoint":")" + server.endpoint() + "\"}").compact(),
              R"({"models":["Llama","qwen3"]})");
    const JSValue generated = resultOf(
        *core, 2, "customAi.generate",
        R"({"requestId":"g","config":{"endpoint":")" + server.endpoint() +
            R"(","model":"qwen3","contextWindowTokens":32768,"maxOutputTokens":4096},"prepared":)" + kPrepared + "}");
    // This is a result member inside the JSON-RPC result. It must exist before the lines below
    // dereference it.
    ASSERT_NE(generated["result"], nullptr) << generated.compact();
    EXPECT_EQ(*(*generated["result"])["status"]->string(), "completed");
    EXPECT_EQ(
        (*generated["result"])["extraction"]->compact(),
        R"({"schemaVersion":1,"summary":[{"text":"We agreed.","references":["S4"]}],"decisions":[],"actionItems":[],"openQuestions":[]})");
    EXPECT_EQ(
        resultOf(*core, 3, "apple.status", R"({"requestId":"s"})").compact(),
        R"({"status":{"available":false,"reason":"unsupported_os","message":"Apple briefs require macOS 26 or newer."}})");
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

TEST(GenerationExecutable, TheBriefCompanionFromTheFixtureFolder) {
    test::TempFolder fixture("orvane-generation-fixture");
    test::TempFolder profile("orvane-generation-profile");
    fs::copy_file(test::builtPath(ORVANE_ANALYSIS_DOUBLE), fixture / "orvane-meeting-briefs");
    // Replaces the mode with 0700, so the copied companion can be executed.
    fs::permissions(fixture / "orvane-meeting-briefs", fs::perms::owner_all);
    auto core = CoreShell::process(generationCore(), {"--recording-fixture", fixture.path().string(), "--identity",
                                                      "development", "--profile", profile.path().string()});
    ASSERT_TRUE(core->frameText());  // hello
    EXPECT_EQ(
        resultOf(*core, 1, "apple.status", R"({"requestId":"s"})").compact(),
        R"({"status":{"available":true,"message":"Apple briefs are available on this Mac and run on device.","contextWindowTokens":4096,"modelVersion":null}})");
    // The std::string wrapper is needed because two character pointers cannot be joined with +.
    const JSValue generated =
        resultOf(*core, 2, "apple.generate", R"({"requestId":"g","prepared":)" + std::string(kPrepared) + "}");
    ASSERT_NE(generated["result"], nullptr) << generated.compact();
    EXPECT_EQ(*(*generated["result"])["status"]->string(), "completed");
    EXPECT_EQ(
        (*generated["result"])["extraction"]->compact(),
        R"({"schemaVersion":1,"summary":[{"text":"Discussion","references":["S4"]}],"decisions":[],"actionItems":[],"openQuestions":[]})");
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

}  // namespace generation_executable_tests
}  // namespace orvane
