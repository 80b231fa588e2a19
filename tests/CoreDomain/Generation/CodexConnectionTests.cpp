#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "CoreDomain/Generation/CodexConnection.hpp"
#include "CoreDomain/Generation/CodexSignInProbe.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "ToolFixtures.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace codexconnectiontest {

using namespace tooltest;
using namespace std::chrono_literals;

constexpr const char* setupMessage =
    "Codex could not finish the setup check. Try Check Codex setup again. Your sign-in has not been reset and no "
    "transcript was sent.";
constexpr const char* unverifiedMessage =
    "Orvane could not verify the Codex connection or read-only settings. Check that the official Codex CLI is "
    "installed and the connection folder is accessible, then check again. Your sign-in has not been reset and no "
    "transcript was sent.";
constexpr const char* browserMessage =
    "Could not open official Codex sign-in in your browser. Check your default browser, then choose Connect Codex "
    "again.";

JSValue briefStep() {
    return JSValue::parse(R"({"templateId":"meeting-brief","templateVersion":2,"system":"You write briefs.",)"
                          R"("prompt":"[S7] We agreed.","warnings":[],"sourceReferences":[{"id":"S7"}]})");
}

class CodexConnectionTest : public ::testing::Test {
protected:
    test::TempFolder folder{"codex-connection"};
    test::DelegatingFileSystem ports;
    PosixChildProcessLauncher launcher;
    fs::path settings = folder.path() / "settings";
    fs::path bin = folder.path() / "bin";
    fs::path temporary = folder.path() / "tmp";
    fs::path log = folder.path() / "runs.log";
    fs::path trigger = folder.path() / "signed-in-in-browser";
    CodexHost host;
    std::mutex urlsLock;
    std::vector<std::pair<std::string, std::int64_t>> urls;
    std::vector<JSValue> statuses;

    void SetUp() override {
        fs::create_directory(settings);
        ::chmod(settings.c_str(), 0700);
        fs::create_directory(temporary);
        ::chmod(temporary.c_str(), 0700);
        installTool(bin, "codex", "orvane-fake-codex");
        setScenario("{}");
        host.supportedDesktop = true;
        host.environment = {{"PATH", bin.string()}, {"TMPDIR", temporary.string()}, {"HOME", "/home/u"}};
    }
    void TearDown() override {
        WireSchemaValidator validator;
        for (const JSValue& status : statuses) {
            EXPECT_TRUE(validator.accepts(JSONValue::from(status), "CodexConnectionStatus")) << status.compact();
        }
    }

    void setScenario(const std::string& mode) const {
        JSValue appServer = JSValue::parse(mode);
        appServer.object()->set("signInHost", JSValue(CodexSignInProbe::signInHost()));
        appServer.object()->set("loginTrigger", JSValue(trigger.string()));
        writeText(bin / "codex.json",
                  JSValue::obj({{"log", JSValue(log.string())}, {"appServer", std::move(appServer)}}).compact());
    }
    void signIn() const {
        const CodexProfile profile = CodexProfileStore(ports, settings.string()).create();
        writeText(fs::path(profile.path) / "auth.json", "{}", 0600);
    }

    std::unique_ptr<CodexConnection> connection(CodexConnection::Timeouts timeouts = CodexConnection::Timeouts()) {
        return std::make_unique<CodexConnection>(
            settings.string(), ports, launcher, host,
            [this](const std::string& url, std::int64_t attempt) {
                std::lock_guard guard(urlsLock);
                urls.emplace_back(url, attempt);
            },
            timeouts);
    }
    JSValue checked(CodexConnection& codex) {
        JSValue status = codex.status();
        statuses.push_back(status);
        return status;
    }
    // The logged app-server runs (the version runs left out).
    std::vector<JSONValue> serverRuns() const {
        std::vector<JSONValue> out;
        for (const JSONValue& run : loggedRuns(log)) {
            const auto arguments = textsOf(run["arguments"]);
            if (!arguments.empty() && arguments.front() == "app-server") out.push_back(run);
        }
        return out;
    }
    std::vector<std::string> linesRead() const {
        std::vector<std::string> out;
        for (const JSONValue& record : loggedRuns(log)) {
            if (const JSONValue* read = record["read"]) out.push_back(*read->string());
        }
        return out;
    }
    bool readMethod(const std::string& method) const {
        for (const std::string& line : linesRead()) {
            if (line.find("\"method\":\"" + method + "\"") != std::string::npos) return true;
        }
        return false;
    }
    std::vector<fs::path> scratchFolders() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(temporary)) out.push_back(entry.path());
        return out;
    }
    static std::string failure(const std::function<void()>& body) { return failureMessage(body); }
};

