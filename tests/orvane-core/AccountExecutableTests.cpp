#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "CoreJS/JSValue.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace account_executable_tests {

using testing::CoreShell;
namespace fs = std::filesystem;

std::string accountCore() { return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string(); }

const char* const kStandInOpen =
    R"({"jsonrpc":"2.0","id":1,"method":"account.open","params":{"source":"stand-in","config":{"issuer":"https://id.example.com","clientId":"orvane-desktop","scopes":["email","offline_access","profile"]}}})";

// A frame with its members in the wire value's order.
std::string accountWire(const JSValue& value) { return testing::text(JSONValue::from(value)); }

// The next frame of the account area; the UI gateway's re-emissions of its
// notifications ("ui.account.changed") are passed over.
JSValue nextAccountFrame(CoreShell& core) {
    for (;;) {
        const std::optional<std::string> text = core.frameText();
        if (!text) throw std::runtime_error("no frame");
        JSValue frame = JSValue::parse(*text);
        const JSValue* method = frame["method"];
        if (method == nullptr || method->string() == nullptr || !method->string()->starts_with("ui.")) return frame;
    }
}

TEST(AccountExecutable, AProductionCoreRefusesTheStandIn) {
    test::TempFolder profile("orvane-account-entry");
    auto core = CoreShell::process(accountCore(), {"--profile", profile.path().string(), "--identity", "production"});
    ASSERT_TRUE(core->frameText());  // hello
    core->send(kStandInOpen);
    EXPECT_EQ(nextAccountFrame(*core).compact(),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"A stand-in account needs a QA core."}})");
}

