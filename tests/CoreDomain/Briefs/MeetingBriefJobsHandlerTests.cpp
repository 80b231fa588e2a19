/*
 * Checks the handler in two ways: its static helpers are called directly, and the whole handler is
 * served by an in-process core shell. The static tests settle which failure texts are shown, where
 * a given key is replaced, and how a stored model and a server's model list become a status. The
 * wire fixture gives the handler a model server function that stops in a shared gate, so a test
 * decides when a call goes on. It opens one queue before calls are sent, and at the end it drops
 * the shell before it shuts the handler down.
 */
#include "CoreDomain/Briefs/MeetingBriefJobsHandler.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "CoreDomain/Briefs/BriefJobsError.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/BusyCallBurst.hpp"
#include "support/CoreShell.hpp"
#include "support/Gate.hpp"
#include "support/TimedEnd.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

using Handler = MeetingBriefJobsHandler;
namespace fs = std::filesystem;

// Folds both endings of a call into one string that a table can compare. A returned value becomes
// "ok: " and its compact JSON, so a string keeps its quotation marks; a CoreRPCFailure becomes its
// bare message. Another kind of exception is not caught here and fails the test.
std::string failureOf(const std::function<JSValue()>& body) {
    try {
        return "ok: " + body().compact();
    } catch (const CoreRPCFailure& failure) {
        return failure.message();
    }
}

// Shares its base class with the failures the handler shows but carries code -32602.
// Handler::shown replaces its message with the generic one, and Handler::redacting lets it through
// with the key still in it.
struct OtherCode : CoreRPCFailure {
    explicit OtherCode(std::string message) : CoreRPCFailure(std::move(message), -32602) {}
};

TEST(BriefJobsHandlerFilter, ShowsOnlyShortPrintableOwnMessages) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        std::string shown;
    };
    // Exactly at the limit. With one letter more, 1001 units, the message is not cut but replaced
    // as a whole by the generic one.
    const std::string longest(1000, 'a');
    std::string accents;
    for (int i = 0; i < 1000; ++i) accents += "é";
    const std::vector<Case> cases{
        {"own message", std::make_exception_ptr(BriefJobsError("Choose one brief job.")), "Choose one brief job."},
        {"1000 units", std::make_exception_ptr(BriefJobsError(longest)), longest},
        {"1001 units", std::make_exception_ptr(BriefJobsError(longest + "a")), Handler::genericMessage},
        // Two bytes in UTF-8, one UTF-16 unit: 1000 of them still show.
        {"1000 units of é", std::make_exception_ptr(BriefJobsError(accents)), accents},
        {"line feed", std::make_exception_ptr(BriefJobsError("one\ntwo")), Handler::genericMessage},
        {"format character", std::make_exception_ptr(BriefJobsError("a\u200Bb")), Handler::genericMessage},
        {"empty", std::make_exception_ptr(BriefJobsError("")), Handler::genericMessage},
        {"other code", std::make_exception_ptr(OtherCode("Invalid params.")), Handler::genericMessage},
        {"not a failure", std::make_exception_ptr(std::runtime_error("secret path /x")), Handler::genericMessage},
    };
    for (const Case& c : cases) EXPECT_EQ(Handler::shown(c.failure), c.shown) << c.name;
}

