#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "CoreDomain/Briefs/AppleBriefProviderAdapter.hpp"
#include "CoreDomain/Briefs/CoreBriefProviders.hpp"
#include "CoreDomain/Briefs/CustomAIProviderAdapter.hpp"
#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreDomain/Generation/BriefFixtures.hpp"
#include "CoreDomain/Generation/ClaudeProtocol.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/ToolFixtures.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Http/CurlHTTPTransport.hpp"
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/OpenAICompatibleServer.hpp"
#include "support/BuildPaths.hpp"
#include "support/BoundedWaits.hpp"
#include "support/WaitUntil.hpp"

namespace orvane {
namespace corebriefproviderstest {

using namespace tooltest;
using namespace std::chrono_literals;

// Expected whenever the caller's token is cancelled or the on-device provider reports a
// cancellation, whatever else went wrong at the same time.
constexpr const char* aborted = "The brief request was cancelled.";
constexpr const char* unavailableStatus =
    R"({"available":false,"reason":"unknown_unavailability","message":"The Apple on-device model is unavailable. )"
    R"(Try again later or choose another provider."})";
constexpr const char* appleFixed =
    "Apple could not finish this brief section. Check Apple Intelligence in System Settings, then try again or choose "
    "another provider.";
constexpr const char* customFixed = "The server request failed. Check the server, model, and API key.";

JSValue briefStep() {
    return JSValue::parse(R"({"templateId":"meeting-brief","templateVersion":2,"outputKind":"final",)"
                          R"("system":"You write briefs.","prompt":"[S7] We agreed.","warnings":[],)"
                          R"("sourceReferences":[{"id":"S7"}]})");
}

// What a stand-in provider does when asked: answer, or throw.
enum class Outcome { answer, systemError, programError, cancelledError, cancelThenProgramError };

void act(Outcome outcome, const std::shared_ptr<GenerationCancellation>& token) {
    switch (outcome) {
        case Outcome::answer:
            return;
        case Outcome::systemError:
            throw std::system_error(std::make_error_code(std::errc::io_error));
        case Outcome::programError:
            throw GenerationProviderError("The provider's own words.");
        case Outcome::cancelledError:
            throw BriefOnDeviceProvider::Cancelled();
        case Outcome::cancelThenProgramError:
            // A status may be asked for without a token, so there may be nothing to cancel.
            if (token) token->cancel();
            throw GenerationProviderError("The provider's own words.");
    }
}

// Stand-ins for the on-device and custom AI providers, recording what reached them.
struct OnDevice final : BriefOnDeviceProvider {
    Outcome outcome = Outcome::answer;
    std::atomic<int> calls{0};
    std::string config = "(none)";
    JSValue status(const std::shared_ptr<GenerationCancellation>& token) override {
        // Counted before act() can throw, so that a failing call still shows that the provider was
        // reached.
        ++calls;
        act(outcome, token);
        return JSValue::obj({{"available", true}});
    }
    JSValue generate(const JSValue&, const JSValue* given,
                     const std::shared_ptr<GenerationCancellation>& token) override {
        ++calls;
        // A null pointer is recorded as "(none)", which keeps a missing configuration apart from
        // an empty one.
        config = given ? given->compact() : "(none)";
        act(outcome, token);
        return JSValue::obj({{"status", "completed"}});
    }
};

struct CustomAI final : BriefCustomAIProvider {
    Outcome outcome = Outcome::answer;
    std::atomic<int> calls{0};
    std::string config = "(none)";
    std::string apiKey = "(none)";
    JSValue generate(const JSValue* given, const JSValue* key, const JSValue&,
                     const std::shared_ptr<GenerationCancellation>& token) override {
        ++calls;
        config = given ? given->compact() : "(none)";
        // The key arrives as a JSON value, so its compact text carries quotes, and an empty key
        // would read as "" rather than "(none)".
        apiKey = key ? key->compact() : "(none)";
        act(outcome, token);
        return JSValue::obj({{"status", "completed"}});
    }
};

