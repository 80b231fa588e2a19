/*
 * Plays scripted JSON messages into CodexSignInProbe and checks what it sends, which stage it
 * reaches and which code it stops with. A signed-out run passes the preflight answers, then the
 * login answer under id 100, the completion notice, and a second account read under id 101. Wire
 * keeps the probe's outgoing messages, and feed gives back an empty string when the messages are
 * accepted or the code of the refusal. The probe has to be started before it is fed, which the
 * SignIn helper does in its constructor. The URL filter and the stage names are tested on their
 * own, without a run.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Generation/CodexSignInProbe.hpp"
#include "CodexProbeFixtures.hpp"

namespace orvane {
namespace {

using namespace codexprobetest;
using Stage = CodexSignInProbe::Stage;

// Without a url argument the answer carries the accepted address on the sign-in host.
std::string loginResult(const std::string& loginId = "login_1", const std::string& url = "") {
    const std::string shown =
        url.empty() ? "https://" + CodexSignInProbe::signInHost() + "/oauth/authorize?state=s" : url;
    // The URL goes through JSValue so that quotes and backslashes are escaped. The login id is
    // pasted in as it stands, so a caller must pass one that needs no escaping.
    return R"({"type":"chatgpt","loginId":")" + loginId + R"(","authUrl":)" + JSValue(shown).compact() + "}";
}

// The rest argument is raw JSON members placed after a comma, so it must hold at least one member
// or the message no longer parses.
std::string completion(const std::string& loginId = "login_1",
                       const std::string& rest = R"("success":true,"error":null)") {
    return R"({"method":"account/login/completed","params":{"loginId":")" + loginId + R"(",)" + rest + "}}";
}

// A signed-out preflight: handshake, configuration, skills and account.
std::vector<std::string> signedOutPreflight() {
    // The ids are those the probe gives its own requests, so the jump from 3 to 6 is deliberate: a
    // signed-out run never uses 4 and 5.
    return {answer(1, "{}"), answer(2, "{}"), answer(3, lockedConfig()), answer(6, skillsResult()),
            answer(7, signedOut)};
}

// Member order matters here: the probe is built from wire and its lambda reads urls and throwing,
// so all three are declared before it. The lambda holds this, so a SignIn must stay where it was
// built and not be copied or moved.
struct SignIn {
    Wire wire;
    std::vector<std::string> urls;
    bool throwing = false;
    CodexSignInProbe probe{wire.write(), cwd, CodexInventory{}, CodexSessionProbe::AuthExpectation::chatgptOrSignedOut,
                           [this](const std::string& url) {
                               // The flag is read when the URL arrives, so a test can set it after
                               // the constructor has already started the probe.
                               if (throwing) throw std::runtime_error("no browser");
                               urls.push_back(url);
                           }};
    SignIn() { probe.start(); }
};

TEST(CodexSignInProbe, SignedOutProfileSignsIn) {
    SignIn run;
    std::vector<std::string> messages = signedOutPreflight();
    messages.push_back(answer(100, loginResult()));
    EXPECT_EQ(feed(run.probe, messages), "");
    EXPECT_EQ(run.probe.stage(), Stage::loginCompletion);
    ASSERT_EQ(run.urls.size(), 1U);
    EXPECT_EQ(run.urls[0], "https://" + CodexSignInProbe::signInHost() + "/oauth/authorize?state=s");
    // The account/updated notice changes nothing. The completion makes the probe ask for the
    // account again, and the answer under id 101 finishes the run.
    EXPECT_EQ(feed(run.probe, {R"({"method":"account/updated","params":{}})", completion(), answer(101, signedIn)}),
              "");
    EXPECT_TRUE(run.probe.complete());
    EXPECT_EQ(run.wire.methods(),
              (std::vector<std::string>{"initialize", "initialized", "configRequirements/read", "config/read",
                                        "skills/list", "account/read", "account/login/start", "account/read"}));
    // Six messages belong to the preflight, so index 6 is the login request and index 7 the
    // account check after it.
    EXPECT_EQ(run.wire.sent[6].compact(), R"({"id":100,"method":"account/login/start","params":{"type":"chatgpt"}})");
    EXPECT_EQ(run.wire.sent[7].compact(), R"({"id":101,"method":"account/read","params":{"refreshToken":false}})");
    // The probe's own list leaves out the preflight messages, while the wire shows all eight.
    EXPECT_EQ(run.probe.sentMethods(), (std::vector<std::string>{"account/login/start", "account/read"}));
}

// With an account already signed in, the preflight goes on to the model list and a thread start.
// The login request must come after both, which the last three methods show.
TEST(CodexSignInProbe, SignedInProfileStillChecksTheThreadFirst) {
    SignIn run;
    EXPECT_EQ(feed(run.probe, sessionAnswers()), "");
    const auto methods = run.wire.methods();
    EXPECT_EQ(std::vector<std::string>(methods.end() - 3, methods.end()),
              (std::vector<std::string>{"model/list", "thread/start", "account/login/start"}));
}

// The messages of a row arrive after a signed-out preflight, when the probe is waiting for the
// answer to id 100. An empty code means that the probe takes them all.
TEST(CodexSignInProbe, Messages) {
    struct Row {
        std::string name;
        std::vector<std::string> messages;
        std::string code;
    };
    const std::vector<Row> rows{
        {"completion before the login answer", {completion()}, "unexpected-login-completion"},
        {"completion for another login",
         {answer(100, loginResult()), completion("login_2")},
         "login-completion-id-mismatch"},
        {"success with an error text",
         {answer(100, loginResult()), completion("login_1", R"("success":true,"error":"denied")")},
         "login-not-successful"},
        {"no success",
         {answer(100, loginResult()), completion("login_1", R"("success":false)")},
         "login-not-successful"},
        {"success, error null", {answer(100, loginResult()), completion()}, ""},
        {"account/updated ignored", {R"({"method":"account/updated","params":{}})", answer(100, loginResult())}, ""},
        {"other account notice",
         {R"({"method":"account/rateLimits/updated","params":{}})"},
         "unexpected-account-activity"},
        {"settings update ignored", {R"({"method":"thread/settings/updated","params":{}})"}, ""},
        {"turn/started through the preflight",
         {R"({"method":"turn/started","params":{}})"},
         "invalid-sign-in-response"},
        {"login id with a dot", {answer(100, loginResult("login.1"))}, "unsupported-login-response"},
        {"api key login",
         {answer(100, R"({"type":"apiKey","loginId":"l1","authUrl":"x"})")},
         "unsupported-login-response"},
        {"refused URL",
         {answer(100, loginResult("login_1", "http://" + CodexSignInProbe::signInHost() + "/oauth/authorize"))},
         "unsupported-authorization-url"},
        {"error answer", {R"({"id":100,"error":{"code":-1}})"}, "sign-in-rpc-rejected"},
        {"another id", {answer(101, signedIn)}, "unexpected-sign-in-response"},
        {"server request",
         {R"({"id":5,"method":"account/chatgptAuthTokens/refresh","params":{}})"},
         "server-request-refused"},
        {"not ChatGPT afterwards",
         {answer(100, loginResult()), completion(),
          answer(101, R"({"account":{"type":"apiKey"},"requiresOpenaiAuth":true})")},
         "chatgpt-auth-not-verified"},
    };
    for (const Row& row : rows) {
        // A refusal ends a probe for good, so a row can't reuse the one before it.
        SignIn run;
        ASSERT_EQ(feed(run.probe, signedOutPreflight()), "");
        EXPECT_EQ(feed(run.probe, row.messages), row.code) << row.name;
        if (!row.code.empty()) {
            EXPECT_EQ(run.probe.failureCode(), row.code) << row.name;
        }
    }
    // A preflight refusal.
    SignIn refused;
    // The id is the string "1" where the request used the number 1. The sign-in probe reports its
    // own general code, and the exact reason stays readable on the preflight.
    EXPECT_EQ(feed(refused.probe, {R"({"id":"1","result":{}})"}), "preflight-rejected");
    EXPECT_EQ(refused.probe.preflight().failureCode(), "unexpected-response");
    // Even the right answer no longer helps once the preflight has been refused.
    EXPECT_EQ(feed(refused.probe, {answer(1, "{}")}), "preflight-rejected");
}

TEST(CodexSignInProbe, UrlHandlerThatThrows) {
    SignIn run;
    run.throwing = true;
    std::vector<std::string> messages = signedOutPreflight();
    messages.push_back(answer(100, loginResult()));
    EXPECT_EQ(feed(run.probe, messages), "authorization-url-handler-failed");
    // A handler that throws leaves the stage at loginCompletion with the run unfinished, so the
    // stage alone doesn't tell a failed probe from a waiting one.
    EXPECT_EQ(run.probe.stage(), Stage::loginCompletion);
    EXPECT_FALSE(run.probe.complete());
}

TEST(CodexSignInProbe, AuthorizationUrls) {
    const std::string signIn = CodexSignInProbe::signInHost();
    const std::string web = CodexSignInProbe::webHost();
    std::string upper = signIn;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Longer than both cuts below, which take exactly 16,384 and 16,385 characters to test the two
    // sides of the length limit.
    const std::string longQuery = "https://" + web + "/?q=" + std::string(16'384, 'a');
    struct Row {
        std::string url;
        bool accepted;
    };
    // The sign-in host is held to the path /oauth/authorize, while the web host may have any path
    // or none. The host may be in capitals but the scheme may not, and a port, user name,
    // fragment, space or backslash is refused.
    const std::vector<Row> rows{
        {"https://" + signIn + "/oauth/authorize?client_id=a&state=b", true},
        {"https://" + signIn + "/oauth/authorize", true},
        {"https://" + signIn + "/oauth/other?x=1", false},
        {"https://" + signIn, false},
        {"https://" + signIn + "?x=1", false},
        {"https://" + web + "/any/path?x=1", true},
        {"https://" + web, true},
        {"http://" + signIn + "/oauth/authorize", false},
        {"https://" + signIn + ":443/oauth/authorize", false},
        {"https://user@" + signIn + "/oauth/authorize", false},
        {"https://" + signIn + "/oauth/authorize#x", false},
        {"https://" + signIn + "/oauth/authorize?a b", false},
        {"https://" + signIn + "/oauth\\authorize", false},
        {"https://" + upper + "/oauth/authorize?x=1", true},
        {"HTTPS://" + signIn + "/oauth/authorize", false},
        {"https://other.test/oauth/authorize", false},
        {longQuery.substr(0, 16'384), true},
        {longQuery.substr(0, 16'385), false},
    };
    for (const Row& row : rows) {
        const JSValue value(row.url);
        const auto url = CodexSignInProbe::authorizationUrl(&value);
        EXPECT_EQ(url.has_value(), row.accepted) << row.url.substr(0, 80);
        if (url) {
            // An accepted URL comes back unchanged, so the host in capitals is not lowered.
            EXPECT_EQ(*url, row.url);
        }
    }
    const JSValue number(1);
    EXPECT_FALSE(CodexSignInProbe::authorizationUrl(&number));
    EXPECT_FALSE(CodexSignInProbe::authorizationUrl(nullptr));
}

TEST(CodexSignInProbe, StagesAndStarts) {
    for (const auto& [stage, raw] :
         std::vector<std::pair<Stage, std::string>>{{Stage::preflight, "preflight"},
                                                    {Stage::loginResponse, "login-response"},
                                                    {Stage::loginCompletion, "login-completion"},
                                                    {Stage::accountVerification, "account-verification"},
                                                    {Stage::complete, "complete"}}) {
        // Both directions are checked, so a renamed stage has to change in rawValue and in stage
        // alike.
        EXPECT_EQ(CodexSignInProbe::rawValue(stage), raw);
        EXPECT_EQ(CodexSignInProbe::stage(raw), stage);
    }
    Wire wire;
    CodexSignInProbe probe(wire.write(), cwd, CodexInventory{}, CodexSessionProbe::AuthExpectation::chatgptOrSignedOut,
                           [](const std::string&) {});
    // A message before start is itself a failure, and it sticks: the later start throws the same
    // code instead of beginning a run.
    EXPECT_EQ(feed(probe, {answer(1, "{}")}), "inactive-sign-in-probe");
    try {
        probe.start();
        ADD_FAILURE() << "started after a failure";
    } catch (const CodexProtocolStop& stop) {
        EXPECT_EQ(stop.code(), "inactive-sign-in-probe");
    }
}

}  // namespace
}  // namespace orvane
