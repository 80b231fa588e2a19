#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <future>
#include <thread>

#include "AccountClientDescription.hpp"
#include "CoreDomain/Account/AccountConfiguration.hpp"
#include "CoreDomain/Account/AccountHandler.hpp"
#include "CorePlatform/Account/PosixLoopbackHTTP.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Http/CurlHTTPTransport.hpp"
#include "CorePlatform/Secrets/ProfileStorageKey.hpp"
#include "support/BoundedWaits.hpp"
#include "support/CapturedLog.hpp"
#include "support/CoreShell.hpp"
#include "support/OidcTestProvider.hpp"
#include "support/TempFiles.hpp"
#include "support/TestBrowser.hpp"

namespace orvane {
namespace account_handler_tests {

using namespace std::chrono_literals;
using test::OidcTestProvider;
using testing::CoreShell;

const std::vector<std::string> kMethods = {"account.open",       "account.get",     "account.signIn", "account.cancel",
                                           "account.revalidate", "account.signOut", "account.respond"};

// Stands in the server's table for the handler, which needs the shell's
// output and so is made after the shell.
class LateAccountHandler final : public CoreDomainHandler {
public:
    void attach(std::shared_ptr<AccountHandler> target) {
        std::lock_guard guard(lock_);
        target_ = std::move(target);
        table_ = target_->methods();
    }
    std::string domain() const override { return "account"; }
    std::vector<CoreMethod> methods() override {
        std::vector<CoreMethod> forwarded;
        for (std::size_t index = 0; index < kMethods.size(); ++index) {
            forwarded.push_back(
                CoreMethod::ordered(kMethods[index], [this, index](JSValue params, std::shared_ptr<CoreReply> reply) {
                    std::get<CoreMethod::Ordered>(table(index).body).call(std::move(params), std::move(reply));
                }));
        }
        return forwarded;
    }
    void shutdown() override {
        std::shared_ptr<AccountHandler> target;
        {
            std::lock_guard guard(lock_);
            target = target_;
        }
        if (target) target->shutdown();
    }

private:
    CoreMethod table(std::size_t index) {
        std::lock_guard guard(lock_);
        return table_.at(index);
    }
    std::mutex lock_;
    std::shared_ptr<AccountHandler> target_;
    std::vector<CoreMethod> table_;
};

std::string developmentHost() { return "orvane-test" + std::string(AccountConfiguration::developmentHostSuffix()); }

class AccountHandlerTest : public ::testing::Test {
protected:
    AccountHandlerTest()
        : provider(OidcTestProvider::Options{folder.path(), true, {developmentHost()}, "orvane-desktop"}),
          browser(provider.certificateFile()) {
        // The provider answers as the development host.
        const std::string host = "https://" + developmentHost();
        for (const auto& [key, path] :
             std::vector<std::pair<std::string, std::string>>{{"issuer", ""},
                                                              {"authorization_endpoint", "/authorize"},
                                                              {"token_endpoint", "/token"},
                                                              {"userinfo_endpoint", "/userinfo"},
                                                              {"revocation_endpoint", "/revoke"}}) {
            provider.setDiscovery(key, JSValue(host + path));
        }
        std::filesystem::create_directories(folder / "profile");
        std::filesystem::create_directories(workspace() / "apps/desktop/.dev/auth-proof");
        std::ofstream(workspace() / std::string(AccountConfiguration::developmentFile))
            << test::accountClientDescription("development", host, "orvane-desktop").compact();
    }
    ~AccountHandlerTest() override {
        if (shell) {
            shell->closeInput();
            shell->wait();
        }
        for (auto& browsing : browsers) EXPECT_TRUE(testing::readyWithin(browsing, "a browser's run to end"));
    }

    void start(bool development, bool standIns) {
        auto late = std::make_shared<LateAccountHandler>();
        shell = CoreShell::inProcess({late});
        auto files = std::make_shared<PosixCoreFileSystem>();
        AccountEnvironment environment{
            (folder / "profile").string(),
            files,
            std::make_shared<CurlHTTPTransport>(CurlHTTPTransport::TestOptions{
                provider.certificateFile().string(),
                {developmentHost() + ":443:127.0.0.1:" + std::to_string(provider.port())}}),
            std::make_shared<PosixLoopbackHTTP>(PosixLoopbackHTTP::accountDefault()),
            development,
            standIns,
            CoreSealer(std::make_shared<ProfileStorageKey>((folder / "profile/secrets").string(), files)),
            [] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                    .count();
            },
        };
        handler = std::make_shared<AccountHandler>(std::move(environment), *shell->output(), 240.0,
                                                   [this] { return "req-" + std::to_string(++ids); });
        late->attach(handler);
        ASSERT_TRUE(shell->frameText()) << "no hello notification";
    }
    std::filesystem::path workspace() const { return folder / "workspace"; }