class CoreBriefProvidersTest : public ::testing::Test {
protected:
    // Declared first because the tool folder and log paths below are derived from it. The file
    // system and launcher also come before the connections that are given them, so they are
    // destroyed after those.
    test::TempFolder folder{"brief-providers"};
    test::DelegatingFileSystem ports;
    PosixChildProcessLauncher launcher;
    fs::path bin = folder.path() / "bin";
    fs::path claudeLog = folder.path() / "claude.log";
    fs::path codexLog = folder.path() / "codex.log";
    std::shared_ptr<OnDevice> apple = std::make_shared<OnDevice>();
    std::shared_ptr<CustomAI> custom = std::make_shared<CustomAI>();
    std::shared_ptr<ClaudeConnection> claude;
    std::shared_ptr<CodexConnection> codex;
    std::unique_ptr<CoreBriefProviders> router;

    void SetUp() override {
        const fs::path settings = folder.path() / "settings";
        fs::create_directory(settings);
        ::chmod(settings.c_str(), 0700);
        // The fakes are installed under the tools' usual names, and the PATH given to both hosts
        // holds only this folder, so a tool installed on the machine is not found instead.
        installTool(bin, "claude", "orvane-fake-claude");
        installTool(bin, "codex", "orvane-fake-codex");
        setClaude("{}");
        writeText(bin / "codex.json", JSValue::obj({{"log", JSValue(codexLog.string())}}).compact());
        ClaudeHost claudeHost;
        claudeHost.supportedDesktop = true;
        claudeHost.environment = {{"PATH", bin.string()}, {"HOME", "/home/u"}};
        writeText(folder.path() / "signed-in", "in");
        CodexHost codexHost;
        codexHost.supportedDesktop = true;
        codexHost.environment = {{"PATH", bin.string()}, {"TMPDIR", settings.string()}, {"HOME", "/home/u"}};
        claude = std::make_shared<ClaudeConnection>(settings.string(), ports, launcher, claudeHost);
        codex = std::make_shared<CodexConnection>(settings.string(), ports, launcher, codexHost,
                                                  [](const std::string&, std::int64_t) {});
        router = std::make_unique<CoreBriefProviders>(CoreBriefProviders::Providers{apple, codex, claude, custom});
    }
    // Runs before the members are destroyed, so the connections are disposed of while their
    // launcher, file system and folder still exist.
    void TearDown() override {
        claude->dispose();
        codex->dispose();
    }

    // Replaces the fake tool's whole scenario, so setClaude("{}") undoes an earlier one. The log,
    // state and authMethod entries are added each time, and a test names only what it changes. The
    // modes text must be a JSON object.
    void setClaude(const std::string& modes) const {
        JSValue scenario = JSValue::parse(modes);
        scenario.object()->set("log", JSValue(claudeLog.string()));
        scenario.object()->set("state", JSValue((folder.path() / "signed-in").string()));
        scenario.object()->set("authMethod", JSValue(std::string(ClaudeProtocol::subscriptionAuthMethod())));
        writeText(bin / "claude.json", scenario.compact());
    }
    std::vector<JSONValue> claudeBriefs() const {
        std::vector<JSONValue> out;
        for (const JSONValue& run : loggedRuns(claudeLog)) {
            // Runs for other purposes, such as a status check, go to the same log; the "-p"
            // argument picks out the brief runs.
            const auto arguments = textsOf(run["arguments"]);
            if (std::find(arguments.begin(), arguments.end(), "-p") != arguments.end()) out.push_back(run);
        }
        return out;
    }
    static std::shared_ptr<GenerationCancellation> cancelledToken() {
        auto token = std::make_shared<GenerationCancellation>();
        token->cancel();
        return token;
    }
    // The answer's compact text, or the message of what was thrown.
    static std::string outcome(const std::function<JSValue()>& body) {
        // failureMessage returns "(no failure)" when nothing was thrown, and only then does the
        // answer count. A thrown error with an empty message therefore still comes back as an
        // empty text, not as an answer.
        std::string answer;
        const std::string failure = failureMessage([&] { answer = body().compact(); });
        return failure == "(no failure)" ? answer : failure;
    }
};

