/*
 * Runs ClaudeConnection against a fake claude program, using the real process launcher and a
 * temporary folder, and checks status, sign-in, brief generation, cancellation and shutdown. Each
 * test writes a scenario file that steers the fake, calls the connection, then reads the fake's
 * log to see which child processes ran and with what arguments, environment and input. Tests of
 * overlapping calls start one call on another thread and wait for its child to appear in the log
 * before making the next. Statuses gathered on the way are checked against the wire schema when
 * the test ends.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "CoreDomain/Generation/ClaudeConnection.hpp"
#include "CoreDomain/Generation/ClaudeProtocol.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreDomain/Generation/MeetingBriefSchema.hpp"
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "ToolFixtures.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace claudeconnectiontest {

using namespace tooltest;
using namespace std::chrono_literals;

// The same text is expected from a cancelled sign-in, a brief ended by stopWork and a caller whose
// token was cancelled beforehand.
constexpr const char* claudeTestCancelled = "Claude request was cancelled.";

// Builds a step within the limits, citing the single source S7. The title flag selects template
// version 3 instead of 2, and the run is then expected to carry the schema with a title.
JSValue claudeBriefStep(bool title = false) {
    return JSValue::parse(std::string(R"({"templateId":"meeting-brief","templateVersion":)") + (title ? "3" : "2") +
                          R"(,"outputKind":"final","system":"You write briefs.","prompt":"[S7] We agreed.",)"
                          R"("warnings":[],"sourceReferences":[{"id":"S7"}]})");
}

// Holds the folder layout, the fake tool and the host description shared by the tests. Each test
// gets a fresh instance, so logs and sign-in state do not carry over.
class ClaudeConnectionTest : public ::testing::Test {
protected:
    // Must stay the first member: the paths below are built from it during construction, in
    // declaration order, and it is destroyed after them.
    test::TempFolder folder{"claude-connection"};
    test::DelegatingFileSystem ports;
    PosixChildProcessLauncher launcher;
    fs::path settings = folder.path() / "settings";
    fs::path bin = folder.path() / "bin";
    fs::path log = folder.path() / "runs.log";
    fs::path state = folder.path() / "signed-in";
    // Tests that need another host change this before calling connection(), which hands it to the
    // new object.
    ClaudeHost host;
    // Collected by checked() or by hand. A status that is not added here is not checked against
    // the schema.
    std::vector<JSValue> statuses;

    // The tool is installed and signed in by default, so a test states only what differs. PATH
    // holds just the test's bin folder, which keeps a claude installed on the machine from being
    // found.
    void SetUp() override {
        installTool(bin, "claude", "orvane-fake-claude");
        setScenario("{}");
        signIn(true);
        host.supportedDesktop = true;
        host.environment = {{"PATH", bin.string()}, {"HOME", "/home/u"}};
    }
    // Runs after each test and holds the gathered statuses to the wire schema, including those
    // from failure cases, whose members differ from the ready one.
    void TearDown() override {
        WireSchemaValidator validator;
        for (const JSValue& status : statuses) {
            EXPECT_TRUE(validator.accepts(JSONValue::from(status), "ClaudeConnectionStatus")) << status.compact();
        }
    }

    // Modes of the double: "status", "login", "brief", "version".
    void setScenario(const std::string& modes) const {
        // Each call replaces the whole scenario, so a mode left out returns to the fake's
        // defaults. The log, state and auth method entries are added again every time for that
        // reason.
        JSValue scenario = JSValue::parse(modes);
        scenario.object()->set("log", JSValue(log.string()));
        scenario.object()->set("state", JSValue(state.string()));
        scenario.object()->set("authMethod", JSValue(std::string(ClaudeProtocol::subscriptionAuthMethod())));
        writeText(bin / "claude.json", scenario.compact());
    }
    // Sign-in state lives in its own file, apart from the scenario, so either can change without
    // resetting the other.
    void signIn(bool in) const { writeText(state, in ? "in" : "out"); }

    std::unique_ptr<ClaudeConnection> connection(
        ClaudeConnection::Timeouts timeouts = ClaudeConnection::Timeouts()) const {
        return std::make_unique<ClaudeConnection>(settings.string(), ports, launcher, host, timeouts);
    }
    JSValue checked(ClaudeConnection& claude) {
        JSValue status = claude.status();
        statuses.push_back(status);
        return status;
    }
    // Sorts logged runs by their arguments. Exactly one argument, --version, is a version run; a
    // list ending in auth status or auth login takes its last word as the kind; anything else
    // counts as a brief. The size test must come before the index, since subtracting 2 from a
    // shorter list's size would wrap around.
    std::vector<JSONValue> runs(const std::string& kind) const {
        std::vector<JSONValue> out;
        for (const JSONValue& run : loggedRuns(log)) {
            const auto arguments = textsOf(run["arguments"]);
            const bool version = arguments == std::vector<std::string>{"--version"};
            const std::string found = version ? "version"
                                      : arguments.size() >= 2 && arguments[arguments.size() - 2] == "auth"
                                          ? arguments.back()
                                          : "brief";
            if (found == kind) out.push_back(run);
        }
        return out;
    }
    static std::string failure(const std::function<void()>& body) { return failureMessage(body); }
    std::vector<fs::path> workFolders() const {
        std::vector<fs::path> out;
        // No folder means no work was started, and iterating over a missing directory would throw.
        if (!fs::exists(settings / "claude-runtime")) return out;
        for (const auto& entry : fs::directory_iterator(settings / "claude-runtime")) {
            if (entry.path().filename().string().starts_with("work-")) out.push_back(entry.path());
        }
        return out;
    }
};

// One connection is asked again after each change, so the differing answers also show that a
// finished check is not reused for later calls.
TEST_F(ClaudeConnectionTest, StatusColumns) {
    const auto claude = connection();
    const JSValue ready = checked(*claude);
    EXPECT_EQ(ready.compact(),
              R"({"available":true,"auth":"claude-subscription","version":"2.1.259","reason":"ready","message":)"
              R"("Claude Code is signed in with a Claude subscription. Briefs use Anthropic cloud processing and your )"
              R"(plan allowance. Your organization's managed policies still apply."})");
    signIn(false);
    const JSValue out = checked(*claude);
    EXPECT_EQ(out["auth"]->compact(), R"("signed-out")");
    EXPECT_EQ(out["reason"]->compact(), R"("sign-in-required")");
    signIn(true);
    // Being signed in is not enough: with an API key the auth kind is reported as found, yet the
    // connection stays unavailable.
    setScenario(R"({"status":{"signedIn":{"authMethod":"api-key"}}})");
    const JSValue key = checked(*claude);
    EXPECT_EQ(key["auth"]->compact(), R"("api-key")");
    EXPECT_EQ(key["reason"]->compact(), R"("unavailable")");
    EXPECT_EQ(key["available"]->compact(), "false");
    setScenario(R"({"status":{"signedIn":{"subscriptionType":"free"}}})");
    EXPECT_EQ(checked(*claude)["auth"]->compact(), R"("unknown")");
    // One patch step below the 2.1.259 reported in the ready case is already too old. The status
    // then leaves the version out, so the lookup gives a null pointer.
    setScenario(R"({"version":{"version":"2.1.258"}})");
    const JSValue old = checked(*claude);
    EXPECT_EQ(old["reason"]->compact(), R"("incompatible")");
    EXPECT_EQ(old["version"], nullptr);
    EXPECT_TRUE(workFolders().empty());
}

// Covers the two answers that need no child process: no tool on PATH, and a desktop that is not
// supported even though other conditions may hold.
TEST_F(ClaudeConnectionTest, AMissingToolIsNotInstalledWithoutVersion) {
    host.environment["PATH"] = (folder.path() / "empty").string();
    const auto claude = connection();
    const JSValue status = checked(*claude);
    // Comparing the full key list proves that version is absent, not merely null.
    EXPECT_EQ(status.object()->keys(), (std::vector<std::string>{"available", "auth", "reason", "message"}));
    EXPECT_EQ(status["auth"]->compact(), R"("unknown")");
    EXPECT_EQ(status["reason"]->compact(), R"("not-installed")");
    host.supportedDesktop = false;
    // A new connection is created because the host was changed after the first one was built.
    const JSValue unsupported = checked(*connection());
    EXPECT_EQ(unsupported["reason"]->compact(), R"("incompatible")");
    EXPECT_EQ(*unsupported["message"]->string(),
              "Claude meeting briefs are currently supported on macOS. Other AI connections remain available.");
    // The fake creates the log when it runs, so a missing file shows that neither check started
    // it.
    EXPECT_FALSE(fs::exists(log));
}

// A status call made while another is under way joins it and gets the same result, instead of
// failing as busy or starting its own children.
TEST_F(ClaudeConnectionTest, ConcurrentStatusCallsShareOneCheck) {
    setScenario(R"({"status":{"sleep":0.6}})");
    const auto claude = connection();
    auto first = testing::aside([&] { return claude->status(); });
    // The second call must begin while the first is still sleeping in its status run. Waiting for
    // the log entry ensures the check has really started, and the 0.6 second sleep leaves time to
    // join it.
    ASSERT_TRUE(testing::cameWithin([&] { return !runs("status").empty(); }, "the status run to start"));
    auto second = testing::aside([&] { return claude->status(); });
    ASSERT_TRUE(testing::readyWithin(first, "`first` to end"));
    const JSValue a = first.get();
    ASSERT_TRUE(testing::readyWithin(second, "`second` to end"));
    const JSValue b = second.get();
    EXPECT_EQ(a, b);
    statuses.push_back(a);
    // Two calls but one version run and one status run: the whole check is shared, not just its
    // last part.
    EXPECT_EQ(runs("version").size(), 1u);
    EXPECT_EQ(runs("status").size(), 1u);
}

// A running brief shuts out status and connect, and a running status check shuts out a brief. Only
// status calls may overlap each other.
TEST_F(ClaudeConnectionTest, OneOperationAtATime) {
    setScenario(R"({"brief":{"sleep":0.8},"login":{"sleep":0.8}})");
    const auto claude = connection();
    auto brief = testing::aside(
        [&] { return claude->generate(claudeBriefStep(), nullptr, std::make_shared<GenerationCancellation>()); });
    ASSERT_TRUE(testing::cameWithin([&] { return !runs("brief").empty(); }, "the brief run to start"));
    EXPECT_EQ(failure([&] { claude->status(); }), ClaudeConnection::busyMessage);
    EXPECT_EQ(failure([&] { claude->connect(); }), ClaudeConnection::busyMessage);
    // A step over the limits fails on its own check first.
    const JSValue over = JSValue::parse(R"({"templateId":"meeting-brief","templateVersion":1})");
    EXPECT_EQ(failure([&] { claude->generate(over, nullptr, std::make_shared<GenerationCancellation>()); }),
              ClaudeProtocol::limitsMessage);
    // Cancelling a sign-in while a brief runs changes nothing.
    claude->cancelConnection();
    ASSERT_TRUE(testing::readyWithin(brief, "`brief` to end"));
    EXPECT_EQ(*brief.get()["status"]->string(), "completed");

    setScenario(R"({"status":{"sleep":0.8}})");
    auto status = testing::aside([&] { return claude->status(); });
    // The first status run in the log belongs to the brief, which checks the sign-in before it
    // starts. Waiting for one run would be satisfied at once by that old entry, so two are needed.
    ASSERT_TRUE(testing::cameWithin([&] { return runs("status").size() >= 2; }, "a second status run to start"));
    EXPECT_EQ(
        failure([&] { claude->generate(claudeBriefStep(), nullptr, std::make_shared<GenerationCancellation>()); }),
        ClaudeConnection::busyMessage);
    ASSERT_TRUE(testing::readyWithin(status, "`status` to end"));
    statuses.push_back(status.get());
}

// Connect checks the status first and opens a sign-in only if that check calls for one.
TEST_F(ClaudeConnectionTest, ConnectSignsInOnlyWhenNeeded) {
    const auto claude = connection();
    statuses.push_back(claude->connect());
    EXPECT_TRUE(runs("login").empty());
    signIn(false);
    const JSValue after = claude->connect();
    statuses.push_back(after);
    EXPECT_EQ(after["available"]->compact(), "true");
    EXPECT_EQ(runs("login").size(), 1u);
    // One check for the first connect, then one before and one after the sign-in of the second,
    // which makes 3.
    EXPECT_EQ(runs("status").size(), 3u);
    signIn(false);
    // A sign-in that exits with an error surfaces as an exception with advice for the user, not as
    // a status, and its work folder must still be removed.
    setScenario(R"({"login":{"exit":1}})");
    EXPECT_EQ(
        failure([&] { claude->connect(); }),
        "Claude sign-in did not finish. Choose Connect Claude again and complete the official browser sign-in. Your "
        "existing account has not been copied or reset by Orvane.");
    EXPECT_TRUE(workFolders().empty());
}

// Cancelling must end the waiting child promptly and leave the connection usable for the next
// call.
TEST_F(ClaudeConnectionTest, CancelConnectionEndsASignIn) {
    signIn(false);
    setScenario(R"({"login":{"sleep":120}})");
    const auto claude = connection();
    // The exception is turned into its message on the other thread, so the future yields a text to
    // compare instead of rethrowing.
    auto connecting = testing::aside([&] { return failure([&] { claude->connect(); }); });
    ASSERT_TRUE(testing::cameWithin([&] { return !runs("login").empty(); }, "the sign-in run to start"));
    const auto start = std::chrono::steady_clock::now();
    claude->cancelConnection();
    // Far below the sign-in's two minutes: guards against waiting for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // Asserted before get(), which would otherwise block for as long as the sign-in lasts if
    // cancelling had failed.
    ASSERT_EQ(connecting.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(connecting.get(), claudeTestCancelled);
    // The connection is free again.
    signIn(true);
    statuses.push_back(claude->status());
}

// Stopping is repeatable and not final, while disposing is final.
TEST_F(ClaudeConnectionTest, StopWork) {
    const auto claude = connection();
    // With nothing running this must return and must not leave a mark that cancels the brief
    // started next.
    claude->stopWork();
    setScenario(R"({"brief":{"sleep":20}})");
    auto brief = testing::aside([&] {
        return failure(
            [&] { claude->generate(claudeBriefStep(), nullptr, std::make_shared<GenerationCancellation>()); });
    });
    ASSERT_TRUE(testing::cameWithin([&] { return !runs("brief").empty(); }, "the brief run to start"));
    // Two callers stop the same brief at once. Both have to return, so neither may depend on being
    // the only one waiting for the child's end.
    auto first = testing::aside([&] { claude->stopWork(); });
    auto second = testing::aside([&] { claude->stopWork(); });
    ASSERT_TRUE(testing::readyWithin(first, "`first` to end"));
    first.get();
    ASSERT_TRUE(testing::readyWithin(second, "`second` to end"));
    second.get();
    ASSERT_EQ(brief.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(brief.get(), claudeTestCancelled);
    EXPECT_TRUE(workFolders().empty());
    // From here on each operation is refused with the busy message, although nothing is running
    // any more.
    claude->dispose();
    EXPECT_EQ(failure([&] { claude->status(); }), ClaudeConnection::busyMessage);
    EXPECT_EQ(failure([&] { claude->connect(); }), ClaudeConnection::busyMessage);
    EXPECT_EQ(
        failure([&] { claude->generate(claudeBriefStep(), nullptr, std::make_shared<GenerationCancellation>()); }),
        ClaudeConnection::busyMessage);
}

// The token is looked at before anything is launched: not even the version or status run appears,
// so the log file does not exist.
TEST_F(ClaudeConnectionTest, ACancelledCallerStartsNoChild) {
    const auto token = std::make_shared<GenerationCancellation>();
    token->cancel();
    EXPECT_EQ(failure([&] { connection()->generate(claudeBriefStep(), nullptr, token); }), claudeTestCancelled);
    EXPECT_FALSE(fs::exists(log));
}

// Runs a brief once without and once with a title, and checks the returned step as well as the
// exact command line, environment and input of the child.
TEST_F(ClaudeConnectionTest, ABriefRunsLockedDownAndReturnsTheRenderedStep) {
    const auto claude = connection();
    const JSValue config = JSValue::parse(R"({"contextWindowTokens":16384,"maxOutputTokens":2048})");
    for (const bool title : {false, true}) {
        // Clears the previous round's entries so the counts below stay at one run each. Removing a
        // file that does not exist yet is not an error.
        fs::remove(log);
        // The untitled round passes no configuration and falls back to 4096 output tokens; the
        // titled round takes 2048 from its configuration.
        const JSValue step = claude->generate(claudeBriefStep(title), title ? &config : nullptr,
                                              std::make_shared<GenerationCancellation>());
        ASSERT_EQ(*step["status"]->string(), "completed") << step.compact();
        // The step's text must be derived from its own extraction, so the two cannot disagree.
        EXPECT_EQ(*step["text"]->string(), MeetingBriefOutput::render(*step["extraction"]));
        EXPECT_EQ(step["extraction"]->compact().find("S7") != std::string::npos, true);
        EXPECT_EQ(step["providerMetadata"]->compact(),
                  R"({"model":"claude-sonnet-4-5","version":"2.1.259","modelSelection":"provider-selected"})");
        EXPECT_EQ(step["usage"]->compact(), R"({"inputTokens":10,"outputTokens":5})");

        const auto briefs = runs("brief");
        ASSERT_EQ(briefs.size(), 1u);
        // The complete list is compared in order, so a dropped, added or moved option fails the
        // test. Flag and value are separate entries, and the schema entry varies with the title
        // flag.
        std::vector<std::string> expected{"--safe-mode",
                                          "--setting-sources",
                                          "",
                                          "--settings",
                                          ClaudeRuntime::settings(),
                                          "--restricted",
                                          "-p",
                                          "--tools",
                                          "",
                                          "--disallowedTools",
                                          "mcp__*",
                                          "--strict-mcp-config",
                                          "--mcp-config",
                                          R"({"mcpServers":{}})",
                                          "--disable-slash-commands",
                                          "--no-chrome",
                                          "--no-session-persistence",
                                          "--permission-mode",
                                          "default",
                                          "--permission-prompts",
                                          "none",
                                          "--output-format",
                                          "stream-json",
                                          "--verbose",
                                          "--json-schema",
                                          MeetingBriefSchema::schema(title).compact(),
                                          "--max-turns",
                                          "3"};
        EXPECT_EQ(textsOf(briefs[0]["arguments"]), expected);
        const auto environment = environmentOf(briefs[0]);
        EXPECT_EQ(environment.at("CLAUDE_CODE_MAX_OUTPUT_TOKENS"), title ? "2048" : "4096");
        EXPECT_EQ(environment.at("CLAUDE_CODE_MAX_RETRIES"), "0");
        EXPECT_EQ(environment.at("MAX_STRUCTURED_OUTPUT_RETRIES"), "3");
        EXPECT_EQ(environment.count("HOME"), 1u);
        // System text and prompt are joined by a blank line and sent on standard input, so meeting
        // content does not appear among the process arguments.
        EXPECT_EQ(*briefs[0]["stdin"]->string(), "You write briefs.\n\n[S7] We agreed.");
        const auto statusRuns = runs("status");
        ASSERT_EQ(statusRuns.size(), 1u);
        // The limits set for a brief belong to that child alone and must not leak into the status
        // run.
        EXPECT_EQ(environmentOf(statusRuns[0]).count("CLAUDE_CODE_MAX_RETRIES"), 0u);
    }
    EXPECT_TRUE(workFolders().empty());
}

// Most broken streams share one message, while a stream that lacks its opening entry gets its own.
// Both kinds are thrown, so no partial brief reaches the caller.
TEST_F(ClaudeConnectionTest, BriefFailures) {
    const auto claude = connection();
    const auto generate = [&] {
        return failure(
            [&] { claude->generate(claudeBriefStep(), nullptr, std::make_shared<GenerationCancellation>()); });
    };
    const std::string invalid = "Claude returned an invalid response. No completed brief was accepted.";
    const struct {
        std::string brief;
        std::string expected;
    } rows[] = {
        // An init naming no model breaks the stream; a stream without init
        // names no model.
        {R"({"model":null})", invalid},
        {R"({"replace":{"0":"{\"type\":\"other\"}"}})",
         "Claude did not start a brief with an identifiable model. Check Claude setup and try again. No completed "
         "brief "
         "was accepted."},
        {R"({"insert":["{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"x\",\"model\":\"m\"}"]})", invalid},
        {R"({"append":["{\"type\":\"other\"}"]})", invalid},
        {R"({"resultSession":"another"})", invalid},
        {R"({"invalidUTF8":true})", invalid},
        {R"({"bytes":300000})", invalid},
    };
    // The fake is signed in for these rows, so each one gets past the status check and starts a
    // brief run before failing.
    for (const auto& row : rows) {
        setScenario(R"({"brief":)" + row.brief + "}");
        EXPECT_EQ(generate(), row.expected) << row.brief;
    }
    setScenario(R"({"status":{"signedIn":{"authMethod":"api-key"}}})");
    EXPECT_EQ(
        generate(),
        "Claude Code is using API credentials. This connection requires a Claude subscription and will not fall back "
        "to API billing. Choose Connect Claude to sign in with your subscription.");
    // The seven rows above account for all the brief runs. The API key case adds none, because the
    // status check refuses it before a brief child is launched.
    EXPECT_EQ(runs("brief").size(), 7u);
    setScenario(R"({"brief":{"exit":3}})");
    // A child that exits with a failure code is not reported by an exception here: the call
    // returns a step marked incomplete, and its work folder is gone as well.
    const JSValue incomplete = claude->generate(claudeBriefStep(), nullptr, std::make_shared<GenerationCancellation>());
    EXPECT_EQ(*incomplete["status"]->string(), "incomplete");
    EXPECT_TRUE(workFolders().empty());
}

}  // namespace claudeconnectiontest
}  // namespace orvane