TEST(AccountExecutable, AQACoreSignsInThroughTheShellOnTheFixtureClock) {
    test::TempFolder profile("orvane-account-entry");
    test::TempFolder fixture("orvane-account-fixture");
    const auto setClock = [&](std::int64_t now) {
        std::ofstream(fixture / "account-clock.json") << "{\"nowMs\":" << now << "}";
    };
    setClock(1'000'000);
    auto core = CoreShell::process(accountCore(), {"--profile", profile.path().string(), "--identity", "development",
                                                   "--recording-fixture", fixture.path().string()});
    ASSERT_TRUE(core->frameText());
    core->send(kStandInOpen);
    EXPECT_EQ(nextAccountFrame(*core)["result"]->compact(), R"({"status":"signed-out","user":null,"error":null})");

    core->send(R"({"jsonrpc":"2.0","id":2,"method":"account.signIn","params":{}})");
    EXPECT_EQ(*nextAccountFrame(*core)["params"]->operator[]("snapshot")->operator[]("status")->string(), "signing-in");
    JSValue request = nextAccountFrame(*core);
    ASSERT_EQ(*request["method"]->string(), "account.request");
    const JSValue* params = request["params"];
    EXPECT_EQ(*(*params)["method"]->string(), "standIn");
    EXPECT_EQ(
        accountWire(*(*params)["params"]),
        accountWire(JSValue::parse(
            R"({"operation":"signIn","config":{"issuer":"https://id.example.com","clientId":"orvane-desktop","scopes":["email","offline_access","profile"]}})")));
    const std::string user = R"({"id":"user-1","name":"Ada","email":null})";
    core->send(
        R"({"jsonrpc":"2.0","id":3,"method":"account.respond","params":{"requestId":")" +
        *(*params)["requestId"]->string() + R"(","result":{"user":)" + user +
        R"(,"tokens":{"accessToken":"stand-in-access","refreshToken":"stand-in-refresh","expiresAt":90000000}}}})");
    const std::string signedIn = R"({"status":"signed-in","user":)" + user + R"(,"error":null})";
    std::vector<std::string> frames;
    for (int i = 0; i < 3; ++i) frames.push_back(accountWire(nextAccountFrame(*core)));
    std::sort(frames.begin(), frames.end());
    std::vector<std::string> expected;
    for (const std::string& frame :
         {R"({"jsonrpc":"2.0","id":2,"result":)" + signedIn + "}",
          std::string(R"({"jsonrpc":"2.0","id":3,"result":{}})"),
          R"({"jsonrpc":"2.0","method":"account.changed","params":{"snapshot":)" + signedIn + "}}"}) {
        expected.push_back(accountWire(JSValue::parse(frame)));
    }
    std::sort(expected.begin(), expected.end());
    // Replies keep their member order; notifications travel as unordered wire values.
    EXPECT_EQ(frames, expected);

    // 30 s later on the fixture clock the session is fresh; 61 s later it is verified again.
    setClock(1'030'000);
    core->send(R"({"jsonrpc":"2.0","id":4,"method":"account.revalidate","params":{}})");
    EXPECT_EQ(nextAccountFrame(*core).compact(), R"({"jsonrpc":"2.0","id":4,"result":)" + signedIn + "}");
    setClock(1'061'000);
    core->send(R"({"jsonrpc":"2.0","id":5,"method":"account.revalidate","params":{}})");
    EXPECT_EQ(*nextAccountFrame(*core)["params"]->operator[]("snapshot")->operator[]("status")->string(), "restoring");
    request = nextAccountFrame(*core);
    params = request["params"];
    EXPECT_EQ(*(*params)["params"]->operator[]("operation")->string(), "identify");
    core->send(R"({"jsonrpc":"2.0","id":6,"method":"account.respond","params":{"requestId":")" +
               *(*params)["requestId"]->string() + R"(","result":{"user":)" + user + "}}}");
    frames.clear();
    for (int i = 0; i < 3; ++i) frames.push_back(nextAccountFrame(*core).compact());
    EXPECT_NE(std::find(frames.begin(), frames.end(), R"({"jsonrpc":"2.0","id":5,"result":)" + signedIn + "}"),
              frames.end());

    // The renderer's view of the same account, read by the gateway from the
    // account handler's own answer.
    core->send(R"({"jsonrpc":"2.0","id":7,"method":"ui.account.get","params":{}})");
    EXPECT_EQ(nextAccountFrame(*core).compact(),
              R"({"jsonrpc":"2.0","id":7,"result":{"status":"signed-in","error":null,"user":)" + user + "}}");
    core->closeInput();
    EXPECT_EQ(core->wait(), 0);
}

// A renderer's account call made before any account is open asks again
// until its budget (30 s to 330 s) is spent; the end of input ends that wait
// at once with the call's own failure, so the core exits with it answered.
TEST(AccountExecutable, TheEndOfInputAnswersAnAccountCallStillWaitingForTheAccount) {
    using namespace std::chrono_literals;
    for (const char* method :
         {"ui.account.start", "ui.account.signOut", "ui.account.revalidate", "ui.account.get", "ui.account.cancel"}) {
        SCOPED_TRACE(method);
        test::TempFolder profile("orvane-account-entry");
        auto core =
            CoreShell::process(accountCore(), {"--profile", profile.path().string(), "--identity", "development"});
        ASSERT_TRUE(core->frameText());  // hello
        core->send(std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + R"(","params":{}})");
        // Long enough for several rounds of "not ready".
        std::this_thread::sleep_for(1s);
        const auto started = std::chrono::steady_clock::now();
        core->closeInput();
        std::vector<std::string> answers;
        while (const std::optional<std::string> text = core->frameText(20s)) {
            const JSValue frame = JSValue::parse(*text);
            if (frame["id"] != nullptr) answers.push_back(frame.compact());
        }
        EXPECT_EQ(
            answers,
            std::vector<std::string>{
                R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"The account action could not be completed. Try again."}})"});
        // Below the call's budget of 30 s or more: a guard against waiting it out.
        EXPECT_EQ(core->wait(20s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
    }
}

}  // namespace account_executable_tests
}  // namespace orvane