// Ids are compared exactly, so another letter case or an empty id is unsupported. The custom AI
// target has no status here either, although a generation accepts it. For the on-device target a
// cancellation outranks the unavailable status, and a token cancelled beforehand keeps the
// provider from being called.
TEST_F(CoreBriefProvidersTest, StatusRoutesByExactTargetId) {
    const struct {
        std::string target;
        Outcome apple;
        bool cancelled;
        std::string expected;
        int appleCalls;
    } rows[] = {
        {"local-openai-compatible", Outcome::answer, false, CoreBriefProviders::unsupportedTarget, 0},
        {"", Outcome::answer, false, CoreBriefProviders::unsupportedTarget, 0},
        {"Apple-Foundation-Models", Outcome::answer, false, CoreBriefProviders::unsupportedTarget, 0},
        {"apple-foundation-models", Outcome::answer, false, R"({"available":true})", 1},
        // A failed on-device check is an unavailable status, whatever failed.
        {"apple-foundation-models", Outcome::systemError, false, unavailableStatus, 1},
        {"apple-foundation-models", Outcome::programError, false, unavailableStatus, 1},
        {"apple-foundation-models", Outcome::cancelledError, false, aborted, 1},
        {"apple-foundation-models", Outcome::cancelThenProgramError, false, aborted, 1},
        {"apple-foundation-models", Outcome::answer, true, aborted, 0},
    };
    for (const auto& row : rows) {
        apple->outcome = row.apple;
        apple->calls = 0;
        // Each row gets a new token, because one of the outcomes cancels the token it is given.
        auto token = row.cancelled ? cancelledToken() : std::make_shared<GenerationCancellation>();
        EXPECT_EQ(outcome([&] { return router->status(row.target, token); }), row.expected) << row.target;
        EXPECT_EQ(apple->calls, row.appleCalls) << row.target;
    }
    // No token at all is allowed for a status.
    apple->outcome = Outcome::answer;
    EXPECT_EQ(router->status("apple-foundation-models", nullptr).compact(), R"({"available":true})");
    // The tool's own status passes through, token unused.
    const JSValue claudeStatus = router->status("claude-cli", cancelledToken());
    EXPECT_EQ(claudeStatus["available"]->compact(), "true") << claudeStatus.compact();
}

// Cancellation is checked before the target is looked up: even an unknown or empty id gives the
// cancelled text here, and the unsupported text appears only in the last call, which has no token.
TEST_F(CoreBriefProvidersTest, ACancelledGenerationStartsNothingForAnyTarget) {
    const JSValue config = JSValue::parse(R"({"contextWindowTokens":16384,"maxOutputTokens":2048})");
    for (const std::string target :
         {"apple-foundation-models", "codex-cli", "claude-cli", "local-openai-compatible", "unknown-target", ""}) {
        EXPECT_EQ(outcome([&] { return router->generate(target, briefStep(), &config, "key", cancelledToken()); }),
                  aborted)
            << target;
    }
    EXPECT_EQ(apple->calls, 0);
    EXPECT_EQ(custom->calls, 0);
    // The fake tools write to these logs when they run, so a log that does not exist means that
    // the tool was not started.
    EXPECT_FALSE(fs::exists(claudeLog));
    EXPECT_FALSE(fs::exists(codexLog));
    EXPECT_EQ(outcome([&] { return router->generate("unknown", briefStep(), nullptr, std::nullopt, nullptr); }),
              CoreBriefProviders::unsupportedTarget);
}

