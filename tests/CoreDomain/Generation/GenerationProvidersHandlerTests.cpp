/*
 * Drives a GenerationProvidersHandler through an in-process shell with JSON-RPC frames, checking
 * replies as error messages or compact JSON. The fixture builds the handler over a temporary
 * folder with a real file system, HTTP transport and process runner, while the far ends are a
 * local test server, a test executable for Apple briefs and a fake codex tool. Both ports note the
 * label of the thread that uses them. Tests with one call at a time read the next frame as its
 * reply; those that hold a call open send it under an id of their own and match the frames
 * themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "CoreDomain/Generation/CodexSignInProbe.hpp"
#include "CoreDomain/Generation/GenerationProvidersHandler.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Http/CurlHTTPTransport.hpp"
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/CoreShell.hpp"
#include "support/HeapBytes.hpp"
#include "support/OpenAICompatibleServer.hpp"
#include "support/TempFiles.hpp"
#include "ToolFixtures.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using test::OpenAICompatibleServer;
using testing::CoreShell;
using namespace std::chrono_literals;

// The labels of the threads that used a port.
struct Labels {
    // Ports are used on the handler's work threads while the test reads, so both go through this
    // lock.
    std::mutex lock;
    std::vector<std::string> seen;
    void note() {
        std::lock_guard guard(lock);
        // The label belongs to the calling thread, so note() must be called directly in the port
        // method, before the work passes to another thread.
        seen.push_back(WorkThread::currentLabel());
    }
    std::vector<std::string> all() {
        std::lock_guard guard(lock);
        return seen;
    }
};

// Notes the thread that calls send() and forwards the request unchanged, so real HTTP still takes
// place.
class LabelledTransport final : public HTTPTransport {
public:
    explicit LabelledTransport(std::shared_ptr<Labels> labels) : labels_(std::move(labels)) {}
    std::shared_ptr<HTTPExchange> send(HTTPRequest request, EventHandler handler) override {
        labels_->note();
        return inner_.send(std::move(request), std::move(handler));
    }

private:
    std::shared_ptr<Labels> labels_;
    CurlHTTPTransport inner_;
};

// The same for starting processes. It shares one Labels object with the transport, so uses of both
// ports end up in a single ordered list.
class LabelledRunner final : public ProcessRunning {
public:
    explicit LabelledRunner(std::shared_ptr<Labels> labels) : labels_(std::move(labels)) {}
    std::shared_ptr<RunningProcess> start(const ProcessRun& run) const override {
        labels_->note();
        return inner_.start(run);
    }

private:
    std::shared_ptr<Labels> labels_;
    PosixProcessRunner inner_;
};

JSValue parsed(const std::string& text) { return JSValue::parse(text); }

// Raw JSON that tests splice into the params text, not a string value to be quoted.
std::string applePrepared() {
    return R"({"phase":"extract","system":"Extract facts.","prompt":"S1: we agreed","warnings":[],"sourceReferences":[{"id":"S1"}]})";
}

// The prepared input for a custom server. Its one source reference, S1, is the one the answer
// below cites.
std::string customPrepared() {
    return R"({"templateId":"meeting-brief","templateVersion":3,"phase":"synthesize","system":"You write meeting briefs.",)"
           R"("prompt":"S1: hello","warnings":[],"sourceReferences":[{"id":"S1","segmentId":"seg-1","source":"microphone","startMs":0,"endMs":1000}],"outputKind":"final"})";
}

// The completion the test server gives back as the model's text; its title "Sync" is looked for in
// the finished result.
std::string answerText() {
    return R"({"schemaVersion":1,"suggestedTitle":"Sync","summary":[{"text":"We agreed.","references":["S1"]}],"decisions":[],"actionItems":[],"openQuestions":[]})";
}

// Holds one handler and the shell in front of it. SetUp builds them for a platform on which Apple
// briefs are unsupported; a test needing another platform or a codex host calls build() again
// before its first call.
class GenerationWire : public ::testing::Test {
protected:
    void SetUp() override { build(AnalysisPlatform{false, std::nullopt, true}); }
    void TearDown() override {
        // The shell was given the handler, so it goes first and the fixture's own reference after
        // it.
        shell.reset();
        handler.reset();
    }

    // Replaces any shell and handler from an earlier build. The folder, labels and notifications
    // are kept, so what they hold carries over.
    void build(AnalysisPlatform platform, CodexHost codexHost = CodexHost()) {
        shell.reset();
        handler.reset();
        // SetUp has already put a copy here when a test builds again, hence the overwrite. The
        // permissions set next make the copy executable for its owner.
        fs::copy_file(test::builtPath(ORVANE_ANALYSIS_DOUBLE), folder.path() / "orvane-meeting-briefs",
                      fs::copy_options::overwrite_existing);
        fs::permissions(folder.path() / "orvane-meeting-briefs", fs::perms::owner_all);
        GenerationEnvironment environment;
        environment.settingsDirectory = folder.path().string();
        environment.fileSystem = std::make_shared<PosixCoreFileSystem>();
        environment.launcher = std::make_shared<PosixChildProcessLauncher>();
        environment.http = std::make_shared<LabelledTransport>(labels);
        environment.codexHost = std::move(codexHost);
        environment.briefsExecutable = (folder.path() / "orvane-meeting-briefs").string();
        environment.briefsPlatform = platform;
        environment.runner = std::make_shared<LabelledRunner>(labels);
        environment.processEnvironment = {{"PATH", "/usr/bin:/bin"}};
        handler = std::make_shared<GenerationProvidersHandler>(environment, notifications);
        shell = CoreShell::inProcess({handler});
        // The shell emits one frame before any call. Taking it here keeps the first call of a test
        // from reading it as its reply.
        ASSERT_TRUE(shell->frameText().has_value());
    }

    // Only writes the request and does not wait. `params` is spliced in as raw JSON, and an empty
    // text leaves the member out altogether, which differs from sending "{}".
    void send(int id, std::string_view method, const std::string& params) {
        shell->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + "\"" +
                    (params.empty() ? "" : R"(,"params":)" + params) + "}");
    }
    // The reply frame of one call, as a value.
    JSValue call(std::string_view method, const std::string& params = "") {
        // Ids count up from 1. The next frame is taken as the reply without comparing ids, so with
        // another call still open the result may belong to that one. No frame within 30 seconds
        // gives an empty object.
        const int id = ++next;
        send(id, method, params);
        return parsed(shell->frameText(30s).value_or("{}"));
    }
    // Gives "no error" for a successful reply and also for the empty object of a timeout, so a
    // missing reply fails a comparison with a message.
    static std::string errorOf(const JSValue& frame) {
        const JSValue* error = frame["error"];
        return error != nullptr && (*error)["message"] != nullptr ? *(*error)["message"]->string() : "no error";
    }
    static std::string resultOf(const JSValue& frame) {
        const JSValue* result = frame["result"];
        // A reply without a result returns the whole frame, so a failed comparison shows the error
        // that came instead.
        return result != nullptr ? result->compact() : "no result: " + frame.compact();
    }

    test::TempFolder folder{"orvane-generation"};
    std::shared_ptr<Labels> labels = std::make_shared<Labels>();
    // Declared before the handler, which is built with it, and therefore destroyed after it.
    CoreOutput notifications{-1};
    std::shared_ptr<GenerationProvidersHandler> handler;
    std::unique_ptr<CoreShell> shell;
    int next = 0;
};

constexpr const char* kAppleCancelled = "The Apple brief request was cancelled.";

TEST_F(GenerationWire, TheMethodTable) {
    std::vector<std::string> names;
    for (const CoreMethod& method : handler->methods()) names.push_back(method.name);
    // Compared as a list, so the order of the methods counts as well as their names.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "customAi.listModels", "customAi.generate", "apple.status", "apple.generate", "codex.status",
                         "codex.listModels", "codex.connect", "codex.cancelConnection", "codex.authorizationFailed",
                         "codex.generate", "codex.stopWork", "claude.status", "claude.connect",
                         "claude.cancelConnection", "claude.generate", "claude.stopWork", "generation.cancel"}));
    EXPECT_EQ(handler->domain(), "generation");
}

TEST_F(GenerationWire, EarlyCancels) {
    // Nothing with this id is running. The cancel still answers with an empty result and is
    // remembered for the next call that uses the id.
    EXPECT_EQ(resultOf(call("generation.cancel", R"({"requestId":"early"})")), "{}");
    EXPECT_EQ(errorOf(call("apple.generate", R"({"requestId":"early","prepared":)" + applePrepared() + "}")),
              kAppleCancelled);
    // Used up by that call: the next one with the id runs, and this machine is no supported one.
    EXPECT_EQ(errorOf(call("apple.generate", R"({"requestId":"early","prepared":)" + applePrepared() + "}")),
              "Apple briefs require macOS 26 or newer.");
    // An unsupported system is an ordinary result for the status call, whereas apple.generate
    // reports the same message as an error.
    EXPECT_EQ(
        resultOf(call("apple.status", R"({"requestId":"early"})")),
        R"({"status":{"available":false,"reason":"unsupported_os","message":"Apple briefs require macOS 26 or newer."}})");

    // 65 ids, e0 to e64, are one more than is kept, so the oldest, e0, drops out and 64 remain.
    for (int i = 0; i < 65; ++i) call("generation.cancel", R"({"requestId":"e)" + std::to_string(i) + "\"}");
    // An id over the bound is not kept, so it pushes nothing out.
    const std::string over(RememberedKeys::maximumUnits + 1, 'e');
    EXPECT_EQ(resultOf(call("generation.cancel", R"({"requestId":")" + over + "\"}")), "{}");
    // The cancel for e0 is forgotten, so its call runs normally. e1 being still cancelled shows
    // that the overlong id took no place, as it would have pushed e1 out.
    EXPECT_NE(resultOf(call("apple.status", R"({"requestId":"e0"})")).find("unsupported_os"), std::string::npos);
    EXPECT_EQ(errorOf(call("apple.status", R"({"requestId":"e1"})")), kAppleCancelled);
    EXPECT_EQ(errorOf(call("apple.status", R"({"requestId":"e64"})")), kAppleCancelled);
    // A repeated early id takes one place.
    call("generation.cancel", R"({"requestId":"twice"})");
    call("generation.cancel", R"({"requestId":"twice"})");
    // The first call uses up the remembered id and the second runs. Had the repeat been stored
    // separately, the second would be cancelled too.
    EXPECT_EQ(errorOf(call("apple.status", R"({"requestId":"twice"})")), kAppleCancelled);
    EXPECT_NE(resultOf(call("apple.status", R"({"requestId":"twice"})")).find("unsupported_os"), std::string::npos);
}

// Early cancels of 1 MiB ids answer as for any id not running and are not
// kept; the calls refuse such ids. The ids a shell makes still cancel the
// call that comes after them.
TEST_F(GenerationWire, LongRequestIdsAreRefusedByTheCallsAndNeverKept) {
    const std::size_t before = test::liveHeapBytes();
    for (int n = 0; n < 40; ++n) {
        // The number at the end makes each id different, so 40 kept cancels could not fall
        // together into one entry.
        const std::string id = std::string(1 << 20, 'r') + std::to_string(n);
        EXPECT_EQ(resultOf(call("generation.cancel", R"({"requestId":")" + id + "\"}")), "{}");
        // Another id, so that a cancel kept by mistake is not taken up here.
        EXPECT_EQ(errorOf(call("apple.status", R"({"requestId":")" + id + "-call\"}")), "Invalid generation request.");
    }
    const std::size_t after = test::liveHeapBytes();
    // Kept, the cancels would hold 40 MiB.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{8} << 20);

    // The bound is inclusive: an id of exactly maximumUnits is kept and accepted by the call,
    // while one unit more is not kept.
    const std::string longest(RememberedKeys::maximumUnits, 'q');
    EXPECT_EQ(resultOf(call("generation.cancel", R"({"requestId":")" + longest + "\"}")), "{}");
    EXPECT_EQ(errorOf(call("apple.status", R"({"requestId":")" + longest + "\"}")), kAppleCancelled);
}

TEST_F(GenerationWire, ARunningIdIsRefusedUntilItsCallEnds) {
    OpenAICompatibleServer server(folder.path());
    OpenAICompatibleServer::Response held = OpenAICompatibleServer::text(answerText());
    // The server keeps this response back until release(), which holds the call open for as long
    // as the test needs.
    held.hold = true;
    server.queueCompletions({held});
    const std::string params = R"({"requestId":"r1","config":{"endpoint":")" + server.endpoint() +
                               R"(","model":"m","contextWindowTokens":32768,"maxOutputTokens":4096},"prepared":)" +
                               customPrepared() + "}";
    // Sent without waiting, because its reply comes only after the release.
    send(101, "customAi.generate", params);
    // Once the request has reached the server, the id is certain to be in use, so the second call
    // is refused for that reason.
    ASSERT_TRUE(server.http().waitForRequests("/v1/chat/completions", 1, 10s));
    EXPECT_EQ(errorOf(call("customAi.generate", params)), "Invalid generation request.");
    server.http().release("/v1/chat/completions");
    // The refusal was read first, so the next frame belongs to call 101.
    const JSValue first = parsed(shell->frameText(30s).value_or("{}"));
    ASSERT_NE(first["result"], nullptr) << first.compact();
    EXPECT_EQ(first["id"]->compact(), "101");
    const JSValue& result = *(*first["result"])["result"];
    EXPECT_EQ(*result["status"]->string(), "completed");
    EXPECT_EQ(*result["suggestedTitle"]->string(), "Sync");
    server.queueCompletions({OpenAICompatibleServer::text(answerText())});
    // The id has to be free again by the time the first reply is out, since this call reuses r1
    // straight after it.
    EXPECT_NE(resultOf(call("customAi.generate", params)).find(R"("status":"completed")"), std::string::npos);

    // A cancel of the running call ends it with the fetch's message.
    server.queueCompletions({held});
    send(102, "customAi.generate", params);
    // The count runs over the whole test: the first held call is 1, the repeat after it 2 and this
    // one 3. The refused call sent nothing to the server.
    ASSERT_TRUE(server.http().waitForRequests("/v1/chat/completions", 3, 10s));
    const JSValue cancelReply = call("generation.cancel", R"({"requestId":"r1"})");
    ASSERT_NE(cancelReply["id"], nullptr) << cancelReply.compact();
    // The two replies may come in either order.
    const JSValue cancelled =
        cancelReply["id"]->compact() == "102" ? cancelReply : parsed(shell->frameText(10s).value_or("{}"));
    EXPECT_EQ(errorOf(cancelled), "The request was cancelled.");
    server.http().release("/v1/chat/completions");
}

TEST_F(GenerationWire, ParamsChecks) {
    EXPECT_EQ(errorOf(call("codex.status", R"({"x":1})")), "Invalid generation request.");
    EXPECT_EQ(errorOf(call("codex.status", "[]")), "Invalid generation request.");
    // Leaving params out and sending an empty object are treated alike, while an unknown member or
    // an array is refused.
    for (const std::string params : {"", "{}"}) {
        EXPECT_NE(resultOf(call("codex.status", params)).find(R"({"status":)"), std::string::npos) << params;
    }
    // Whole numbers are accepted, even 2^60 and even though no connection was started here; the
    // fraction below is refused.
    EXPECT_EQ(resultOf(call("codex.authorizationFailed", R"({"attempt":1152921504606846976})")), "{}");
    EXPECT_EQ(resultOf(call("codex.authorizationFailed", R"({"attempt":1})")), "{}");
    EXPECT_EQ(errorOf(call("codex.authorizationFailed", R"({"attempt":1.5})")), "Invalid generation request.");
    // This method needs a requestId. The next two lines cover a missing `prepared` and a null id,
    // which does not count as one.
    EXPECT_EQ(errorOf(call("apple.status", "{}")), "Invalid generation request.");
    EXPECT_EQ(errorOf(call("apple.generate", R"({"requestId":"x"})")), "Invalid generation request.");
    EXPECT_EQ(errorOf(call("generation.cancel", R"({"requestId":null})")), "Invalid generation request.");
    EXPECT_EQ(errorOf(call("customAi.listModels", R"({"endpoint":"http://example.com/v1"})")),
              "Use a server address on this computer, such as http://127.0.0.1:8000/v1.");
}

TEST_F(GenerationWire, ShutdownClosesCallsAndConnections) {
    // After shutdown new work is refused, with the codex connection giving its own busy or closing
    // text. Stopping and cancelling still answer with an empty result, so a client can finish its
    // clean-up calls.
    handler->shutdown();
    EXPECT_EQ(errorOf(call("apple.status", R"({"requestId":"s"})")), "Orvane core is shutting down.");
    EXPECT_EQ(
        errorOf(call("codex.status")),
        "A Codex operation is already running or the connection is closing. Wait for it to finish, then try again.");
    EXPECT_EQ(resultOf(call("codex.stopWork")), "{}");
    EXPECT_EQ(resultOf(call("generation.cancel", R"({"requestId":"s"})")), "{}");
}

TEST_F(GenerationWire, WorkRunsOnThreadsNamedAfterTheMethod) {
    // Replaces the unsupported platform of SetUp, so that the Apple calls get as far as starting
    // the executable.
    build(AnalysisPlatform::standIn);
    OpenAICompatibleServer server(folder.path());
    // Listed out of order on purpose: the reply must come back sorted as a, b.
    server.setModelIds({"b", "a"});
    server.queueCompletions({OpenAICompatibleServer::text(answerText())});
    EXPECT_EQ(resultOf(call("customAi.listModels", R"({"endpoint":")" + server.endpoint() + "\"}")),
              R"({"models":["a","b"]})");
    // The reply is not looked at here; this call matters for the label it leaves in the list at
    // the end.
    call("customAi.generate", R"({"requestId":"t","config":{"endpoint":")" + server.endpoint() +
                                  R"(","model":"m","contextWindowTokens":32768,"maxOutputTokens":4096},"prepared":)" +
                                  customPrepared() + "}");
    EXPECT_EQ(
        resultOf(call("apple.status", R"({"requestId":"t"})")),
        R"({"status":{"available":true,"message":"Apple briefs are available on this Mac and run on device.","contextWindowTokens":4096,"modelVersion":null}})");
    const JSValue generated = call("apple.generate", R"({"requestId":"t","prepared":)" + applePrepared() + "}");
    ASSERT_NE(generated["result"], nullptr) << generated.compact();
    ASSERT_NE((*(*generated["result"])["result"])["extraction"], nullptr) << generated.compact();
    EXPECT_EQ(
        (*(*generated["result"])["result"])["extraction"]->compact(),
        R"({"schemaVersion":1,"summary":[{"text":"Discussion","references":["S1"]}],"decisions":[],"actionItems":[],"openQuestions":[]})");
    // The first two labels come from the HTTP transport and the last two from the process runner.
    // The exact list also shows that each of the four calls used a port once.
    EXPECT_EQ(labels->all(),
              (std::vector<std::string>{"orvane.generation.customAi.listModels", "orvane.generation.customAi.generate",
                                        "orvane.generation.apple.status", "orvane.generation.apple.generate"}));
}

TEST_F(GenerationWire, TheCodexSignInAddressIsSentWhileConnectRuns) {
    const fs::path bin = folder.path() / "bin";
    const fs::path temporary = folder.path() / "tmp";
    const fs::path trigger = folder.path() / "signed-in-in-browser";
    fs::create_directory(temporary);
    // owner_all replaces the whole mode, which leaves group and others without access to the
    // folder.
    fs::permissions(temporary, fs::perms::owner_all);
    fs::permissions(folder.path(), fs::perms::owner_all);
    // The fake tool is told which host to put in its sign-in address and which file to watch for.
    // Until that file appears the sign-in stays open.
    tooltest::installTool(
        bin, "codex", "orvane-fake-codex",
        JSValue::obj({{"appServer", JSValue::obj({{"signInHost", JSValue(CodexSignInProbe::signInHost())},
                                                  {"loginTrigger", JSValue(trigger.string())}})}})
            .compact());
    CodexHost host;
    host.supportedDesktop = true;
    host.environment = {{"PATH", bin.string()}, {"TMPDIR", temporary.string()}, {"HOME", "/home/u"}};
    // Built after the tool is installed, with a host whose PATH holds just the folder containing
    // it.
    build(AnalysisPlatform{false, std::nullopt, true}, host);
    // Guards `sent`, which the observer may fill from another thread while the test polls it.
    std::mutex sentLock;
    std::vector<CoreNotification> sent;
    const auto stop = notifications.observe([&](const CoreNotification& notification) {
        std::lock_guard guard(sentLock);
        sent.push_back(notification);
    });
    // call() would block here: connect replies only after the sign-in, and the test completes that
    // itself further down.
    send(7, "codex.connect", "");
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::size_t count = 0;
    while (count == 0 && std::chrono::steady_clock::now() < until) {
        // Sleeping comes before taking the lock, so the observer can add its notification in the
        // meantime. If none arrives in 60 seconds, the size check below fails the test.
        std::this_thread::sleep_for(20ms);
        std::lock_guard guard(sentLock);
        count = sent.size();
    }
    {
        std::lock_guard guard(sentLock);
        ASSERT_EQ(sent.size(), 1U);
        EXPECT_EQ(sent[0].method, "codex.authorizationUrl");
        const JSValue params = JSValue::parse(sent[0].params.serialized());
        // Only the start of the address is compared, as its query is left open. The attempt number
        // is 1 because this is the first connect on a newly built handler.
        EXPECT_TRUE(
            params["url"]->string()->starts_with("https://" + CodexSignInProbe::signInHost() + "/oauth/authorize?"));
        EXPECT_EQ(params["attempt"]->compact(), "1");
    }
    // Creating the file plays the part of the user finishing in the browser. It comes after the
    // address was checked, which proves the notification was sent while connect was still running.
    tooltest::writeText(trigger, "");
    const JSValue connected = parsed(shell->frameText(60s).value_or("{}"));
    ASSERT_NE(connected["result"], nullptr) << connected.compact();
    EXPECT_EQ(*(*(*connected["result"])["status"])["reason"]->string(), "ready");
    // The observer refers to `sent` and `sentLock`, so it is taken off while both still exist.
    stop();
}

}  // namespace
}  // namespace orvane