TEST_F(CodexConnectionTest, NotConnectedStartsNoChild) {
    const auto codex = connection();
    const std::string expected =
        R"({"available":false,"auth":"signed-out","reason":"sign-in-required","message":"Codex is not connected to Orvane. )"
        R"(Choose Connect Codex to sign in with ChatGPT for this app. Your normal Codex profile is separate."})";
    EXPECT_EQ(checked(*codex).compact(), expected);
    CodexProfileStore(ports, settings.string()).create();
    EXPECT_EQ(checked(*codex).compact(), expected);
    EXPECT_TRUE(loggedRuns(log).empty());
    EXPECT_EQ(codex->attempts(), 2);
}

TEST_F(CodexConnectionTest, ReadyAfterTwoRuns) {
    signIn();
    setScenario(
        R"({"config":{"model":"gpt-5"},"skills":[{"name":"n","description":"d","path":"/skills/a/SKILL.md","scope":"user"}]})");
    const auto codex = connection();
    const JSValue status = checked(*codex);
    EXPECT_EQ(
        status.compact(),
        R"({"available":true,"auth":"chatgpt","reason":"ready","version":"0.55.0","model":"gpt-5","message":)"
        R"("Codex is connected. Briefs use OpenAI cloud processing and your ChatGPT allowance. Orvane checks the )"
        R"(connection and read-only permissions before each request."})");
    const auto runs = serverRuns();
    ASSERT_EQ(runs.size(), 2U);
    const auto first = textsOf(runs[0]["arguments"]);
    const auto second = textsOf(runs[1]["arguments"]);
    ASSERT_EQ(second.size(), first.size() + 2);
    EXPECT_EQ(std::vector<std::string>(second.end() - 2, second.end()),
              (std::vector<std::string>{"-c", R"(skills.config=[{path="/skills/a/SKILL.md",enabled=false}])"}));
    EXPECT_TRUE(scratchFolders().empty());
}

TEST_F(CodexConnectionTest, ServersAreSwitchedOffBeforeTheSkills) {
    signIn();
    setScenario(R"({"config":{"mcp_servers":{"beta":{"command":"b"},"alpha":{"command":"a"}}}})");
    const auto codex = connection();
    EXPECT_EQ(*checked(*codex)["reason"]->string(), "ready");
    const auto runs = serverRuns();
    ASSERT_EQ(runs.size(), 2U);
    const auto first = textsOf(runs[0]["arguments"]);
    const auto second = textsOf(runs[1]["arguments"]);
    ASSERT_EQ(second.size(), first.size() + 6);
    EXPECT_EQ(std::vector<std::string>(second.begin() + static_cast<std::ptrdiff_t>(first.size()), second.end()),
              (std::vector<std::string>{"-c", "mcp_servers.alpha.enabled=false", "-c", "mcp_servers.beta.enabled=false",
                                        "-c", "skills.config=[]"}));
}

TEST_F(CodexConnectionTest, ConcurrentChecksShareOneAnswer) {
    signIn();
    setScenario(R"({"delays":{"thread/start":400}})");
    const auto codex = connection();
    auto first = testing::aside([&] { return codex->status(); });
    ASSERT_TRUE(testing::cameWithin([&] { return codex->attempts() == 1; }, "the first connection attempt"));
    std::this_thread::sleep_for(50ms);
    const JSValue second = codex->status();
    ASSERT_TRUE(testing::readyWithin(first, "`first` to end"));
    const JSValue firstStatus = first.get();
    EXPECT_EQ(second.compact(), firstStatus.compact());
    EXPECT_EQ(*second["reason"]->string(), "ready");
    EXPECT_EQ(codex->attempts(), 1);
    EXPECT_EQ(serverRuns().size(), 2U);
    statuses.push_back(second);
}

TEST_F(CodexConnectionTest, CheckFailures) {
    signIn();
    struct Row {
        std::string name;
        std::string mode;
        std::string expected;
    };
    const std::vector<Row> rows{
        {"session check times out", R"({"withhold":["thread/start"]})",
         std::string(R"({"available":false,"auth":"unknown","version":"0.55.0","reason":"unavailable","message":")") +
             setupMessage + "\"}"},
        {"inventory probe times out", R"({"withhold":["skills/list"]})",
         std::string(R"({"available":false,"auth":"unknown","reason":"unavailable","message":")") + setupMessage +
             "\"}"},
        {"a refused message shape", R"({"before":{"initialize":[{"method":"turn/started","params":{}}]}})",
         std::string(R"({"available":false,"auth":"unknown","reason":"incompatible","message":")") + unverifiedMessage +
             "\"}"},
        // The command line overrides what the profile would load.
        {"approvals left on in the configuration",
         R"({"config":{"approvals_reviewer":"auto","sandbox_mode":"danger-full-access"}})", ""},
    };
    for (const Row& row : rows) {
        setScenario(row.mode);
        const auto codex = connection(CodexConnection::Timeouts{0.8, 5, 5});
        const JSValue status = checked(*codex);
        if (row.expected.empty()) {
            EXPECT_EQ(*status["reason"]->string(), "ready") << row.name;
        } else {
            EXPECT_EQ(status.compact(), row.expected) << row.name;
        }
        EXPECT_TRUE(scratchFolders().empty()) << row.name;
    }
}