// An error of the program's own type keeps its message, while a foreign one such as
// std::system_error is replaced by the fixed text of its target. A cancelled token overrides both,
// as the cancelThenProgramError row shows.
TEST_F(CoreBriefProvidersTest, GenerationKeepsProgramErrorsAndReplacesForeignOnes) {
    const struct {
        std::string target;
        Outcome provider;
        std::string expected;
    } rows[] = {
        {"apple-foundation-models", Outcome::answer, R"({"status":"completed"})"},
        {"apple-foundation-models", Outcome::systemError, appleFixed},
        {"apple-foundation-models", Outcome::programError, "The provider's own words."},
        {"apple-foundation-models", Outcome::cancelledError, aborted},
        {"apple-foundation-models", Outcome::cancelThenProgramError, aborted},
        {"local-openai-compatible", Outcome::answer, R"({"status":"completed"})"},
        {"local-openai-compatible", Outcome::systemError, customFixed},
        {"local-openai-compatible", Outcome::programError, "The provider's own words."},
    };
    for (const auto& row : rows) {
        apple->outcome = custom->outcome = row.provider;
        EXPECT_EQ(outcome([&] {
                      return router->generate(row.target, briefStep(), nullptr, std::nullopt,
                                              std::make_shared<GenerationCancellation>());
                  }),
                  row.expected)
            << row.target << " " << static_cast<int>(row.provider);
    }

    // The Claude connection's own failure keeps its message.
    setClaude(R"({"brief":{"model":null}})");
    EXPECT_EQ(outcome([&] {
                  return router->generate("claude-cli", briefStep(), nullptr, std::nullopt,
                                          std::make_shared<GenerationCancellation>());
              }),
              "Claude returned an invalid response. No completed brief was accepted.");
    // A system error escaping the connection becomes the fixed Claude text.
    ports.hook = [](const std::string& operation, const std::string&) {
        if (operation == "makeDirectory") throw std::system_error(std::make_error_code(std::errc::io_error));
    };
    const std::string failed = outcome([&] {
        return router->generate("claude-cli", briefStep(), nullptr, std::nullopt,
                                std::make_shared<GenerationCancellation>());
    });
    // Cleared before the checks, so that the disposal in the teardown does not run into the same
    // error.
    ports.hook = nullptr;
    EXPECT_EQ(failed,
              "Claude could not finish this operation. Check Claude setup and storage access, then try again. No "
              "completed brief was accepted.");
}

TEST_F(CoreBriefProvidersTest, ConfigurationAndKeyGoOnlyWhereTheyBelong) {
    const JSValue config = JSValue::parse(R"({"contextWindowTokens":16384,"maxOutputTokens":2048})");
    const auto token = std::make_shared<GenerationCancellation>();

    // Pairs each of the two values with its absence: first a configuration without a key, then a
    // key without a configuration. A value left over from the first call would show up in the
    // second.
    router->generate("local-openai-compatible", briefStep(), &config, std::nullopt, token);
    EXPECT_EQ(custom->config, config.compact());
    EXPECT_EQ(custom->apiKey, "(none)");  // no key at all, not an empty text
    router->generate("local-openai-compatible", briefStep(), nullptr, "sk-local", token);
    EXPECT_EQ(custom->config, "(none)");
    EXPECT_EQ(custom->apiKey, R"("sk-local")");

    // The on-device interface has no parameter for a key, so only the configuration can arrive
    // there.
    router->generate("apple-foundation-models", briefStep(), &config, "sk-local", token);
    EXPECT_EQ(apple->config, config.compact());

    const JSValue step = router->generate("claude-cli", briefStep(), &config, "sk-local", token);
    EXPECT_EQ(*step["status"]->string(), "completed") << step.compact();
    const auto briefs = claudeBriefs();
    // Stops the test before briefs[0] is read if no run was logged, and fails as well if the tool
    // was started twice for one brief.
    ASSERT_EQ(briefs.size(), 1u);
    const auto environment = environmentOf(briefs[0]);
    // The value is maxOutputTokens from the configuration above, handed to the tool through its
    // environment.
    EXPECT_EQ(environment.at("CLAUDE_CODE_MAX_OUTPUT_TOKENS"), "2048");
    // Searches the raw log, so the key would be found in the arguments and in the environment
    // alike.
    EXPECT_EQ(readText(claudeLog).find("sk-local"), std::string::npos);
}