TEST(BriefJobsHandlerRedaction, HidesTheGivenKeyInOwnFailuresOnly) {
    const JSValue request = JSValue::obj({{"endpoint", JSValue("http://127.0.0.1:1/v1")}, {"apiKey", JSValue("sk-1")}});
    struct Case {
        const char* name;
        const JSValue* request;
        std::function<JSValue()> body;
        std::string expected;
    };
    // An empty string is found at every position of a text, and the number 5 is no text to look
    // for. Both keys therefore leave the message alone: "a  b" keeps its two spaces and "5" stays
    // "5".
    const JSValue emptyKey = JSValue::obj({{"apiKey", JSValue("")}});
    const JSValue numberKey = JSValue::obj({{"apiKey", JSValue(5)}});
    // Matching is exact. In "sk-1sk-1." two keys touch and become two markers, while "SK-1" is
    // left as it is. A returned value is handed on unchanged even when it holds the key, since the
    // rewriting applies to failures.
    const std::vector<Case> cases{
        {"every occurrence", &request,
         []() -> JSValue { throw GenerationProviderError("Key sk-1 refused: sk-1sk-1."); },
         "Key [redacted] refused: [redacted][redacted]."},
        {"no key in the message", &request,
         []() -> JSValue { throw GenerationProviderError("Enter a valid server address."); },
         "Enter a valid server address."},
        {"case differs", &request, []() -> JSValue { throw GenerationProviderError("SK-1 refused"); }, "SK-1 refused"},
        {"other code passes", &request, []() -> JSValue { throw OtherCode("sk-1"); }, "sk-1"},
        {"empty key", &emptyKey, []() -> JSValue { throw GenerationProviderError("a  b"); }, "a  b"},
        {"key not a string", &numberKey, []() -> JSValue { throw GenerationProviderError("5"); }, "5"},
        {"no request", nullptr, []() -> JSValue { throw GenerationProviderError("sk-1"); }, "sk-1"},
        {"success", &request, [] { return JSValue("sk-1"); }, "ok: \"sk-1\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { return Handler::redacting(c.request, c.body); }), c.expected) << c.name;
}

TEST(BriefJobsHandlerStatus, CustomAIStatusFromTheStoredModel) {
    test::TempFolder folder("brief-jobs-status");
    PosixCoreFileSystem files;
    const fs::path settings = folder.path() / "settings";
    fs::create_directories(settings);
    CustomAISettingsStore store(settings.string(), files, nullptr, [] { return std::string("tmp"); });
    int asked = 0;
    std::vector<std::string> listed;
    std::optional<std::string> failure;
    // Plays the server's model list. It reads `listed` and `failure` by reference, so the loop
    // further down changes the answer without building a new function, and `asked` shows whether
    // the server was asked at all. The endpoint arrives as a JSON string, hence the quotation
    // marks in the expected text.
    const Handler::ListModels listModels = [&](const JSValue& endpoint, const std::optional<std::string>& key) {
        ++asked;
        EXPECT_EQ(endpoint.compact(), R"("http://127.0.0.1:9/v1")");
        EXPECT_FALSE(key.has_value());
        if (failure) throw GenerationProviderError(*failure);
        return listed;
    };
    // The saved request has no apiKey, which is why the list function above must see no key.
    const auto save = [&](const std::string& model) {
        const JSValue request = JSValue::obj({{"endpoint", JSValue("http://127.0.0.1:9/v1")},
                                              {"model", JSValue(model)},
                                              {"contextWindowTokens", JSValue(16384)},
                                              {"maxOutputTokens", JSValue(2048)}});
        store.save(&request);
    };
    EXPECT_EQ(Handler::customStatus(store, listModels).compact(),
              R"({"available":false,"message":"Set up Custom AI to connect it."})");
    EXPECT_EQ(asked, 0);  // no server is asked without a model

    struct Case {
        const char* name;
        std::string model;
        std::vector<std::string> listed;
        std::optional<std::string> failure;
        std::string expected;
    };
    // The stored model has to equal a listed name exactly: neither "Qwen3" nor " qwen3" counts as
    // qwen3. A provider failure does not leave customStatus as an exception; its message becomes
    // the message of a status with available false.
    const std::vector<Case> cases{
        {"listed",
         "qwen3",
         {"llama", "qwen3"},
         std::nullopt,
         R"({"available":true,"message":"Custom AI answered with qwen3."})"},
        {"only in other case or spacing",
         "qwen3",
         {"Qwen3", " qwen3"},
         std::nullopt,
         R"({"available":false,"message":"The server doesn’t list qwen3. Load it on the server, then check again."})"},
        {"unreachable",
         "qwen3",
         {},
         std::string("Custom AI didn’t answer."),
         R"({"available":false,"message":"Custom AI didn’t answer."})"},
    };
    for (const Case& c : cases) {
        save(c.model);
        listed = c.listed;
        failure = c.failure;
        EXPECT_EQ(Handler::customStatus(store, listModels).compact(), c.expected) << c.name;
    }
    // Without a list function there is no status to give, so the call throws, and with the generic
    // message.
    EXPECT_EQ(failureOf([&] { return Handler::customStatus(store, {}); }), Handler::genericMessage);
}

using test::Gate;

// The handler served by an in-process core with one queue open, its model
// server a function that stops in a gate.
class BriefJobsHandlerWire : public ::testing::Test {
protected:
    // The handler is null when a test has already dropped it, as the blocked call's test does, so
    // there is nothing left to shut down then.
    void TearDown() override {
        shell.reset();
        if (handler) handler->shutdown();
    }

    // Builds the handler over real files in the temporary folder, serves it, reads the hello frame
    // and opens one queue. A failed ASSERT leaves just this function, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    void build(std::chrono::milliseconds shutdownWait = Handler::shutdownWait) {
        fs::create_directories(root);
        auto files = std::make_shared<PosixCoreFileSystem>();
        const auto now = [] { return std::int64_t{1'772'370'000'000}; };
        // The last group of the ID has to be twelve digits long. Counting on from 100,000,000,000
        // keeps that length: the first ID ends in 100000000001, the second in 100000000002.
        const auto makeID = [this] { return "00000000-0000-4000-8000-" + std::to_string(100'000'000'000 + ++next); };
        auto revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, makeID);
        Handler::Parts parts;
        parts.fileSystem = files;
        parts.library = std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/home/ana", makeID);
        parts.revisions = revisions;
        parts.listModels = [held = gate](const JSValue&, const std::optional<std::string>&) {
            held->pass();
            return std::vector<std::string>{"qwen3"};
        };
        parts.work = std::make_shared<AudioWork>();
        parts.makeID = makeID;
        parts.shutdownWait = shutdownWait;
        handler = std::make_shared<Handler>(std::move(parts), notifications);
        shell = testing::CoreShell::inProcess({handler});
        ASSERT_TRUE(shell->frameText().has_value());  // hello
        const JSONValue opened = shell->call(JSONValue(1), "briefJobs.open",
                                             JSONValue::parse(R"({"root":")" + root + R"(","settingsDirectory":")" +
                                                              settings + R"(","audio":{"store":"library","root":")" +
                                                              root + R"("},"cloudProvidersEnabled":false})"));
        ASSERT_NE(opened["result"], nullptr) << CoreOutput::encode(opened);
    }
    // A call that asks the model server.
    std::string testCustomAI(int id) const {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
               R"(,"method":"briefJobs.testCustomAI","params":{"root":")" + root +
               R"(","request":{"endpoint":"http://127.0.0.1:9/v1"}}})";
    }

    // Members are initialised in the order they are written. The two paths below are taken from
    // this folder, so it has to stand before them.
    test::TempFolder folder{"brief-jobs-wire"};
    const std::string root = (folder.path() / "library").string();
    const std::string settings = (folder.path() / "settings").string();
    int next = 0;
    // Shared with the handler's model server, whose calls may outlast the test's body.
    const std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    CoreOutput notifications{-1};
    std::shared_ptr<Handler> handler;
    std::unique_ptr<testing::CoreShell> shell;
};