TEST_F(CodexConnectionTest, ConnectSignsInThroughTheBrowser) {
    const auto codex = connection();
    auto connecting = testing::aside([&] { return codex->connect(); });
    ASSERT_TRUE(testing::cameWithin(
        [&] {
            std::lock_guard guard(urlsLock);
            return !urls.empty();
        },
        "the sign-in address"));
    {
        std::lock_guard guard(urlsLock);
        ASSERT_EQ(urls.size(), 1U);
        EXPECT_TRUE(urls[0].first.starts_with("https://" + CodexSignInProbe::signInHost() + "/oauth/authorize?"));
        EXPECT_EQ(urls[0].second, 1);
    }
    codex->authorizationFailed(0);
    writeText(trigger, "");
    ASSERT_TRUE(testing::readyWithin(connecting, "`connecting` to end"));
    const JSValue status = connecting.get();
    EXPECT_EQ(*status["reason"]->string(), "ready");
    statuses.push_back(status);
    const auto profile = CodexProfileStore(ports, settings.string()).inspected();
    ASSERT_TRUE(profile);
    EXPECT_TRUE(profile->hasAuthFile);
    EXPECT_EQ(modeOf(fs::path(profile->path) / "auth.json"), 0600U);
    // Inventory, sign-in and verification.
    EXPECT_EQ(serverRuns().size(), 3U);
    EXPECT_EQ(*checked(*codex)["reason"]->string(), "ready");
}

TEST_F(CodexConnectionTest, BrowserFailureOfTheCurrentAttempt) {
    const auto codex = connection();
    auto connecting = testing::aside([&] { return failure([&] { codex->connect(); }); });
    ASSERT_TRUE(testing::cameWithin(
        [&] {
            std::lock_guard guard(urlsLock);
            return !urls.empty();
        },
        "the sign-in address"));
    std::int64_t attempt = 0;
    {
        std::lock_guard guard(urlsLock);
        attempt = urls.at(0).second;
    }
    codex->authorizationFailed(attempt);
    ASSERT_TRUE(testing::readyWithin(connecting, "`connecting` to end"));
    EXPECT_EQ(connecting.get(), browserMessage);
    EXPECT_TRUE(scratchFolders().empty());
}

TEST_F(CodexConnectionTest, CancelConnectionLeavesAStatusCheckAlone) {
    signIn();
    setScenario(R"({"delays":{"thread/start":300}})");
    const auto codex = connection();
    auto checking = testing::aside([&] { return codex->status(); });
    ASSERT_TRUE(testing::cameWithin([&] { return codex->attempts() == 1; }, "the first connection attempt"));
    codex->cancelConnection();
    ASSERT_TRUE(testing::readyWithin(checking, "`checking` to end"));
    const JSValue status = checking.get();
    EXPECT_EQ(*status["reason"]->string(), "ready");
    statuses.push_back(status);
}

TEST_F(CodexConnectionTest, GenerateReturnsTheBriefWithItsProvider) {
    signIn();
    const auto codex = connection();
    const JSValue result = codex->generate(briefStep(), std::make_shared<GenerationCancellation>());
    EXPECT_EQ(result.object()->keys(),
              (std::vector<std::string>{"warnings", "usage", "status", "text", "extraction", "finishReason",
                                        "rawFinishReason", "providerMetadata"}));
    EXPECT_EQ(*result["status"]->string(), "completed");
    EXPECT_EQ(result["usage"]->compact(), R"({"inputTokens":1200,"outputTokens":300,"reasoningTokens":40})");
    EXPECT_EQ(result["providerMetadata"]->compact(),
              R"({"model":"gpt-5","version":"0.55.0","modelSelection":"provider-selected"})");
    EXPECT_NE(result["text"]->string()->find("S7"), std::string::npos) << result["text"]->compact();
    EXPECT_TRUE(readMethod("turn/start"));
    EXPECT_TRUE(scratchFolders().empty());
}