// Targets without running work must return from a stop at once and without calling a provider. For
// Claude the stop has to end the running brief and wait until it is over.
TEST_F(CoreBriefProvidersTest, StopWorkWaitsOnlyForTargetsWithWork) {
    for (const std::string target : {"apple-foundation-models", "local-openai-compatible", "unknown", "codex-cli"}) {
        const auto started = std::chrono::steady_clock::now();
        router->stopWork(target);
        // Nothing to wait for: a guard against a hang only.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 20s) << target;
    }
    EXPECT_EQ(apple->calls, 0);
    EXPECT_EQ(custom->calls, 0);

    // Keeps the brief running long enough for the stop to find it at work.
    setClaude(R"({"brief":{"sleep":20}})");
    auto brief = testing::aside([&] {
        return outcome([&] {
            return router->generate("claude-cli", briefStep(), nullptr, std::nullopt,
                                    std::make_shared<GenerationCancellation>());
        });
    });
    // Without this wait the stop could come before the tool has started and would have nothing to
    // end.
    ASSERT_TRUE(testing::cameWithin([&] { return !claudeBriefs().empty(); }, "the brief run to start"));
    router->stopWork("claude-cli");
    // The brief's operation has ended when the stop returns: the connection
    // is no longer busy with it.
    setClaude("{}");
    EXPECT_EQ(router->status("claude-cli", nullptr)["available"]->compact(), "true");
    ASSERT_EQ(brief.wait_for(5s), std::future_status::ready);
    // The words are the connection's own and not the router's cancelled text, because the stop
    // came from outside and this call's token was not cancelled.
    EXPECT_EQ(brief.get(), "Claude request was cancelled.");
}

// The process runner of the on-device provider, which can fail to start a run
// the way an operating system error would, optionally cancelling first.
class FailingRunner final : public ProcessRunning {
public:
    // The third mode cancels the token first and then fails just like the second.
    enum class Mode { run, systemError, cancelThenSystemError };

    std::atomic<Mode> mode{Mode::run};
    std::shared_ptr<GenerationCancellation> token;
    // start() is const in the interface it overrides, so the counter has to be mutable.
    mutable std::atomic<int> starts{0};

    std::shared_ptr<RunningProcess> start(const ProcessRun& run) const override {
        // Counted before the mode is looked at, so failed starts are included.
        ++starts;
        switch (mode.load()) {
            case Mode::run:
                return real_.start(run);
            case Mode::cancelThenSystemError:
                if (token) token->cancel();
                // Goes on to the shared throw below the switch, so both failing modes raise the
                // same error.
                [[fallthrough]];
            case Mode::systemError:
                break;
        }
        // The error a failed fork gives when the system is short of processes. It is not one of
        // the program's own types, so the router has to replace its text.
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "fork");
    }

private:
    PosixProcessRunner real_;
};

// The router over the process's own providers: the on-device provider over
// the companion double, the custom AI provider over the loopback model server,
// and the Claude and Codex connections over their fake tools.
class CoreBriefProvidersOverProvidersTest : public CoreBriefProvidersTest {
protected:
    test::TempFolder companionFolder{"orvane-briefs"};
    fs::path companion = companionFolder.path() / "orvane-meeting-briefs";
    fs::path companionLog = companionFolder.path() / "calls.log";
    std::shared_ptr<FailingRunner> runner = std::make_shared<FailingRunner>();
    std::shared_ptr<AppleBriefProvider> onDevice;
    // The server gets the folder of the base fixture, which is constructed before the members of
    // this class.
    test::OpenAICompatibleServer server{folder.path()};

    void SetUp() override {
        CoreBriefProvidersTest::SetUp();
        // Each test gets its own copy of the double, because the double's scenario lies beside it
        // under the same path plus ".json" and a test may rewrite it.
        fs::copy_file(test::builtPath(ORVANE_ANALYSIS_DOUBLE), companion);
        fs::permissions(companion, fs::perms::owner_all);
        writeText(companion.string() + ".json", JSValue::obj({{"log", JSValue(companionLog.string())}}).compact());
        // The facts of a machine the on-device model supports.
        onDevice = std::make_shared<AppleBriefProvider>(AppleBriefProvider{companion.string(),
                                                                           AnalysisPlatform::standIn,
                                                                           runner,
                                                                           {{"PATH", "/usr/bin:/bin"}},
                                                                           std::make_shared<PosixCoreFileSystem>()});
        auto customAI =
            std::make_shared<CustomAIProvider>(std::make_shared<CurlHTTPTransport>(), CustomAIProvider::Limits{10, 60});
        router = std::make_unique<CoreBriefProviders>(
            CoreBriefProviders::Providers{std::make_shared<AppleBriefProviderAdapter>(onDevice), codex, claude,
                                          std::make_shared<CustomAIProviderAdapter>(customAI)});
    }