// A call stuck on a server that does not answer does not hold the close past
// its bound: the call still answers once it goes on, and the handler then
// goes without a call of it left running.
TEST_F(BriefJobsHandlerWire, ShutdownWaitsForABlockedCallOnlyItsBound) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(build(300ms));
    shell->send(testCustomAI(2));
    // Shutdown may start only when the call is inside the gate. Started earlier, it could find no
    // running call and end at once, and the bound of 300 ms would not be tested.
    ASSERT_TRUE(gate->awaitWaiting()) << "the call never asked the server";
    const auto end = test::endWithin(
        60s, [this] { handler->shutdown(); }, [this] { gate->release(); });
    gate->release();
    ASSERT_TRUE(test::endedAfter(end, 300ms, 30s)) << "shutdown waited for the blocked call";

    const auto frame = shell->frameText();
    ASSERT_TRUE(frame.has_value()) << "the blocked call never answered";
    const JSValue reply = JSValue::parse(*frame);
    EXPECT_EQ(reply["id"]->compact(), "2");
    ASSERT_NE(reply["result"], nullptr) << *frame;
    EXPECT_EQ(reply["result"]->compact(), R"({"models":["qwen3"]})");
    // The shell goes before the handler, the same order as in TearDown. Resetting the handler here
    // drops the test's own hold on it while the fixture's gate and folder still exist.
    shell.reset();
    handler.reset();
}

// A call past those running and those waiting for a thread is refused as
// busy, not as a failed call, and none of the calls taken is lost.
TEST_F(BriefJobsHandlerWire, ACallPastTheWaitingOnesIsRefusedAsBusy) {
    ASSERT_NO_FATAL_FAILURE(build());
    // Every held call asks the model server side by side.
    ASSERT_NO_FATAL_FAILURE(test::busyCallBurst(*shell, *gate, static_cast<int>(CallThreads::defaultMaximumRunning),
                                                [this](int id) { return testCustomAI(id); }));
}

}  // namespace
}  // namespace orvane