    // Sends a call; returns every frame up to and including its reply.
    std::vector<JSValue> call(const std::string& method, const std::string& params) {
        const int id = ++callId;
        shell->request(JSONValue(id), method, JSONValue::parse(params));
        return until(id);
    }
    std::vector<JSValue> until(int id) { return untilAll({id}); }
    // Frames until every one of these calls has its reply.
    std::vector<JSValue> untilAll(std::set<int> ids) {
        std::vector<JSValue> frames;
        while (!ids.empty()) {
            const std::optional<std::string> text = shell->frameText();
            if (!text) {
                ADD_FAILURE() << "no reply to " << *ids.begin();
                return frames;
            }
            frames.push_back(JSValue::parse(*text));
            const JSValue* got = frames.back()["id"];
            if (got != nullptr && got->number()) ids.erase(static_cast<int>(*got->number()));
        }
        return frames;
    }
    // Notifications travel as wire values, whose members are not ordered.
    static std::string changesOf(const std::vector<JSValue>& frames) {
        std::string text;
        for (const JSValue& frame : frames) {
            if (frame["method"] != nullptr) text += testing::text(JSONValue::from(*frame["params"])) + "\n";
        }
        return text;
    }
    static std::string wire(const std::string& json) { return testing::text(JSONValue::parse(json)) + "\n"; }
    // The reply's result or error, compact.
    static std::string outcome(const std::vector<JSValue>& frames) {
        const JSValue& reply = frames.back();
        if (const JSValue* result = reply["result"]) return result->compact();
        return reply["error"] != nullptr ? reply["error"]->compact() : reply.compact();
    }
    std::string answer(const std::string& method, const std::string& params) { return outcome(call(method, params)); }
    JSValue nextFrame() {
        const std::optional<std::string> text = shell->frameText();
        if (!text) throw std::runtime_error("no frame");
        return JSValue::parse(*text);
    }
    // Plays the browser on a thread of its own; the provider answers the
    // development host's URL on its own port.
    void browse(const std::string& url) {
        const std::string host = "https://" + developmentHost();
        std::string local = url;
        local.replace(0, host.size(), provider.issuer());
        browsers.push_back(testing::aside([this, local] { return browser.open(local); }));
    }