    // An empty log does not count as a run, since the file may exist a moment before its first
    // entry is written.
    bool companionRan() const { return fs::exists(companionLog) && !readText(companionLog).empty(); }

    JSValue customConfig() const {
        // The endpoint is asked of the running server on each call, so the configuration points at
        // this test's own server.
        return JSValue::obj({{"endpoint", JSValue(server.endpoint())},
                             {"model", JSValue("qwen3")},
                             {"contextWindowTokens", JSValue(32768)},
                             {"maxOutputTokens", JSValue(4096)}});
    }
    // An extraction step within the on-device model's limits.
    static JSValue onDeviceStep() {
        return JSValue::obj({{"phase", "extract"},
                             {"system", "Extract facts."},
                             {"prompt", "S1: we agreed"},
                             {"warnings", JSValue(JSValue::Array{})},
                             {"sourceReferences", testing::arrayOf({JSValue::obj({{"id", "S1"}})})}});
    }
    // A final step citing one passage, as the custom AI provider takes it.
    static JSValue customStep() {
        return JSValue::obj(
            {{"templateId", "meeting-brief"},
             {"templateVersion", 2},
             {"phase", "synthesize"},
             {"system", "You write meeting briefs."},
             {"prompt", "S7: We agreed."},
             {"warnings", JSValue(JSValue::Array{})},
             {"sourceReferences",
              testing::arrayOf({JSValue::obj(
                  {{"id", "S7"}, {"segmentId", "seg-7"}, {"source", "microphone"}, {"startMs", 0}, {"endMs", 1000}})})},
             {"outputKind", "final"}});
    }
};

// A failed start becomes an unavailable status unless the token was cancelled meanwhile. The
// starts column tells how far a row got: 1 when the runner was asked, even if it failed, and 0
// when a cancelled token or an unsupported platform ended the call before that.
TEST_F(CoreBriefProvidersOverProvidersTest, OnDeviceStatusFailuresBecomeAnUnavailableStatus) {
    using Mode = FailingRunner::Mode;
    const std::string available =
        R"({"available":true,"message":"Apple briefs are available on this Mac and run on device.",)"
        R"("contextWindowTokens":4096,"modelVersion":null})";
    const struct {
        const char* name;
        AnalysisPlatform platform;
        Mode mode;
        bool cancelledBefore;
        bool withToken;
        std::string expected;
        int starts;
    } rows[] = {
        {"companion answers", AnalysisPlatform::standIn, Mode::run, false, true, available, 1},
        {"start fails", AnalysisPlatform::standIn, Mode::systemError, false, true, unavailableStatus, 1},
        {"start fails, no token", AnalysisPlatform::standIn, Mode::systemError, false, false, unavailableStatus, 1},
        {"cancelled while starting", AnalysisPlatform::standIn, Mode::cancelThenSystemError, false, true, aborted, 1},
        {"cancelled before", AnalysisPlatform::standIn, Mode::run, true, true, aborted, 0},
        // This machine's own facts: the provider's answer passes unchanged.
        {"Linux",
         {false, std::nullopt, true},
         Mode::run,
         false,
         true,
         AppleBriefProvider::unavailable("unsupported_os").compact(),
         0},
    };
    for (const auto& row : rows) {
        onDevice->platform = row.platform;
        runner->mode = row.mode;
        runner->starts = 0;
        const auto token = row.cancelledBefore ? cancelledToken() : std::make_shared<GenerationCancellation>();
        // The runner cancels the very token the router was given, which puts the cancellation
        // exactly between the start of the call and its failure. In the row without a token the
        // router gets none, and the status is still unavailable.
        runner->token = token;
        EXPECT_EQ(outcome([&] { return router->status("apple-foundation-models", row.withToken ? token : nullptr); }),
                  row.expected)
            << row.name;
        EXPECT_EQ(runner->starts, row.starts) << row.name;
    }
}

