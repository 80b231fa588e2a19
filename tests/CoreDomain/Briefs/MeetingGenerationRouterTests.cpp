/*
 * Sends one brief through the real provider router, custom AI provider and curl transport to a
 * local server that speaks the OpenAI-compatible protocol. SetUp saves the server's endpoint and
 * key in the settings and puts the router in place of the scripted providers, which has to happen
 * before make(). The test then checks both ends: the saved brief and the request the server
 * received.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Briefs/CoreBriefProviders.hpp"
#include "CoreDomain/Briefs/CustomAIProviderAdapter.hpp"
#include "CoreDomain/Briefs/GenerationServiceFixtures.hpp"
#include "CoreDomain/Generation/ClaudeConnection.hpp"
#include "CoreDomain/Generation/CodexConnection.hpp"
#include "CoreDomain/Generation/CustomAIProvider.hpp"
#include "CorePlatform/Http/CurlHTTPTransport.hpp"
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "support/OpenAICompatibleServer.hpp"

namespace orvane::brief_library {
namespace {

// The on-device companion does not run here; no brief below reaches it.
struct NoOnDevice final : BriefOnDeviceProvider {
    // Reports the model as unavailable, so the router has an on-device provider to hold without
    // starting anything.
    JSValue status(const std::shared_ptr<GenerationCancellation>&) override {
        return JSValue::obj({{"available", JSValue(false)}});
    }
    // Throws rather than returning an empty answer, so a brief routed here by mistake would be
    // noticed.
    JSValue generate(const JSValue&, const JSValue*, const std::shared_ptr<GenerationCancellation>&) override {
        throw GenerationProviderError("The on-device model is not available here.");
    }
};

// A brief through the process's provider router and its custom AI provider
// against a loopback OpenAI-compatible server.
class RouterTest : public ServiceTest {
protected:
    test::OpenAICompatibleServer server{folder.path() / "server"};
    PosixChildProcessLauncher launcher;
    std::shared_ptr<CoreBriefProviders> router;

    void SetUp() override {
        // The server object was constructed with this path before SetUp began; the directory is
        // made before the server is used below.
        fs::create_directories(folder.path() / "server");
        ServiceTest::SetUp();
        // Runs after the base SetUp, which prepares the profile. The endpoint is asked from the
        // server at run time instead of being fixed in the test.
        saveSettings(R"("outputBudgetMode":"manual","apiKey":")" + apiKeyText + "\"", 16384, server.endpoint());
        server.setModelIds({"llama"});
        const fs::path tools = profile / "tools";
        fs::create_directories(tools);
        ClaudeHost claudeHost;
        // PATH and HOME point into the test's own profile, so tools and accounts of the machine
        // running the test do not affect the result.
        claudeHost.environment = {{"PATH", (profile / "bin").string()}, {"HOME", profile.string()}};
        CodexHost codexHost;
        codexHost.environment = claudeHost.environment;
        router = std::make_shared<CoreBriefProviders>(CoreBriefProviders::Providers{
            std::make_shared<NoOnDevice>(),
            std::make_shared<CodexConnection>(tools.string(), files, launcher, codexHost,
                                              [](const std::string&, std::int64_t) {}),
            std::make_shared<ClaudeConnection>(tools.string(), files, launcher, claudeHost),
            std::make_shared<CustomAIProviderAdapter>(std::make_shared<CustomAIProvider>(
                std::make_shared<CurlHTTPTransport>(), CustomAIProvider::Limits{10, 60}))});
        // The service built by make() uses this port, so the request really goes over HTTP.
        port = router;
    }
};

TEST_F(RouterTest, CustomAIBriefCompletes) {
    // The model's reply in the form of a structured brief. Its one fact cites source S1, and the
    // suggested title is what gets applied to the meeting.
    const JSValue answer = JSValue::obj({{"schemaVersion", JSValue(1)},
                                         {"summary", testing::arrayOf({testing::fact("We ship Friday.", {"S1"})})},
                                         {"decisions", JSValue(JSValue::Array{})},
                                         {"actionItems", JSValue(JSValue::Array{})},
                                         {"openQuestions", JSValue(JSValue::Array{})},
                                         {"suggestedTitle", JSValue("Launch review")}});
    // The brief travels as the text of a chat completion, so the service has to parse it out
    // again. One reply is enough, since the short transcript needs a single request.
    server.queueCompletions({test::OpenAICompatibleServer::text(answer.compact())});
    const JSValue asked = request("local-openai-compatible");
    const JSValue saved = make().generate(&asked, std::nullopt);
    EXPECT_EQ(text(saved["status"]), "completed") << saved.compact();
    // The fact from the structured answer must show up in the readable text of the saved brief.
    EXPECT_NE(text(saved["text"]).find("We ship Friday."), std::string::npos);
    EXPECT_EQ(text((*saved["titleApplication"])["status"]), "applied");
    const auto requests = server.chatRequests();
    // ASSERT stops the test here if the count is wrong, because the next line reads the first
    // request.
    ASSERT_EQ(requests.size(), 1u);
    // Shows that the key from the saved settings reaches the server as a bearer token.
    EXPECT_EQ(requests[0].header("authorization"), "Bearer " + apiKeyText);
}

}  // namespace
}  // namespace orvane::brief_library
