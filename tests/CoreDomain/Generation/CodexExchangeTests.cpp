/*
 * Runs CodexExchange against real child processes and checks which CodexTransportError each ending
 * yields, together with its flag for confirmed cleanup. A Fixture installs a scripted double of
 * the tool in a temporary folder, and a JSON mode tells the double what to answer, withhold or
 * ignore. Fixture::run starts a fresh exchange whose factory makes a PingProtocol, and the
 * protocol's write callback carries requests to the child. Fixture::failure turns the thrown error
 * into a value that table rows can compare. The double's log shows which lines reached it. The
 * transport's request check and the error codes are tested without a child.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "CoreDomain/Generation/CodexExchange.hpp"
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "ToolFixtures.hpp"
#include "support/CapturedLog.hpp"

namespace orvane {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// CodexTransportError; inside the unnamed namespace below it would not be found.
void PrintTo(const CodexTransportError& error, std::ostream* out) {
    *out << CodexTransportError::rawValue(error.code()) << (error.cleanupConfirmed() ? "" : " (cleanup unconfirmed)");
}

namespace {

using namespace std::chrono_literals;
using Code = CodexTransportError::Code;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Forwards to the real launcher, so children do run, and counts the attempts so that a test can
// tell a refused run from a started one.
class CountingLauncher final : public ChildProcessLaunching {
public:
    std::shared_ptr<ChildProcess> launch(const ChildProcessRequest& request, Events events) const override {
        // Counted before the real launch, so an attempt that fails to start a child counts as
        // well.
        ++launches;
        return real_.launch(request, std::move(events));
    }
    // Mutable because launch is const in the interface.
    mutable std::atomic<int> launches{0};

private:
    PosixChildProcessLauncher real_;
};

// A conversation of one request: "initialize" with id 1, complete once its
// answer arrives. Hooks replace the start and see each message.
class PingProtocol final : public CodexAppServerProtocol {
public:
    explicit PingProtocol(Write write) : write_(std::move(write)) {}

    // With a hook set, "initialize" is not sent here. The hook must send a request with id 1
    // itself, or no answer arrives that can complete the run.
    void start() override {
        if (onStart) {
            onStart(write_);
            return;
        }
        write_(JSValue::obj({{"id", 1}, {"method", "initialize"}}));
    }
    void receive(const JSValue& message) override {
        // Each message is kept before it is judged, so tests see notifications and other messages
        // that do not complete the conversation.
        received.push_back(message);
        const JSValue* id = message["id"];
        // An error answer to id 1 has no "result" and leaves the conversation incomplete.
        if (id != nullptr && id->number() == 1.0 && message["result"] != nullptr) complete_ = true;
    }
    bool complete() const override { return complete_; }
    void interrupt() noexcept override { ++interrupts; }

    // Has to be set between construction and start, which is why Fixture::run assigns it inside
    // the factory.
    std::function<void(const Write&)> onStart;
    std::vector<JSValue> received;
    int interrupts = 0;

private:
    Write write_;
    bool complete_ = false;
};

// Holds what one run needs. The launcher is declared before the transport because the transport's
// initializer uses it, and the folder comes first so that it is destroyed last.
struct Fixture {
    test::TempFolder folder{"orvane-codex-exchange"};
    std::shared_ptr<CountingLauncher> launcher = std::make_shared<CountingLauncher>();
    std::shared_ptr<GenerationCancellation> cancellation = std::make_shared<GenerationCancellation>();
    // Short stop periods keep the tests quick. The test of a child that cannot be stopped replaces
    // this with a transport that has its default periods.
    CodexAppServerTransport transport{launcher, 0.3, 0.2, 0.2, 0.2};
    std::int64_t stdoutCap = 1'048'576;
    std::int64_t stderrCap = 65'536;
    double timeout = 10;

    // The app-server double with the given "appServer" mode.
    ChildProcessRequest request(const std::string& mode) {
        // The mode is pasted in as raw JSON, so it must be a complete JSON value: "{}" gives
        // {"log":"<folder>/log","appServer":{}}. The folder's path is not escaped either, so it
        // must hold no quote or backslash.
        const std::string scenario = R"({"log":")" + (folder / "log").string() + R"(","appServer":)" + mode + "}";
        const std::string tool = tooltest::installTool(folder.path() / "bin", "codex", "orvane-fake-codex", scenario);
        // The folder is absolute, as the transport's request check demands of the executable and
        // the directory.
        return ChildProcessRequest{tool, {"app-server"}, folder.path().string(), {{"PATH", "/usr/bin:/bin"}}};
    }

    // Returns the finished protocol for inspection, and lets a CodexTransportError pass to the
    // caller. Each call builds a new exchange, but the cancellation is shared, so a cancelled
    // Fixture stays cancelled.
    std::shared_ptr<PingProtocol> run(const ChildProcessRequest& request,
                                      std::function<void(const CodexAppServerProtocol::Write&)> onStart = nullptr) {
        CodexExchange<PingProtocol> exchange(transport, cancellation, stdoutCap, stderrCap);
        return exchange.run(request, timeout, [&](CodexAppServerProtocol::Write write) {
            auto protocol = std::make_shared<PingProtocol>(std::move(write));
            protocol->onStart = onStart;
            return protocol;
        });
    }

    // Returns the error of a run that is expected to fail. After an unexpected success it records
    // a test failure and returns a stream error as a filler, a code that no run in these tests
    // expects.
    CodexTransportError failure(const ChildProcessRequest& request,
                                std::function<void(const CodexAppServerProtocol::Write&)> onStart = nullptr) {
        try {
            run(request, std::move(onStart));
            ADD_FAILURE() << "the run succeeded";
        } catch (const CodexTransportError& error) {
            return error;
        }
        return CodexTransportError(Code::stream, true);
    }

    // Collects the lines the double logged as read from its input, in log order. Records without a
    // "read" member are other events and are skipped.
    std::vector<std::string> linesRead() {
        std::vector<std::string> out;
        for (const JSONValue& record : tooltest::loggedRuns(folder / "log")) {
            if (const JSONValue* read = record["read"]) out.push_back(*read->string());
        }
        return out;
    }
};

const std::string pingAnswer = R"({"id":1,"result":{}})";
// The answer as it appears inside a JSON string of the scenario.
const std::string pingAnswerLine = R"({\"id\":1,\"result\":{}}\n)";

// The steady clock cannot jump when the system time is adjusted, which the bounds on elapsed time
// rely on.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Pins each code's text and its numeric position. A code inserted in the middle of the enumeration
// shifts the later ones and fails here, so this table must change with it.
TEST(CodexTransportError, CodesMessagesAndEquality) {
    const std::vector<std::pair<Code, std::string>> raw{
        {Code::cancelled, "cancelled"},
        {Code::timeout, "timeout"},
        {Code::invalidRequest, "invalid-request"},
        {Code::startup, "startup"},
        {Code::protocol, "protocol"},
        {Code::input, "input"},
        {Code::invalidOutput, "invalid-output"},
        {Code::outputLimit, "output-limit"},
        {Code::stderrLimit, "stderr-limit"},
        {Code::stream, "stream"},
        {Code::unexpectedClose, "unexpected-close"},
        {Code::shutdown, "shutdown"},
        {Code::cleanupUnconfirmed, "cleanup-unconfirmed"},
    };
    for (std::size_t index = 0; index < raw.size(); ++index) {
        const auto& [code, text] = raw[index];
        EXPECT_EQ(static_cast<std::size_t>(code), index) << text;
        EXPECT_EQ(CodexTransportError::rawValue(code), text);
        // Looking the text up again must lead back to the same code, so two codes cannot share a
        // text.
        EXPECT_EQ(CodexTransportError::code(text), code);
        const CodexTransportError error(code, true);
        EXPECT_EQ(error.rpcCode(), -32000);
        EXPECT_EQ(error.message(), CodexTransportError::text(code));
    }
    EXPECT_EQ(CodexTransportError::messages().size(), 13U);
    EXPECT_EQ(CodexTransportError::text(Code::unexpectedClose),
              "Codex closed before the requested operation completed.");
    // The lookup is case-sensitive, and an unknown text gives no code instead of a default.
    EXPECT_FALSE(CodexTransportError::code("Cancelled"));
    EXPECT_EQ(CodexTransportError(Code::timeout, true), CodexTransportError(Code::timeout, true));
    // Equality covers the cleanup flag too, so the comparisons in the exchange tests check both
    // the code and whether the child was cleaned up.
    EXPECT_FALSE(CodexTransportError(Code::timeout, true) == CodexTransportError(Code::timeout, false));
}

TEST(CodexAppServerTransport, ValidRequests) {
    const ChildProcessRequest good{"/usr/bin/codex", {"app-server"}, "/tmp", {{"PATH", "/usr/bin"}}};
    // A row makes one kind of change to a valid request, through references to the request, the
    // time-out, the stdout cap and the stderr cap, in that order.
    struct Row {
        std::string name;
        std::function<void(ChildProcessRequest&, double&, std::int64_t&, std::int64_t&)> change;
        bool valid;
    };
    const std::vector<Row> rows{
        {"unchanged", [](auto&, auto&, auto&, auto&) {}, true},
        {"relative executable", [](auto& r, auto&, auto&, auto&) { r.executable = "codex"; }, false},
        {"relative folder", [](auto& r, auto&, auto&, auto&) { r.directory = "tmp"; }, false},
        {"executable of 4097 units", [](auto& r, auto&, auto&, auto&) { r.executable = "/" + std::string(4096, 'a'); },
         false},
        {"name beginning with a digit", [](auto& r, auto&, auto&, auto&) { r.environment["1A"] = "x"; }, false},
        {"name with a dash", [](auto& r, auto&, auto&, auto&) { r.environment["A-B"] = "x"; }, false},
        {"empty name", [](auto& r, auto&, auto&, auto&) { r.environment[""] = "x"; }, false},
        {"value with NUL", [](auto& r, auto&, auto&, auto&) { r.environment["A"] = std::string("a\0b", 3); }, false},
        {"argument with NUL", [](auto& r, auto&, auto&, auto&) { r.arguments.push_back(std::string("a\0b", 3)); },
         false},
        {"time-out of 0.0005 s", [](auto&, double& t, auto&, auto&) { t = 0.0005; }, false},
        {"time-out of 0", [](auto&, double& t, auto&, auto&) { t = 0; }, false},
        {"time-out of 600.001 s", [](auto&, double& t, auto&, auto&) { t = 600.001; }, false},
        {"time-out of 600 s", [](auto&, double& t, auto&, auto&) { t = 600; }, true},
        {"time-out of 0.001 s", [](auto&, double& t, auto&, auto&) { t = 0.001; }, true},
        {"257 arguments", [](auto& r, auto&, auto&, auto&) { r.arguments.assign(257, "a"); }, false},
        {"256 arguments", [](auto& r, auto&, auto&, auto&) { r.arguments.assign(256, "a"); }, true},
        {"argument of 65537 units", [](auto& r, auto&, auto&, auto&) { r.arguments = {std::string(65'537, 'a')}; },
         false},
        {"argument of 65536 units", [](auto& r, auto&, auto&, auto&) { r.arguments = {std::string(65'536, 'a')}; },
         true},
        // 32,769 four-byte characters are 65,538 units but 131,076 bytes.
        {"arguments of 131073 bytes",
         [](auto& r, auto&, auto&, auto&) {
             // Each argument stays within its own limit of 65,536, so the total is what gets
             // refused: 65,536 + 65,536 + 1 = 131,073 bytes.
             r.arguments = {std::string(65'536, 'a'), std::string(65'537, 'a').substr(0, 65'536), "b"};
         },
         false},
        {"arguments of 131072 bytes",
         [](auto& r, auto&, auto&, auto&) {
             // 65,536 + 65,536 = 131,072 is accepted, so the limit is inclusive and nothing is
             // added for separators between arguments.
             r.arguments = {std::string(65'536, 'a'), std::string(65'536, 'a')};
         },
         true},
        // {"A":"…"} is 8 bytes around the value.
        {"environment of 131073 bytes",
         [](auto& r, auto&, auto&, auto&) {
             // 131,065 + 8 = 131,073: the names and JSON punctuation count towards the limit, not
             // just the values.
             r.environment = {{"A", std::string(131'065, 'v')}};
         },
         false},
        {"environment of 131072 bytes",
         [](auto& r, auto&, auto&, auto&) {
             // 131,064 + 8 = 131,072, the largest size accepted.
             r.environment = {{"A", std::string(131'064, 'v')}};
         },
         true},
        {"caps at their maximum",
         [](auto&, auto&, std::int64_t& o, std::int64_t& e) {
             // Both maxima are inclusive; the two rows that follow go one over each of them.
             o = 8'388'608;
             e = 1'048'576;
         },
         true},
        {"stdout cap over", [](auto&, auto&, std::int64_t& o, auto&) { o = 8'388'609; }, false},
        {"stderr cap over", [](auto&, auto&, auto&, std::int64_t& e) { e = 1'048'577; }, false},
        {"stdout cap 0", [](auto&, auto&, std::int64_t& o, auto&) { o = 0; }, false},
        {"stderr cap 0", [](auto&, auto&, auto&, std::int64_t& e) { e = 0; }, false},
    };
    for (const Row& row : rows) {
        // Every row starts from a fresh copy and fresh defaults, so one row's change cannot reach
        // the next.
        ChildProcessRequest request = good;
        double timeout = 30;
        std::int64_t stdoutCap = 1'048'576;
        std::int64_t stderrCap = 65'536;
        row.change(request, timeout, stdoutCap, stderrCap);
        EXPECT_EQ(CodexAppServerTransport::valid(request, timeout, stdoutCap, stderrCap), row.valid) << row.name;
    }
}

// The tool is installed and could run, so a launch count of zero shows that the cancellation is
// noticed before the launch. With no child there is nothing left to stop, and cleanup counts as
// confirmed.
TEST(CodexExchange, CancelledBeforeRunStartsNoChild) {
    Fixture fixture;
    fixture.cancellation->cancel();
    const CodexTransportError error = fixture.failure(fixture.request("{}"));
    EXPECT_EQ(error, CodexTransportError(Code::cancelled, true));
    EXPECT_EQ(fixture.launcher->launches, 0);
}

TEST(CodexExchange, StartFailures) {
    Fixture fixture;
    ChildProcessRequest missing = fixture.request("{}");
    // An absolute path that does not exist passes the request check, so the failure comes from the
    // launch itself.
    missing.executable = (fixture.folder / "absent").string();
    EXPECT_EQ(fixture.failure(missing), CodexTransportError(Code::startup, true));

    // Built by hand because the factory in Fixture::run does not throw.
    CodexExchange<PingProtocol> exchange(fixture.transport, fixture.cancellation, 1000, 1000);
    try {
        exchange.run(fixture.request("{}"), 5, [](CodexAppServerProtocol::Write) -> std::shared_ptr<PingProtocol> {
            // An exception of a foreign type from the factory must reach the caller as a protocol
            // error, not as the runtime_error itself.
            throw std::runtime_error("refused");
        });
        ADD_FAILURE() << "the run succeeded";
    } catch (const CodexTransportError& error) {
        EXPECT_EQ(error, CodexTransportError(Code::protocol, true));
    }
    // One launch over both runs: the missing executable was attempted, and the refusing factory
    // led to no launch of its own.
    EXPECT_EQ(fixture.launcher->launches, 1);
}

TEST(CodexExchange, ConversationSucceedsAndClosesInput) {
    Fixture fixture;
    const auto start = Clock::now();
    const auto protocol = fixture.run(fixture.request("{}"));
    EXPECT_TRUE(protocol->complete());
    // Stop here on a wrong count, since the next check reads the first element.
    ASSERT_EQ(protocol->received.size(), 1U);
    EXPECT_EQ(protocol->received[0].compact(), pingAnswer);
    EXPECT_EQ(protocol->interrupts, 0);
    // The double exits as soon as its input closes, well before the grace.
    EXPECT_LT(secondsSince(start), 5.0);
    // The request arrives as one line of compact JSON, and nothing else is written before the
    // input closes.
    EXPECT_EQ(fixture.linesRead(), std::vector<std::string>{R"({"id":1,"method":"initialize"})"});
}

// Each script replaces the answer to the first request.
TEST(CodexExchange, Framing) {
    // An empty failure means that the run must succeed.
    struct Row {
        std::string name;
        std::string script;
        std::optional<Code> failure;
    };
    // The pauses keep two writes apart so that the reader can see them as separate chunks. A
    // byte-order mark is skipped at the very start of the output, even when split, but is an error
    // on a later line. In the failing rows a good answer follows the bad bytes, which shows that
    // one bad line ends the run although the answer is on its way.
    const std::vector<Row> rows{
        {"byte-order mark at the start", R"([{"hex":"EFBBBF"},{"text":")" + pingAnswerLine + R"("}])", std::nullopt},
        {"mark split over two writes",
         R"([{"hex":"EFBB"},{"pauseMs":100,"hex":"BF"},{"text":")" + pingAnswerLine + R"("}])", std::nullopt},
        {"mark as first chunk alone then rest",
         R"([{"hex":"EF"},{"pauseMs":100,"hex":"BBBF"},{"text":")" + pingAnswerLine + R"("}])", std::nullopt},
        {"mark at the start of a later line",
         R"([{"text":"{\"method\":\"x\"}\n"},{"hex":"EFBBBF"},{"text":")" + pingAnswerLine + R"("}])", Code::protocol},
        {"character split over two writes",
         R"([{"hex":"7B226964223A312C22726573756C74223A7B2261223A22C3"},{"pauseMs":100,"hex":"A9227D7D0A"}])",
         std::nullopt},
        {"stray continuation byte", R"([{"hex":"800A"},{"text":")" + pingAnswerLine + R"("}])", Code::protocol},
        {"blank lines and spaces", R"([{"text":"\n   \n\t\n"},{"text":")" + pingAnswerLine + R"("}])", std::nullopt},
        {"a line that is no JSON", R"([{"text":"{oops\n"},{"text":")" + pingAnswerLine + R"("}])", Code::protocol},
    };
    for (const Row& row : rows) {
        // A new folder, log and cancellation for each row.
        Fixture fixture;
        const ChildProcessRequest request = fixture.request(R"({"script":)" + row.script + "}");
        if (!row.failure) {
            try {
                const auto protocol = fixture.run(request);
                EXPECT_TRUE(protocol->complete()) << row.name;
                // This row also checks the decoded text: C3 ends the first write and A9 begins the
                // second, and they must join into one character. The row is found by its name, so
                // renaming it above without changing this line would silently drop the check.
                if (row.name == "character split over two writes") {
                    ASSERT_EQ(protocol->received.size(), 1U);
                    EXPECT_EQ(protocol->received[0].compact(), "{\"id\":1,\"result\":{\"a\":\"\xC3\xA9\"}}");
                }
            } catch (const CodexTransportError& error) {
                ADD_FAILURE() << row.name << ": " << CodexTransportError::rawValue(error.code());
            }
        } else {
            EXPECT_EQ(fixture.failure(request), CodexTransportError(*row.failure, true)) << row.name;
        }
    }
}

TEST(CodexExchange, EndsOfTheChild) {
    struct Row {
        std::string name;
        std::string mode;
        Code failure;
    };
    // Completion alone is not success. A child that answers but then needs a signal, or exits with
    // 3, gives a shutdown error, and leftover bytes without a line feed give invalid output even
    // after a good answer. The unfinished character also shows that invalid output is reported in
    // place of the early close.
    const std::vector<Row> rows{
        {"exit before completion", R"({"script":[],"exitAfterScript":0})", Code::unexpectedClose},
        {"exit 0 only after the terminate signal", R"({"holdAfterInput":true,"exitOnTerm":true})", Code::shutdown},
        {"exit 3 after completion", R"({"exit":3})", Code::shutdown},
        {"text after the last line feed",
         R"({"script":[{"text":")" + pingAnswerLine + R"({\"id\":2"}],"exitAfterScript":0})", Code::invalidOutput},
        {"unfinished character at the end", R"({"script":[{"hex":"C3"}],"exitAfterScript":0})", Code::invalidOutput},
        {"no pingAnswer before the deadline", R"({"withhold":["initialize"]})", Code::timeout},
    };
    for (const Row& row : rows) {
        Fixture fixture;
        // Lets the row without an answer end after one second. The limit holds for every row, so
        // the other children must start and answer within it too.
        fixture.timeout = 1;
        // The flag is true in every row: whatever the error, the child was confirmed as gone.
        EXPECT_EQ(fixture.failure(fixture.request(row.mode)), CodexTransportError(row.failure, true)) << row.name;
    }
}

// The unconfirmed cleanup replaces the outcome the run would otherwise have had: a time-out in the
// first row, where the answer is withheld, and a completed conversation in the second.
TEST(CodexExchange, ChildThatCannotBeStoppedLeavesCleanupUnconfirmed) {
    struct Row {
        std::string name;
        std::string mode;
        double seconds;
    };
    // Real grace periods: 1 + 1 + 1 after a failure, 2 + 1 + 1 after success.
    const std::vector<Row> rows{
        {"failure stop", R"({"ignoreTerm":true,"grandchild":60,"withhold":["initialize"]})", 3},
        {"success stop", R"({"ignoreTerm":true,"grandchild":60,"holdAfterInput":true})", 4},
    };
    // Both doubles are copied in before either run starts: a copy still open
    // for writing in a child the other run forks makes its exec fail (ETXTBSY).
    std::vector<std::unique_ptr<Fixture>> fixtures;
    // Runs parallel to the fixtures: the same index selects a row, its fixture and its request.
    std::vector<ChildProcessRequest> requests;
    for (const Row& row : rows) {
        auto fixture = std::make_unique<Fixture>();
        // Drops the Fixture's short periods for the defaults, which the expected seconds in the
        // rows are based on.
        fixture->transport = CodexAppServerTransport{fixture->launcher};
        // Long enough that a loaded machine still starts the child in time.
        fixture->timeout = 2;
        requests.push_back(fixture->request(row.mode));
        fixtures.push_back(std::move(fixture));
    }
    // Side by side the runs take about as long as the slower one, 2 + 3 = 5 seconds, instead of 5
    // + 4 = 9 in sequence.
    std::vector<std::thread> runs;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        // The index is captured by value because the loop goes on changing it; the rest is
        // captured by reference and outlives the threads thanks to the joins below.
        runs.emplace_back([&, index] {
            Fixture& fixture = *fixtures[index];
            const ChildProcessRequest& request = requests[index];
            // The stop begins at the deadline for the failure, at once for success.
            const auto start = Clock::now();
            const CodexTransportError error = fixture.failure(request);
            // Leaves just the stop sequence: a failing run of 5.1 seconds less the 2 seconds of
            // its time-out gives 3.1, which lies between the bounds 2.7 and 23.
            const double elapsed = secondsSince(start) - (index == 0 ? fixture.timeout : 0);
            EXPECT_EQ(error, CodexTransportError(Code::cleanupUnconfirmed, false)) << rows[index].name;
            // Not before the stop sequence ran its course; late timers on a
            // loaded machine only add.
            EXPECT_GT(elapsed, rows[index].seconds - 0.3) << rows[index].name;
            // Far below the grandchild's minute: a guard against waiting for it.
            EXPECT_LT(elapsed, rows[index].seconds + 20.0) << rows[index].name;
        });
    }
    // Every thread must be joined before the vectors it refers to go away, and destroying a
    // joinable std::thread would terminate the program.
    for (auto& run : runs) run.join();
}

TEST(CodexExchange, OutputCaps) {
    const std::string stderrLine = "1000";
    struct Row {
        std::string name;
        std::string mode;
        std::int64_t stdoutCap;
        std::int64_t stderrCap;
        std::optional<Code> failure;
    };
    // The line feed counts towards the cap: 20 bytes of JSON and 1 make 21, so a cap of 21 passes
    // and a cap of 20 fails.
    const auto answerBytes = static_cast<std::int64_t>(pingAnswer.size() + 1);
    // Each cap is tried at its exact value and one byte beyond it, while the other cap has room to
    // spare, so the code names the stream that overflowed.
    const std::vector<Row> rows{
        {"diagnostics at the cap", R"({"stderrBytes":1000})", 65'536, 1000, std::nullopt},
        {"diagnostics one byte over", R"({"stderrBytes":1001})", 65'536, 1000, Code::stderrLimit},
        {"output at the cap", "{}", answerBytes, 1000, std::nullopt},
        {"output one byte over", "{}", answerBytes - 1, 1000, Code::outputLimit},
    };
    for (const Row& row : rows) {
        Fixture fixture;
        fixture.stdoutCap = row.stdoutCap;
        fixture.stderrCap = row.stderrCap;
        const ChildProcessRequest request = fixture.request(row.mode);
        if (row.failure) {
            EXPECT_EQ(fixture.failure(request), CodexTransportError(*row.failure, true)) << row.name;
        } else {
            EXPECT_NO_THROW(fixture.run(request)) << row.name;
        }
    }
}

TEST(CodexExchange, WritesAreBounded) {
    using Write = CodexAppServerProtocol::Write;
    // Turns a refused write into text so that the hook can go on and try the next message in the
    // same run. An exception leaving the hook would also leave PingProtocol::start.
    const auto refusal = [](const Write& write, const JSValue& message) -> std::string {
        try {
            write(message);
        } catch (const CodexTransportError& error) {
            return std::string(CodexTransportError::rawValue(error.code())) +
                   (error.cleanupConfirmed() ? "" : "/unconfirmed");
        }
        return "written";
    };
    // {"id":1,"method":"initialize","params":{"p":"…"}} and a line feed is 49 bytes around the text.
    const auto request = [](std::size_t lineBytes) {
        // The size must be at least 49, as the subtraction is unsigned. For 100 the text is 51
        // characters long.
        return JSValue::obj(
            {{"id", 1}, {"method", "initialize"}, {"params", JSValue::obj({{"p", std::string(lineBytes - 49, 'x')}})}});
    };
    // Guards the figure of 49, on which the exact sizes below depend.
    ASSERT_EQ(request(100).compact().size() + 1, 100U);

    Fixture fixture;
    std::vector<std::string> outcomes;
    fixture.run(fixture.request("{}"), [&](const Write& write) {
        // The first two are refused for their shape, as a message must be an object, and the third
        // for being one byte over 1,048,576.
        outcomes.push_back(refusal(write, JSValue("text")));
        outcomes.push_back(refusal(write, JSValue(JSValue::Array{})));
        outcomes.push_back(refusal(write, request(1'048'577)));
        // This request has id 1, so its answer completes the run. Refused messages use up no
        // allowance: 1,048,555 + 15 + 3 + 3 = 1,048,576 still fits after three refusals.
        outcomes.push_back(refusal(write, request(1'048'576 - 21)));
        // 15 bytes of {"method":"n"} and twice 3 of {} fill the run's allowance exactly.
        outcomes.push_back(refusal(write, JSValue::obj({{"method", "n"}})));
        outcomes.push_back(refusal(write, JSValue(JSObject{})));
        outcomes.push_back(refusal(write, JSValue(JSObject{})));
        // The allowance is spent, so even the smallest object is refused.
        outcomes.push_back(refusal(write, JSValue(JSObject{})));
    });
    // The refusals are unconfirmed because the child is still running at that moment. They do not
    // fail the run either, since the hook caught them.
    EXPECT_EQ(outcomes, (std::vector<std::string>{"input/unconfirmed", "input/unconfirmed", "input/unconfirmed",
                                                  "written", "written", "written", "written", "input/unconfirmed"}));
    // Exactly the four accepted messages reached the child; no part of a refused one was sent.
    EXPECT_EQ(fixture.linesRead().size(), 4U);
}

TEST(CodexExchange, WritesAfterTheRunAreRefused) {
    Fixture fixture;
    CodexAppServerProtocol::Write kept;
    fixture.run(fixture.request("{}"), [&](const CodexAppServerProtocol::Write& write) {
        // Keeps a copy of the callback beyond the end of the run. As the hook replaces the normal
        // start, it has to send the request itself.
        kept = write;
        write(JSValue::obj({{"id", 1}, {"method", "initialize"}}));
    });
    try {
        kept(JSValue::obj({{"id", 2}}));
        ADD_FAILURE() << "written after the run";
    } catch (const CodexTransportError& error) {
        // A late write is a protocol error, not an input error, and it says nothing about cleanup.
        EXPECT_EQ(error, CodexTransportError(Code::protocol, false));
    }
}

TEST(CodexExchange, CancellationWins) {
    // During the run: the protocol is asked to interrupt and the run is cancelled.
    {
        Fixture fixture;
        // Without an answer the run would wait for its time-out of 10 seconds, so the cancellation
        // after 300 ms falls in the middle of the conversation.
        const auto request = fixture.request(R"({"withhold":["initialize"]})");
        std::thread canceller([&] {
            std::this_thread::sleep_for(300ms);
            fixture.cancellation->cancel();
        });
        EXPECT_EQ(fixture.failure(request), CodexTransportError(Code::cancelled, true));
        // Joined before the block ends, because the thread uses the fixture.
        canceller.join();
    }
    // During the stop sequence after success: still cancelled.
    {
        Fixture fixture;
        // Widens the wait for the child's own exit. The conversation ends early, the child holds
        // on, and the cancellation at 400 ms falls within this second. Without a cancellation the
        // same mode ends in a shutdown error.
        fixture.transport.successGraceSeconds = 1.0;
        const auto request = fixture.request(R"({"holdAfterInput":true,"exitOnTerm":true})");
        std::thread canceller([&] {
            std::this_thread::sleep_for(400ms);
            fixture.cancellation->cancel();
        });
        EXPECT_EQ(fixture.failure(request), CodexTransportError(Code::cancelled, true));
        canceller.join();
    }
}

TEST(CodexExchange, DiagnosticsStayPrivate) {
    const std::string secret = "sk-live-0123456789abcdef";
    // Captures from before the run starts, so log lines from any stage of it are seen.
    testing::CapturedLog log;
    Fixture fixture;
    // The text is longer than 10 bytes, so the run fails because of this very output, the case in
    // which quoting it in an error would be most tempting.
    fixture.stderrCap = 10;
    const CodexTransportError error =
        fixture.failure(fixture.request(R"({"stderrText":")" + secret + R"(","withhold":["initialize"]})"));
    EXPECT_EQ(error.code(), Code::stderrLimit);
    EXPECT_EQ(error.message().find(secret), std::string::npos);
    // Neither the error's message nor any captured log line may repeat what the child wrote to
    // stderr.
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
}  // namespace orvane