// Repeats the cancelled case over the real providers, where the proof is the absence of outside
// effects: no process start, no companion or tool log, and no request at the server.
TEST_F(CoreBriefProvidersOverProvidersTest, ACancelledGenerationStartsNoProcessAndSendsNoRequest) {
    const JSValue config = customConfig();
    for (const std::string target :
         {"apple-foundation-models", "codex-cli", "claude-cli", "local-openai-compatible", "unknown-target"}) {
        EXPECT_EQ(
            outcome([&] { return router->generate(target, customStep(), &config, "sk-router", cancelledToken()); }),
            aborted)
            << target;
    }
    EXPECT_EQ(runner->starts, 0);
    EXPECT_FALSE(companionRan());
    EXPECT_TRUE(server.chatRequests().empty());
    EXPECT_FALSE(fs::exists(claudeLog));
    EXPECT_FALSE(fs::exists(codexLog));
}

TEST_F(CoreBriefProvidersOverProvidersTest, OnDeviceGenerationCancelledDuringTheRunIsAborted) {
    // The companion is slow; the token is cancelled while it runs.
    writeText(companion.string() + ".json",
              JSValue::obj({{"log", JSValue(companionLog.string())}, {"default", JSValue::obj({{"sleepMs", 120000}})}})
                  .compact());
    const auto token = std::make_shared<GenerationCancellation>();
    auto brief = testing::aside([&] {
        return outcome(
            [&] { return router->generate("apple-foundation-models", onDeviceStep(), nullptr, std::nullopt, token); });
    });
    // Polls for at most 2000 times 10 ms, about 20 seconds, until the companion has logged its
    // call. Cancelling before that would only test a run that had not begun.
    for (int i = 0; i < 2000 && !companionRan(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(companionRan());
    // The on-device target has no work of its own to stop.
    const auto started = std::chrono::steady_clock::now();
    router->stopWork("apple-foundation-models");
    // Far within the companion's two minutes, which a stop that waited for it would take.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    // The brief still waits after the stop, so the stop has neither ended it nor cancelled its
    // token.
    EXPECT_EQ(brief.wait_for(200ms), std::future_status::timeout);
    token->cancel();
    // Thirty seconds are far less than the companion's sleep of 120,000 ms, so a result in that
    // time can only come from the cancellation.
    ASSERT_EQ(brief.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(brief.get(), aborted);
}

TEST_F(CoreBriefProvidersOverProvidersTest, CustomAIRequestsCarryTheKeyOnlyWhenOneIsGiven) {
    // The fact cites S7, the one passage that customStep() offers as a source.
    const JSValue answer = testing::extraction(testing::arrayOf({testing::fact("We agreed.", {"S7"})}));
    // A single completion is queued, yet both calls of the loop below are expected to complete, so
    // the test relies on the server giving it more than once.
    server.queueCompletions({test::OpenAICompatibleServer::text(answer.compact())});
    const JSValue config = customConfig();
    const auto token = std::make_shared<GenerationCancellation>();
    // The call without a key goes first, which makes it requests[0] in the checks below.
    for (const std::optional<std::string>& key :
         {std::optional<std::string>(), std::optional<std::string>("sk-router-1")}) {
        const JSValue step = router->generate("local-openai-compatible", customStep(), &config, key, token);
        EXPECT_EQ(*step["status"]->string(), "completed") << step.compact();
    }
    const auto requests = server.chatRequests();
    ASSERT_EQ(requests.size(), 2u);
    // Without a key the header must be missing altogether, not sent with an empty value.
    EXPECT_FALSE(requests[0].header("authorization"));
    EXPECT_EQ(requests[1].header("authorization"), "Bearer sk-router-1");

    // The provider's own failure keeps its words; so does a key it refuses.
    server.queueCompletions({test::OpenAICompatibleServer::json(500, "{}")});
    const auto withKey = [&](const std::string& key) {
        return outcome([&] { return router->generate("local-openai-compatible", customStep(), &config, key, token); });
    };
    EXPECT_EQ(withKey("sk-router-1"), "The server rejected the request (HTTP 500).");
    // The space makes this key unusable, and it is refused before anything is sent.
    EXPECT_EQ(withKey("sk router"), "The API key is invalid.");
    // Two completed calls and the one answered with 500 make three; the refused key has added
    // none.
    EXPECT_EQ(server.chatRequests().size(), 3u);
}

}  // namespace corebriefproviderstest
}  // namespace orvane