TEST_F(CodexConnectionTest, CancellingAGenerationInterruptsTheTurn) {
    signIn();
    setScenario(R"({"holdTurn":true})");
    const auto codex = connection();
    const auto token = std::make_shared<GenerationCancellation>();
    auto generating = testing::aside([&] { return failure([&] { codex->generate(briefStep(), token); }); });
    ASSERT_TRUE(testing::cameWithin([&] { return readMethod("turn/start"); }, "the turn to start"));
    // Output after a cancellation is not read: let the turn's answer arrive
    // so that the turn id is known.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(failure([&] { codex->status(); }), CodexConnection::busyMessage);
    token->cancel();
    ASSERT_TRUE(testing::readyWithin(generating, "`generating` to end"));
    EXPECT_EQ(generating.get(), CodexTransportError::text(CodexTransportError::Code::cancelled));
    bool interrupted = false;
    for (const std::string& line : linesRead()) {
        interrupted =
            interrupted ||
            line == R"({"id":11,"method":"turn/interrupt","params":{"threadId":"thr_fake1","turnId":"turn_fake1"}})";
    }
    EXPECT_TRUE(interrupted);
}

TEST_F(CodexConnectionTest, CancelledTokenBeforeGenerate) {
    signIn();
    setScenario(R"({"delays":{"thread/start":300}})");
    const auto codex = connection();
    const auto token = std::make_shared<GenerationCancellation>();
    token->cancel();
    // The busy check comes first.
    auto checking = testing::aside([&] { return codex->status(); });
    ASSERT_TRUE(testing::cameWithin([&] { return codex->attempts() == 1; }, "the first connection attempt"));
    EXPECT_EQ(failure([&] { codex->generate(briefStep(), token); }), CodexConnection::busyMessage);
    ASSERT_TRUE(testing::readyWithin(checking, "`checking` to end"));
    statuses.push_back(checking.get());
    const std::size_t runs = loggedRuns(log).size();
    EXPECT_EQ(failure([&] { codex->generate(briefStep(), token); }),
              CodexTransportError::text(CodexTransportError::Code::cancelled));
    EXPECT_EQ(loggedRuns(log).size(), runs);
}

TEST_F(CodexConnectionTest, StopWorkAndDispose) {
    signIn();
    setScenario(R"({"holdTurn":true})");
    const auto codex = connection();
    auto generating = testing::aside(
        [&] { return failure([&] { codex->generate(briefStep(), std::make_shared<GenerationCancellation>()); }); });
    ASSERT_TRUE(testing::cameWithin([&] { return readMethod("turn/start"); }, "the turn to start"));
    auto stopA = testing::aside([&] { codex->stopWork(); });
    auto stopB = testing::aside([&] { codex->stopWork(); });
    ASSERT_TRUE(testing::readyWithin(stopA, "`stopA` to end"));
    stopA.get();
    ASSERT_TRUE(testing::readyWithin(stopB, "`stopB` to end"));
    stopB.get();
    // Settled when the stops return; the generating thread may still be unwinding.
    EXPECT_EQ(generating.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(generating.get(), CodexTransportError::text(CodexTransportError::Code::cancelled));
    // Nothing is left to stop: far within the turn's three minutes; the bound guards against a hang.
    const auto start = std::chrono::steady_clock::now();
    codex->stopWork();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    codex->dispose();
    const auto token = std::make_shared<GenerationCancellation>();
    for (const auto& operation :
         std::vector<std::function<void()>>{[&] { codex->status(); }, [&] { codex->listModels(); },
                                            [&] { codex->connect(); }, [&] { codex->generate(briefStep(), token); }}) {
        EXPECT_EQ(failure(operation), CodexConnection::busyMessage);
    }
}

TEST_F(CodexConnectionTest, ListModels) {
    const auto codex = connection();
    EXPECT_EQ(
        failure([&] { codex->listModels(); }),
        "Codex is not connected to Orvane. Choose Connect Codex to sign in with ChatGPT for this app. Your normal "
        "Codex profile is separate.");
    signIn();
    setScenario(
        R"({"models":[{"data":[{"model":"gpt-5","isDefault":true},{"model":"gpt-5-mini","isDefault":false}],"nextCursor":"p1"},)"
        R"({"data":[{"model":"o4","isDefault":false,"hidden":true}],"nextCursor":null}]})");
    EXPECT_EQ(codex->listModels().compact(),
              R"([{"model":"gpt-5","isDefault":true},{"model":"gpt-5-mini","isDefault":false}])");
}

}  // namespace codexconnectiontest
}  // namespace orvane