    test::TempFolder folder{"orvane-account-handler"};
    OidcTestProvider provider;
    test::TestBrowser browser;
    std::unique_ptr<CoreShell> shell;
    std::shared_ptr<AccountHandler> handler;
    std::atomic<int> ids{0};
    int callId = 0;
    std::vector<testing::Aside<test::TestBrowser::Page>> browsers;
};

const std::string kUnavailable = R"({"status":"unavailable","user":null,"error":null})";

TEST_F(AccountHandlerTest, ParamsSourcesAndReadiness) {
    start(false, false);
    const std::string invalid = R"({"code":-32602,"message":"Invalid params."})";
    const std::string notReady = R"({"code":-32000,"message":"The account is not ready. Try again."})";
    EXPECT_EQ(answer("account.get", R"({"x":1})"), invalid);
    EXPECT_EQ(answer("account.get", "[]"), invalid);
    for (const std::string method :
         {"account.get", "account.signIn", "account.cancel", "account.revalidate", "account.signOut"}) {
        EXPECT_EQ(answer(method, "{}"), notReady) << method;
    }
    EXPECT_EQ(answer("account.open", R"({"source":"elsewhere"})"), invalid);
    EXPECT_EQ(answer("account.open", R"({"source":"none","x":1})"), invalid);
    EXPECT_EQ(answer("account.respond", R"({"result":1})"), invalid);
    EXPECT_EQ(answer("account.respond", R"({"requestId":"nobody","result":1})"), "{}");

    EXPECT_EQ(answer("account.open", R"({"source":"none"})"), kUnavailable);
    EXPECT_EQ(answer("account.open", R"({"source":"production"})"), kUnavailable);
    EXPECT_EQ(answer("account.open", R"({"source":"development","workspace":"/tmp"})"),
              R"({"code":-32602,"message":"A development account needs a development core."})");
    EXPECT_EQ(
        answer("account.open",
               R"({"source":"stand-in","config":{"issuer":"https://id.example.com","clientId":"c","scopes":[]}})"),
        R"({"code":-32602,"message":"A stand-in account needs a QA core."})");
    // The service of the last successful open still answers.
    EXPECT_EQ(answer("account.get", "{}"), kUnavailable);
    EXPECT_EQ(answer("account.signIn", "{}"), kUnavailable);
}

TEST_F(AccountHandlerTest, DevelopmentAndStandInSourcesInTheirCores) {
    start(true, true);
    EXPECT_EQ(answer("account.open", R"({"source":"development","workspace":")" + (folder / "empty").string() + "\"}"),
              kUnavailable);
    EXPECT_EQ(
        answer(
            "account.open",
            R"({"source":"stand-in","config":{"issuer":"http://id.example.com","clientId":"orvane-desktop","scopes":["email","offline_access","profile"]}})"),
        R"({"status":"unavailable","user":null,"error":"configuration-unavailable"})");
    EXPECT_EQ(
        answer(
            "account.open",
            R"({"source":"stand-in","config":{"issuer":"https://id.example.com","clientId":"orvane-desktop","scopes":["email","offline_access","profile"]}})"),
        R"({"status":"signed-out","user":null,"error":null})");

    // A stand-in sign-in goes to the shell; shutdown gives the pending request up.
    const int signIn = ++callId;
    shell->request(JSONValue(signIn), "account.signIn", JSONValue::parse("{}"));
    EXPECT_EQ(changesOf({nextFrame()}), wire(R"({"snapshot":{"status":"signing-in","user":null,"error":null}})"));
    const JSValue request = nextFrame();
    EXPECT_EQ(
        changesOf({request}),
        wire(
            R"({"requestId":"req-1","method":"standIn","params":{"operation":"signIn","config":{"issuer":"https://id.example.com","clientId":"orvane-desktop","scopes":["email","offline_access","profile"]}}})"));
    shell->closeInput();
    EXPECT_EQ(shell->wait(), 0);
    bool cancelled = false;
    bool replied = false;
    while (const std::optional<std::string> text = shell->frameText(2000ms)) {
        const JSValue frame = JSValue::parse(*text);
        if (frame["method"] != nullptr && *frame["method"]->string() == "account.requestCancelled") {
            EXPECT_EQ(frame["params"]->compact(), R"({"requestId":"req-1"})");
            cancelled = true;
        }
        if (frame["id"] != nullptr && frame["id"]->number() == std::optional<double>(signIn)) replied = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(replied);
}

// The answer only says "configuration-unavailable"; one log line says which
// member broke which rule, and none of the configuration's values.
TEST_F(AccountHandlerTest, AStandInConfigurationTheCoreDoesNotTakeIsLoggedWithItsMemberAndWhy) {
    start(false, true);
    const std::string scopes = R"(["email","offline_access","profile"])";
    struct Case {
        std::string issuer;
        std::string clientId;
        std::string scopes;
        std::string member;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"http://secret.example.com", "orvane-desktop", scopes, "issuer", "not https"},
        {"https://ann:secret@id.example.com", "orvane-desktop", scopes, "issuer", "holds a user name or password"},
        {"https://id.example.com/secret", "orvane-desktop", scopes, "issuer",
         "not an origin alone: lower case, without a default port, a path (not even \"/\"), a query or a fragment"},
        {"https://id.example.com", "secret client", scopes, "clientId",
         "not 1 to 512 printable ASCII characters without spaces"},
        {"https://id.example.com", "orvane-desktop", R"(["email","offline_access","profile","secret"])", "scopes",
         "holds a scope other than email, profile and offline_access"},
        {"https://id.example.com", "orvane-desktop", R"(["email","profile"])", "scopes",
         "lacks one of email, profile and offline_access"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member + ": " + c.reason);
        testing::CapturedLog log;
        EXPECT_EQ(answer("account.open", R"({"source":"stand-in","config":{"issuer":")" + c.issuer +
                                             R"(","clientId":")" + c.clientId + R"(","scopes":)" + c.scopes + "}}"),
                  R"({"status":"unavailable","user":null,"error":"configuration-unavailable"})");
        const std::vector<JSONValue::Object> lines = log.events("account_configuration_refused");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(testing::CapturedLog::text(lines[0], "level"), "warning");
        EXPECT_EQ(testing::CapturedLog::text(lines[0], "member"), c.member);
        EXPECT_EQ(testing::CapturedLog::text(lines[0], "reason"), c.reason);
        for (const std::string& line : log.lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    }
    testing::CapturedLog log;
    EXPECT_EQ(answer("account.open", R"({"source":"stand-in","config":{"issuer":"https://id.example.com",)"
                                     R"("clientId":"orvane-desktop","scopes":)" +
                                         scopes + "}}"),
              R"({"status":"signed-out","user":null,"error":null})");
    EXPECT_TRUE(log.events("account_configuration_refused").empty());
}

TEST_F(AccountHandlerTest, ADevelopmentSignInEndToEnd) {
    start(true, false);
    // The authorization answer names the development host as its issuer.
    provider.setOverride("/authorize", [this](const auto&, OidcTestProvider::Response& response) {
        for (auto& [name, value] : response.headers) {
            if (name != "Location") continue;
            const std::string local = "iss=https%3A%2F%2F127.0.0.1%3A" + std::to_string(provider.port());
            const std::size_t at = value.find(local);
            if (at != std::string::npos) value.replace(at, local.size(), "iss=https%3A%2F%2F" + developmentHost());
        }
    });
    const std::string open = R"({"source":"development","workspace":")" + workspace().string() + "\"}";
    EXPECT_EQ(answer("account.open", open), R"({"status":"signed-out","user":null,"error":null})");

    const int signIn = ++callId;
    shell->request(JSONValue(signIn), "account.signIn", JSONValue::parse("{}"));
    EXPECT_EQ(changesOf({nextFrame()}), wire(R"({"snapshot":{"status":"signing-in","user":null,"error":null}})"));
    JSValue request = nextFrame();
    ASSERT_EQ(*request["method"]->string(), "account.request");
    EXPECT_EQ(*request["params"]->operator[]("method")->string(), "open");
    const std::string url = *request["params"]->operator[]("params")->operator[]("url")->string();
    const std::string requestId = *request["params"]->operator[]("requestId")->string();
    browse(url);
    // The shell answers its "open" request; unknown ids and repeats change nothing.
    std::vector<JSValue> frames = call("account.respond", R"({"requestId":")" + requestId + R"(","result":true})");
    EXPECT_EQ(outcome(frames), "{}");
    std::vector<JSValue> rest = call("account.respond", R"({"requestId":")" + requestId + R"(","error":"late"})");
    EXPECT_EQ(outcome(rest), "{}");
    frames.insert(frames.end(), rest.begin(), rest.end());
    rest = until(signIn);
    frames.insert(frames.end(), rest.begin(), rest.end());
    const std::string signedIn =
        R"({"status":"signed-in","user":{"id":"user-1","name":"Ada Lovelace","email":"ada@example.com"},"error":null})";
    EXPECT_EQ(changesOf(frames), wire(R"({"snapshot":)" + signedIn + "}"));
    EXPECT_EQ(outcome(frames), signedIn);
    // `frames` ends with the reply, so the change above was written before it.
    EXPECT_TRUE(std::filesystem::exists(folder / "profile/account/account-session.json"));

    // A second open restores and publishes before its reply.
    const std::string restoring =
        R"({"status":"restoring","user":{"id":"user-1","name":"Ada Lovelace","email":"ada@example.com"},"error":null})";
    frames = call("account.open", open);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(changesOf(frames), wire(R"({"snapshot":)" + restoring + "}"));
    EXPECT_EQ(outcome(frames), restoring);

    // Opening again while a sign-in waits for the browser: the waiting call
    // still answers and the first service publishes nothing more.
    const int waiting = ++callId;
    shell->request(JSONValue(waiting), "account.signIn", JSONValue::parse("{}"));
    EXPECT_EQ(*nextFrame()["params"]->operator[]("snapshot")->operator[]("status")->string(), "signing-in");
    request = nextFrame();
    ASSERT_EQ(*request["params"]->operator[]("method")->string(), "open");
    const int reopen = ++callId;
    shell->request(JSONValue(reopen), "account.open", JSONValue::parse(open));
    frames = untilAll({reopen, waiting});
    EXPECT_EQ(changesOf(frames), wire(R"({"snapshot":)" + restoring + "}"));

    // No secret of the exchange reached the log.
    std::vector<std::string> secrets;
    const std::size_t stateAt = url.find("state=");
    ASSERT_NE(stateAt, std::string::npos);
    secrets.push_back(url.substr(stateAt + 6, url.find('&', stateAt) - stateAt - 6));
    for (const OidcTestProvider::Request& seen : provider.requests()) {
        for (const char* field : {"code", "code_verifier", "refresh_token"}) {
            if (const auto value = seen.field(field); value && seen.path == "/token") secrets.push_back(*value);
        }
        if (const auto bearer = seen.header("authorization"); bearer && bearer->starts_with("Bearer ")) {
            secrets.push_back(bearer->substr(7));
        }
    }
    ASSERT_GE(secrets.size(), 4u);
    shell->closeInput();
    shell->wait();
    std::string logText;
    while (const std::optional<JSONValue> line = shell->logLine(100ms)) (void)line;
    for (const JSONValue& line : shell->logs()) logText += testing::text(line) + "\n";
    for (const std::string& secret : secrets) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(logText.find(secret), std::string::npos) << "a secret reached the log";
    }
    shell.reset();
}

}  // namespace account_handler_tests
}  // namespace orvane
