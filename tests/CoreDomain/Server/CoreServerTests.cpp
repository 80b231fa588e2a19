/*
 * Drives a CoreServer through its wire protocol and checks the frames it writes, the log records
 * it leaves and the way it ends. Most tests start a server with test handlers, send request lines
 * through the shell and read the answers back in order. The later ones build a CoreServer directly
 * to look at construction and at a failing write. Because replies, notifications and shutdown
 * steps share one output stream, the order of the frames read is itself part of what is checked.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "CoreDomain/Server/CoreServer.hpp"
#include "CoreProtocol/Generated/Core.hpp"
#include "CoreDomain/Server/ServerTestSupport.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::CoreShell;
using testing::text;

TEST_F(ServerTest, AnnouncesHelloFirstThenLogsCoreStarted) {
    start();
    EXPECT_EQ(JSONValue::parse(*helloFrame),
              object({{"jsonrpc", "2.0"},
                      {"method", "hello"},
                      {"params", object({{"protocolVersion", 1}, {"build", "0.0.0"}, {"identity", "development"}})}}));
    auto started = shell->logLine();
    ASSERT_TRUE(started);
    // Indexing a JSONValue gives a pointer, null for a missing key, so it is dereferenced before
    // the comparison.
    EXPECT_EQ(*(*started)["event"], JSONValue("core_started"));

    JSONValue reply = shell->call(JSONValue(1), "hello");
    EXPECT_EQ(reply, resultFrame(JSONValue(1), *JSONValue::parse(*helloFrame)["params"]));
}

TEST(CoreHelloRecordTest, DecodingIsStrict) {
    const JSONValue good = JSONValue::parse(R"({"protocolVersion":1,"build":"0.0.0","identity":"development"})");
    // The wire number 1 decodes to the enumerator named value0; the number 2 is refused further
    // down.
    EXPECT_EQ(CoreHello::decode(good),
              CoreHello(CoreHelloProtocolVersion::value0, "0.0.0", CoreHelloIdentity::development));
    try {
        CoreHello::decode(
            JSONValue::parse(R"({"protocolVersion":1,"build":"0.0.0","identity":"development","extra":1})"));
        ADD_FAILURE() << "an extra key was accepted";
    } catch (const WireDecodingError& error) {
        EXPECT_EQ(error.message(), "Unsupported wire fields.");
    }
    EXPECT_THROW(
        CoreHello::decode(JSONValue::parse(R"({"protocolVersion":2,"build":"0.0.0","identity":"development"})")),
        WireDecodingError);
}

struct EnvelopeCase {
    const char* name;
    std::string line;
    std::optional<std::string> answer;  // the expected frame; none: nothing is written
};

// The rows run from broken JSON, -32700, over a malformed envelope, -32600, to served calls.
// Params are judged before the method is looked up: no.such with {"a":1} gives -32602, while with
// {} or no params it gives -32601. Missing params count as an empty object, so test.echo without
// them answers {}.
TEST_F(ServerTest, EnvelopeChecksAnswerInTheirOrder) {
    start();
    const std::string parseError = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error."}})";
    auto invalid = [](const std::string& id) {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32600,"message":"Invalid request."}})";
    };
    auto badParams = [](const std::string& id) {
        return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32602,"message":"Invalid params."}})";
    };
    // An invalid request is answered under its own id when that is a string or a whole number, as
    // 7 for the extra key; null, 1.5, true and {} are answered under null. Without an id a
    // malformed envelope still gets an error, but an unknown method, bad params or a served call
    // produce no reply.
    const std::vector<EnvelopeCase> cases{
        {"empty line", "", parseError},
        {"not JSON", "{", parseError},
        {"trailing garbage", R"({"jsonrpc":"2.0","id":1,"method":"health.get"} x)", parseError},
        {"array", "[]", invalid("null")},
        {"number", "5", invalid("null")},
        {"extra top-level key", R"({"jsonrpc":"2.0","id":7,"method":"health.get","extra":1})", invalid("7")},
        {"null id", R"({"jsonrpc":"2.0","id":null,"method":"health.get"})", invalid("null")},
        {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"health.get"})", invalid("null")},
        {"boolean id", R"({"jsonrpc":"2.0","id":true,"method":"health.get"})", invalid("null")},
        {"object id", R"({"jsonrpc":"2.0","id":{},"method":"health.get"})", invalid("null")},
        {"version 1.0", R"({"jsonrpc":"1.0","id":3,"method":"health.get"})", invalid("3")},
        {"version missing", R"({"id":3,"method":"health.get"})", invalid("3")},
        {"method missing", R"({"jsonrpc":"2.0","id":4})", invalid("4")},
        {"method empty", R"({"jsonrpc":"2.0","id":"e","method":""})", invalid(R"("e")")},
        {"method not text", R"({"jsonrpc":"2.0","id":6,"method":6})", invalid("6")},
        {"invalid without id", R"({"jsonrpc":"1.0","method":"health.get"})", invalid("null")},
        {"unknown without id", R"({"jsonrpc":"2.0","method":"no.such"})", std::nullopt},
        {"unknown with id", R"({"jsonrpc":"2.0","id":8,"method":"no.such"})",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found."}})"},
        {"unknown with empty params", R"({"jsonrpc":"2.0","id":8,"method":"no.such","params":{}})",
         R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found."}})"},
        {"unknown with params", R"({"jsonrpc":"2.0","id":9,"method":"no.such","params":{"a":1}})", badParams("9")},
        {"built-in with array params", R"({"jsonrpc":"2.0","id":10,"method":"health.get","params":[]})",
         badParams("10")},
        {"built-in with params", R"({"jsonrpc":"2.0","id":11,"method":"health.get","params":{"x":1}})",
         badParams("11")},
        {"scalar params", R"({"jsonrpc":"2.0","id":12,"method":"health.get","params":5})", badParams("12")},
        {"scalar params to a method that takes params",
         R"({"jsonrpc":"2.0","id":13,"method":"test.echo","params":"x"})", badParams("13")},
        {"bad params without id", R"({"jsonrpc":"2.0","method":"test.echo","params":null})", std::nullopt},
        {"null params", R"({"jsonrpc":"2.0","id":18,"method":"test.ordered","params":null})", badParams("18")},
        {"null params to a method that takes them",
         R"({"jsonrpc":"2.0","id":19,"method":"test.orderedNull","params":null})",
         R"({"jsonrpc":"2.0","id":19,"result":null})"},
        {"scalar params to a method that takes null",
         R"({"jsonrpc":"2.0","id":20,"method":"test.orderedNull","params":0})", badParams("20")},
        {"null params to a method nothing serves", R"({"jsonrpc":"2.0","id":21,"method":"no.such","params":null})",
         badParams("21")},
        {"params to a method that takes none", R"({"jsonrpc":"2.0","id":14,"method":"test.noParams","params":{"x":1}})",
         badParams("14")},
        {"no params to a method that takes none", R"({"jsonrpc":"2.0","id":15,"method":"test.noParams"})",
         R"({"jsonrpc":"2.0","id":15,"result":{"received":{}}})"},
        {"empty params to a method that takes none",
         R"({"jsonrpc":"2.0","id":16,"method":"test.noParams","params":{}})",
         R"({"jsonrpc":"2.0","id":16,"result":{"received":{}}})"},
        {"array params", R"({"jsonrpc":"2.0","id":"s","method":"test.echo","params":[1,"a/b"]})",
         R"({"jsonrpc":"2.0","id":"s","result":[1,"a/b"]})"},
        {"served without id", R"({"jsonrpc":"2.0","method":"test.echo","params":{}})", std::nullopt},
        {"surrounding white space", " \t{\"jsonrpc\":\"2.0\",\"id\":17,\"method\":\"test.echo\"}\r",
         R"({"jsonrpc":"2.0","id":17,"result":{}})"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        shell->send(row.line);
        if (row.answer) {
            JSONValue frame = shell->frame();
            EXPECT_EQ(frame, JSONValue::parse(*row.answer)) << text(frame);
        }
        expectNothingBeforeSync();
    }
}

TEST_F(ServerTest, HealthGetWithEmptyParamsIsServed) {
    start();
    JSONValue reply = shell->call(JSONValue(1), "health.get", JSONValue(JSONValue::Object{}));
    ASSERT_NE(reply["result"], nullptr) << text(reply);
    EXPECT_EQ(*(*reply["result"])["status"], JSONValue("ready"));
}

TEST_F(ServerTest, HealthReportsItsFields) {
    start();
    JSONValue reply = shell->call(JSONValue(1), "health.get");
    const JSONValue& health = *reply["result"];
    const auto* members = health.object();
    ASSERT_NE(members, nullptr);
    // The four are status, startedAt, uptimeMs and pid. A missing issue is shown by leaving the
    // key out, not by a null value.
    EXPECT_EQ(members->size(), 4u) << "no lastIssue key: " << text(health);
    EXPECT_EQ(health["lastIssue"], nullptr);
    EXPECT_EQ(*health["status"], JSONValue("ready"));
    EXPECT_TRUE(fitsShape(*health["startedAt"]->string(), "dddd-dd-ddTdd:dd:dd.dddZ")) << text(health);
    const double uptime = *health["uptimeMs"]->number();
    EXPECT_GE(uptime, 0);
    // Casting to an integer and back leaves a whole number unchanged, so a fraction of a
    // millisecond would fail here.
    EXPECT_EQ(uptime, static_cast<double>(static_cast<std::int64_t>(uptime)));
    EXPECT_EQ(*health["pid"], JSONValue(static_cast<std::int64_t>(::getpid())));

    JSONValue ping = shell->call(JSONValue(2), "health.ping");
    // Both methods give the same start time, so it is not taken anew for each request.
    EXPECT_EQ(*(*ping["result"])["startedAt"], *health["startedAt"]);
}

TEST_F(ServerTest, FrameLimitIsExact) {
    start();
    const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"health.ping"})";
    // JSON allows white space after the value, so padding changes the length and nothing else.
    // This line is exactly frameLimit bytes and is served; with one more space, the same request
    // gets a parse error under a null id. The newline is not part of the count.
    shell->send(request + std::string(CoreServer::frameLimit - request.size(), ' '));
    EXPECT_EQ(*shell->frame()["id"], JSONValue(1));
    shell->send(request + std::string(CoreServer::frameLimit - request.size() + 1, ' '));
    EXPECT_EQ(shell->frame(), errorFrame(std::nullopt, -32700, "Parse error."));
    expectNothingBeforeSync();
}

TEST_F(ServerTest, ALongLineOverManyReadsGetsOneParseError) {
    start();
    std::string line(10'000'000, 'x');
    line.push_back('\n');
    // Writes the 10,000,001 bytes in 153 pieces, the last one shorter. The server has to remember
    // across reads that they belong to one line, or it would answer more than once.
    for (std::size_t at = 0; at < line.size(); at += 65'536) shell->write(std::string_view(line).substr(at, 65'536));
    EXPECT_EQ(shell->frame(), errorFrame(std::nullopt, -32700, "Parse error."));
    expectNothingBeforeSync();
}

TEST_F(ServerTest, InputEndingInsideAFrameIsIncompleteBeforeTheHandlersShutDown) {
    auto marker = std::make_shared<testing::TestHandler>("marker", std::vector<CoreMethod>{});
    shell = CoreShell::inProcess({marker});
    // Sending a notification from the shutdown hook puts a mark into the output, so its place
    // among the frames shows when the handlers are shut down. The hook needs shell, so it is set
    // after the shell exists.
    marker->onShutdown = [this] { shell->output()->send({"marker.shutdown", JSONValue(nullptr)}); };
    shell->frame();  // hello
    // A complete request followed by a lone brace without a newline. The request is still
    // answered; the brace becomes an incomplete frame once the input closes.
    shell->write(R"({"jsonrpc":"2.0","id":1,"method":"health.ping"})"
                 "\n{");
    shell->closeInput();
    EXPECT_EQ(*shell->frame()["id"], JSONValue(1));
    EXPECT_EQ(shell->frame(), errorFrame(std::nullopt, -32700, "Incomplete frame."));
    EXPECT_EQ(*shell->frame()["method"], JSONValue("marker.shutdown"));
    EXPECT_EQ(shell->wait(), 0);
}

TEST_F(ServerTest, InputEndingInsideAnOverLongFrameIsOnlyIncomplete) {
    start();
    shell->write(std::string(5'000'000, 'x'));
    shell->closeInput();
    EXPECT_EQ(shell->frame(), errorFrame(std::nullopt, -32700, "Incomplete frame."));
    EXPECT_EQ(shell->wait(), 0);
    // The unfinished line gets one answer. A second frame, such as a parse error for its length,
    // would turn up here.
    EXPECT_FALSE(shell->frameText(1s));
}

TEST_F(ServerTest, FailuresAreAnsweredByKind) {
    start();
    EXPECT_EQ(shell->call(JSONValue(1), "test.fail", object({{"code", -32000}, {"message", "X."}})),
              errorFrame(JSONValue(1), -32000, "X."));
    EXPECT_EQ(shell->call(JSONValue(2), "test.failDeferred", object({{"code", -32010}, {"message", "Y."}})),
              errorFrame(JSONValue(2), -32010, "Y."));
    // Without a code and message the test methods fail with a plain error. The caller then gets
    // -32603 and a fixed sentence, so the error's own text stays out of the reply, whether it
    // arises in the call itself or in deferred work.
    EXPECT_EQ(shell->call(JSONValue(3), "test.fail"),
              errorFrame(JSONValue(3), -32603, "The core operation could not be completed."));
    EXPECT_EQ(shell->call(JSONValue(4), "test.failDeferred"),
              errorFrame(JSONValue(4), -32603, "The core operation could not be completed."));
    EXPECT_EQ(shell->call(JSONValue(5), "test.throwDeferred"),
              errorFrame(JSONValue(5), -32603, "The core operation could not be completed."));

    // Only the three plain errors are logged, each under the handler's domain
    // and naming the failure's type but not its text.
    shell->request(JSONValue(6), "shutdown");
    // The shutdown reply is taken and dropped; waiting for core_stopped makes sure the earlier
    // failures are in the log before they are counted.
    shell->frame();
    ASSERT_TRUE(shell->waitForLog("core_stopped"));
    int failures = 0;
    for (const auto& line : shell->logs()) {
        const std::string& event = *line["event"]->string();
        if (event.find("operation_failed") == std::string::npos) continue;
        EXPECT_EQ(event, "test_operation_failed");
        ASSERT_NE(line["error"], nullptr);
        EXPECT_EQ(*line["error"], JSONValue("std::runtime_error"));
        EXPECT_EQ(line.serialized().find("failed before handing off"), std::string::npos);
        ++failures;
    }
    EXPECT_EQ(failures, 3);
}

TEST_F(ServerTest, AResultJSONCannotCarryIsAFailedCall) {
    start();
    EXPECT_EQ(shell->call(JSONValue(1), "test.nan"),
              errorFrame(JSONValue(1), -32603, "The core operation could not be completed."));
    EXPECT_TRUE(shell->waitForLog("test_operation_failed"));
}

TEST_F(ServerTest, AResultTooLargeForAFrameIsAnInternalFailure) {
    start();
    // A result of frameLimit bytes leaves no room for the envelope around it. The request still
    // gets an answer, a short error in place of the result, and the log names the cause separately
    // from an ordinary failure.
    EXPECT_EQ(shell->call(JSONValue(1), "test.large", object({{"bytes", CoreServer::frameLimit}})),
              errorFrame(JSONValue(1), -32603, "The core operation could not be completed."));
    EXPECT_TRUE(shell->waitForLog("test_result_too_large"));
}

TEST_F(ServerTest, NotificationsFollowTheReplyAndATooLargeOneIsDropped) {
    start();
    // The first notification asks for 5,000,000 bytes and is dropped with a log record; the
    // second, with three, arrives as "xxx". So a notification that doesn't fit harms neither the
    // reply before it nor the one after it.
    JSONValue list(JSONValue::Array{object({{"method", "n.one"}, {"bytes", 5'000'000}}),
                                    object({{"method", "n.two"}, {"bytes", 3}})});
    shell->request(JSONValue(1), "test.notify", object({{"notifications", list}}));
    EXPECT_EQ(shell->frame(), resultFrame(JSONValue(1), JSONValue(true)));
    EXPECT_EQ(shell->frame(), object({{"jsonrpc", "2.0"}, {"method", "n.two"}, {"params", object({{"text", "xxx"}})}}));
    EXPECT_TRUE(shell->waitForLog("test_notification_too_large"));

    // Without an id there is no reply, but the notifications still go out.
    shell->request(std::nullopt, "test.notify",
                   object({{"notifications", JSONValue(JSONValue::Array{object({{"method", "n.three"}})})}}));
    EXPECT_EQ(*shell->frame()["method"], JSONValue("n.three"));
    expectNothingBeforeSync();
}

TEST_F(ServerTest, DeferredAndOrderedCallsAnswerFromTheirWorker) {
    start();
    EXPECT_EQ(shell->call(JSONValue("d"), "test.deferred", object({{"a", 1}})),
              resultFrame(JSONValue("d"), object({{"a", 1}})));
    shell->send(R"({"jsonrpc":"2.0","id":1,"method":"test.ordered","params":{"b":1,"a":[1.50,2e3],"c":"\/"}})");
    // Compared as text, since parsing would hide what matters here: b stays ahead of a, 1.50 is
    // printed as 1.5, 2e3 as 2000, and the escaped slash comes back raw.
    EXPECT_EQ(shell->frameText(), R"({"jsonrpc":"2.0","id":1,"result":{"b":1,"a":[1.5,2000],"c":"/"}})");
    shell->send(R"({"jsonrpc":"2.0","id":"o","method":"test.ordered"})");
    EXPECT_EQ(shell->frameText(), R"({"jsonrpc":"2.0","id":"o","result":{}})");
}

TEST_F(ServerTest, AnOrderedRequestTheOrderedParserRefusesHasInvalidParams) {
    start();
    // Seventy nested arrays are valid JSON but too deep for the ordered parser. The envelope has
    // been read by then, so the refusal is -32602 under the request's id, not a parse error under
    // null. The same text is then sent to test.echo, which doesn't use that parser.
    std::string nested(70, '[');
    nested += std::string(70, ']');
    shell->send(R"({"jsonrpc":"2.0","id":1,"method":"test.ordered","params":)" + nested + "}");
    EXPECT_EQ(shell->frame(), errorFrame(JSONValue(1), -32602, "Invalid params."));
    shell->send(R"({"jsonrpc":"2.0","id":2,"method":"test.echo","params":)" + nested + "}");
    EXPECT_EQ(*shell->frame()["id"], JSONValue(2));
}

TEST_F(ServerTest, AnOrderedResultTooLargeEvenForATransferIsAnInternalFailure) {
    start();
    // 67,108,865 bytes is 64 MiB plus one. The result is refused with the same error and log
    // record as one that is too large for a frame.
    shell->request(JSONValue(1), "test.orderedLarge", object({{"bytes", 67'108'865}}));
    EXPECT_EQ(shell->frame(), errorFrame(JSONValue(1), -32603, "The core operation could not be completed."));
    EXPECT_TRUE(shell->waitForLog("test_result_too_large"));
}

TEST_F(ServerTest, ShutdownAnswersNotifiesSubscribersAndIgnoresLaterFrames) {
    // alpha and beta write to the same shutdown log as the standard handler. Placed on either side
    // of it, they show that handlers are shut down in the order of the list.
    auto alpha = std::make_shared<testing::TestHandler>("alpha", std::vector<CoreMethod>{}, handlers.shutdowns);
    auto beta = std::make_shared<testing::TestHandler>("beta", std::vector<CoreMethod>{}, handlers.shutdowns);
    shell = CoreShell::inProcess({alpha, handlers.standard(), beta});
    shell->frame();

    JSONValue subscribed = shell->call(JSONValue(1), "health.subscribe");
    EXPECT_EQ(*(*subscribed["result"])["status"], JSONValue("ready"));
    JSONValue changed = shell->frame();
    EXPECT_EQ(*changed["method"], JSONValue("health.changed"));
    EXPECT_EQ(*(*changed["params"])["status"], JSONValue("ready"));

    // Both requests go out in one write, so the ping is already waiting behind shutdown when that
    // is handled. It must get no reply, while the subscriber still gets its last health.changed
    // after the shutdown reply.
    shell->write(R"({"jsonrpc":"2.0","id":2,"method":"shutdown"})"
                 "\n"
                 R"({"jsonrpc":"2.0","id":3,"method":"health.ping"})"
                 "\n");
    EXPECT_EQ(shell->frame(), resultFrame(JSONValue(2), object({{"status", "stopping"}})));
    JSONValue stopping = shell->frame();
    EXPECT_EQ(*stopping["method"], JSONValue("health.changed"));
    EXPECT_EQ(*(*stopping["params"])["status"], JSONValue("stopping"));

    EXPECT_EQ(shell->wait(), 0);
    EXPECT_FALSE(shell->frameText(1s)) << "the frame behind shutdown is not answered";
    EXPECT_EQ(handlers.shutdowns->entries(), (std::vector<std::string>{"alpha", "test", "beta"}));
    ASSERT_TRUE(shell->waitForLog("core_stopped"));
    for (const auto& line : shell->logs()) EXPECT_NE(*line["event"], JSONValue("deferred_calls_unanswered"));
}

TEST_F(ServerTest, UnsubscribedShutdownSendsNoHealthChanged) {
    start();
    shell->call(JSONValue(1), "health.subscribe");
    // Takes the health.changed that a new subscription sends straight away, so it can't be
    // mistaken for one sent at shutdown.
    shell->frame();
    shell->call(JSONValue(2), "health.unsubscribe");
    EXPECT_EQ(shell->call(JSONValue(3), "shutdown"), resultFrame(JSONValue(3), object({{"status", "stopping"}})));
    EXPECT_EQ(shell->wait(), 0);
    EXPECT_FALSE(shell->frameText(1s));
}

TEST_F(ServerTest, OpenCallsDelayTheEndAtMostTheDeferredLimit) {
    // test.hold leaves its call open and nobody completes it here. The server then waits 200 ms
    // for it after the input closes, logs that calls went unanswered and still ends with 0.
    start({.deferredLimit = 200ms});
    shell->request(JSONValue(1), "test.hold");
    expectNothingBeforeSync();
    shell->closeInput();
    EXPECT_EQ(shell->wait(), 0);
    ASSERT_TRUE(shell->waitForLog("deferred_calls_unanswered"));
    auto stopped = shell->logLine();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*(*stopped)["event"], JSONValue("core_stopped"));
}

TEST_F(ServerTest, AReplyCompletedDuringTheShutdownWaitIsStillAnswered) {
    // With a limit of a minute, the run ends early because the last open call is answered, not
    // because time runs out. The input is closed before the answer is given, yet the reply is
    // still written and no unanswered call is logged.
    start({.deferredLimit = 60'000ms});
    shell->request(JSONValue(1), "test.hold");
    expectNothingBeforeSync();
    shell->closeInput();
    ASSERT_EQ(handlers.held->count(), 1u);
    handlers.held->succeedAll(JSONValue("late"));
    EXPECT_EQ(shell->frame(), resultFrame(JSONValue(1), JSONValue("late")));
    EXPECT_EQ(shell->wait(), 0);
    ASSERT_TRUE(shell->waitForLog("core_stopped"));
    for (const auto& line : shell->logs()) EXPECT_NE(*line["event"], JSONValue("deferred_calls_unanswered"));
}

struct ConstructionCase {
    const char* name;
    std::vector<std::vector<std::string>> tables;  // method names per handler
    std::string duplicate;
};

// Names must be unique across the handlers, within one handler and against those the server serves
// itself, including the transfer methods. The error carries the clashing name: with {"a.one"} and
// {"b.two", "a.one"} it is "a.one".
TEST(CoreServerConstructionTest, DuplicateAndBuiltInNamesAreRefused) {
    const std::vector<ConstructionCase> cases{
        {"two handlers", {{"a.one"}, {"b.two", "a.one"}}, "a.one"},
        {"one handler twice", {{"a.one", "a.one"}}, "a.one"},
        {"a built-in name", {{"health.get"}}, "health.get"},
        {"shutdown", {{"shutdown"}}, "shutdown"},
        {"a transfer method", {{"core.transfer.read"}}, "core.transfer.read"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::shared_ptr<CoreDomainHandler>> list;
        int n = 0;
        for (const auto& table : row.tables) {
            std::vector<CoreMethod> methods;
            for (const auto& name : table)
                methods.emplace_back(name, true, [](const JSONValue&) { return CoreMethodResult(JSONValue()); });
            list.push_back(std::make_shared<testing::TestHandler>("h" + std::to_string(n++), methods));
        }
        // -1 is no open descriptor. That is enough here, because the names are refused during
        // construction and run() is not called.
        CoreOutput output(-1);
        try {
            CoreServer server("0.0.0", CoreHelloIdentity::development, output, list, 1s);
            ADD_FAILURE() << "construction succeeded";
        } catch (const CoreServerError& error) {
            EXPECT_EQ(error.kind, CoreServerError::Kind::duplicateMethod);
            EXPECT_EQ(error.name, row.duplicate);
        }
    }
}

TEST(CoreServerRunTest, AFailingWriteOnTheReaderThreadEndsTheRun) {
    // This test has no fixture to ignore SIGPIPE for it, and without this the write to the closed
    // pipe would end the process.
    std::signal(SIGPIPE, SIG_IGN);
    int output[2], input[2];
    ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    ::close(output[0]);
    CoreOutput writer(output[1]);
    CoreServer server("0.0.0", CoreHelloIdentity::development, writer, {}, 1s);
    // No request is sent and the input's write end stays open, so the failing write is the hello
    // the server sends on its own. run() must raise the error rather than go on waiting for input.
    EXPECT_THROW(server.run(input[0]), std::system_error);
    ::close(output[1]);
    ::close(input[0]);
    ::close(input[1]);
}

TEST(CoreServerRunTest, TheTransferHandlerComesFirst) {
    auto handler = std::make_shared<testing::TestHandler>("x", std::vector<CoreMethod>{});
    CoreOutput output(-1);
    CoreServer server("0.0.0", CoreHelloIdentity::development, output, {handler}, 1s);
    // One handler is passed in and two are listed: the server puts its own, with the domain
    // "core", in front, and the given one follows as the same object.
    ASSERT_EQ(server.handlers().size(), 2u);
    EXPECT_EQ(server.handlers()[0]->domain(), "core");
    EXPECT_EQ(server.handlers()[1], handler);
}

}  // namespace
}  // namespace orvane
