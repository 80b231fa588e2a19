/*
 * Runs AccountOAuth over real HTTPS against a local OIDC provider, with a test browser that
 * follows the redirect to the loopback listener. The fixture wires provider, transport, client and
 * browser together; a test then changes one answer of the provider through an override and checks
 * the user, the tokens or the error that comes out. The clock for expiry times is fixed, so those
 * can be compared exactly. Because the function that opens the browser may still be running when a
 * sign-in returns, its state is shared by pointer and the fixture waits for it at the end. The
 * last tests call the static helpers directly, without a provider.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "CoreDomain/Account/AccountOAuth.hpp"
#include "CorePlatform/Account/PosixLoopbackHTTP.hpp"
#include "CorePlatform/Http/CurlHTTPTransport.hpp"
#include "support/BoundedWaits.hpp"
#include "support/ManualClock.hpp"
#include "support/CapturedLog.hpp"
#include "support/Gate.hpp"
#include "support/OidcTestProvider.hpp"
#include "support/RawTCPClient.hpp"
#include "support/TempFiles.hpp"
#include "support/TestBrowser.hpp"

namespace orvane {
namespace {

using test::OidcTestProvider;
using namespace std::chrono_literals;

// The fixed present, in milliseconds. It is not a whole second, so an expiry that went through
// whole seconds would lose the 123 and fail the comparisons.
constexpr std::int64_t kNow = 1'700'000'000'123;

// Returns the error the body ended with. When nothing is thrown the test is already marked as
// failed, so the value returned then cannot make a check for cancelled pass unnoticed. Exceptions
// of other types are not caught here.
AccountOAuthError::Value oauthFailureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const AccountOAuthError& error) {
        return error.value;
    }
    ADD_FAILURE() << "no failure";
    return AccountOAuthError::cancelled;
}

// The provider's standard JSON answer with one member changed.
OidcTestProvider::Override withMember(const std::string& key, std::optional<JSValue> value) {
    // Key and value are captured by copy, because the override runs later, when the provider
    // answers. It parses the standard body and so fits only paths that answer with a JSON object.
    // A value of nullopt removes the member.
    return [key, value](const auto&, OidcTestProvider::Response& response) {
        JSValue body = JSValue::parse(response.body);
        body.object()->set(key, value);
        response.body = body.compact();
    };
}

// Releases everything a test left blocked when it ends.
using test::Gate;

// The user's browser and what it saw. Shared with the threads that open it,
// which may outlive the test.
struct Browsing {
    // The lock guards the members below it, but not the browser, which is used without it. The
    // counter browsing goes up when an open starts and browsed when it has its page, so equal
    // counts mean that no page is still being read.
    explicit Browsing(const std::filesystem::path& certificate) : browser(certificate) {}
    test::TestBrowser browser;
    std::mutex lock;
    std::string lastURL;
    test::TestBrowser::Page page;
    int browsing = 0;
    int browsed = 0;
    std::condition_variable changed;
};

class AccountOAuthTest : public ::testing::Test {
protected:
    // The members are built in the order they are declared, and each step needs an earlier one:
    // the provider writes to the folder, the transport takes the provider's certificate file, the
    // client takes the transport, and the config takes the issuer address. Moving a declaration
    // below would hand an unbuilt object to the next one. The last number given to the client is
    // the sign-in's timeout in seconds.
    AccountOAuthTest()
        : provider(OidcTestProvider::Options{folder.path(), true, {}, "orvane-desktop"}),
          transport(std::make_shared<CurlHTTPTransport>(
              CurlHTTPTransport::TestOptions{provider.certificateFile().string(), {}})),
          oauth(
              transport, std::make_shared<PosixLoopbackHTTP>(PosixLoopbackHTTP::accountDefault()), [] { return kNow; },
              15, 30),
          browsing(std::make_shared<Browsing>(provider.certificateFile())),
          config{provider.issuer(), "orvane-desktop", {"email", "offline_access", "profile"}} {}
    // The gate is released first, so that opens blocked in it can go on. The wait then lets
    // counted opens finish while the provider still exists, since members are destroyed only after
    // this body. It stops after 10 s, so a stuck browser cannot hang the run.
    ~AccountOAuthTest() override {
        gate->release();
        // A browser may still be reading its page when a sign-in returns.
        std::unique_lock guard(browsing->lock);
        browsing->changed.wait_for(guard, 10s, [&] { return browsing->browsed >= browsing->browsing; });
    }

    // Makes the open function for a sign-in. It captures the shared state and not the fixture,
    // because its thread may run on after the fixture is gone.
    AccountOAuthTransport::Open browse() {
        return [state = browsing](const std::string& url) {
            {
                std::lock_guard guard(state->lock);
                state->lastURL = url;
                ++state->browsing;
            }
            // Loaded without the lock: the load takes as long as the redirects do, and openedURL()
            // and pageOf() need the lock meanwhile.
            const test::TestBrowser::Page got = state->browser.open(url);
            std::lock_guard guard(state->lock);
            // Page and counter change under one lock, so whoever sees the new count also sees its
            // page.
            state->page = got;
            ++state->browsed;
            state->changed.notify_all();
        };
    }
    // The page the browser got in its n-th sign-in; the sign-in may return first.
    test::TestBrowser::Page pageOf(int n) {
        // n says only how many pages to wait for; the page returned is the latest one. After 10 s
        // it returns whatever is there, and the caller's check fails on that.
        std::unique_lock guard(browsing->lock);
        browsing->changed.wait_for(guard, 10s, [&] { return browsing->browsed >= n; });
        return browsing->page;
    }
    std::string openedURL() {
        std::lock_guard guard(browsing->lock);
        return browsing->lastURL;
    }
    // Gets a token pair straight from the provider, so tests of identify, refresh and revoke need
    // no browser. A refresh uses up its refresh token, so tests that refresh repeatedly call this
    // for each round.
    AccountTokens minted() {
        const auto [access, refresh] = provider.mintTokens();
        return AccountTokens{access, refresh, kNow + 1000};
    }
    std::size_t count(const std::string& path) const { return provider.requestCount(path); }

    test::TempFolder folder{"orvane-oauth"};
    OidcTestProvider provider;
    std::shared_ptr<CurlHTTPTransport> transport;
    AccountOAuth oauth;
    std::shared_ptr<Browsing> browsing;
    AccountConfig config;
    AccountCancellation token;
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
};

TEST_F(AccountOAuthTest, ASignInRunsThePKCECodeFlowEndToEnd) {
    std::optional<AccountAuthorization> result;
    std::vector<std::string> logLines;
    {
        // The inner block ends the capture before the checks, so only lines logged during the
        // sign-in are searched for secrets.
        testing::CapturedLog log;
        result = oauth.signIn(config, browse(), token);
        logLines = log.lines();
    }
    EXPECT_EQ(pageOf(1).status, 200);
    EXPECT_EQ(pageOf(1).body, "Sign-in received. You can close this tab and return to Orvane.");
    EXPECT_EQ(result->user, (AccountUser{"user-1", "Ada Lovelace", "ada@example.com"}));
    EXPECT_EQ(result->tokens.expiresAt, kNow + 3'600'000);
    ASSERT_TRUE(result->tokens.refreshToken);
    EXPECT_EQ(provider.pkceVerified(), 1);

    // The exact list also rules out extra traffic, such as a second discovery or a repeated token
    // request. Its order gives the indexes used below: 0 discovery, 1 authorize, 2 token, 3
    // userinfo.
    const auto requests = provider.requests();
    std::vector<std::string> paths;
    for (const auto& request : requests) paths.push_back(request.path);
    EXPECT_EQ(paths,
              (std::vector<std::string>{"/.well-known/openid-configuration", "/authorize", "/token", "/userinfo"}));
    EXPECT_EQ(requests[0].header("accept"), "application/json");

    const auto& authorize = requests[1];
    // The raw query is compared, not its decoded fields, because order and encoding are part of
    // the check: the colon and slashes of the redirect address are escaped, and the spaces between
    // scopes become plus signs.
    const std::string query = authorize.target.substr(authorize.target.find('?') + 1);
    EXPECT_TRUE(query.starts_with("client_id=orvane-desktop&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A"))
        << query;
    EXPECT_NE(query.find("&scope=email+offline_access+profile&state="), std::string::npos);
    EXPECT_TRUE(query.ends_with("&code_challenge_method=S256"));
    const std::string state = *authorize.field("state");
    const std::string redirect = *authorize.field("redirect_uri");

    const auto& exchange = requests[2];
    EXPECT_EQ(exchange.header("content-type"), "application/x-www-form-urlencoded;charset=UTF-8");
    EXPECT_EQ(exchange.header("accept"), "application/json");
    std::vector<std::string> names;
    for (const auto& [name, value] : exchange.form) names.push_back(name);
    // The exchange carries no client secret. The code verifier takes its place as proof that the
    // caller is the one who started the sign-in.
    EXPECT_EQ(names, (std::vector<std::string>{"redirect_uri", "code", "code_verifier", "grant_type", "client_id"}));
    // OAuth requires the same redirect address here as in the authorize request, including the
    // port picked for this sign-in.
    EXPECT_EQ(exchange.field("redirect_uri"), redirect);
    const std::string code = *exchange.field("code");
    const std::string verifier = *exchange.field("code_verifier");
    // The verifier itself first appears in the token request; the browser's address held only its
    // hash.
    EXPECT_EQ(AccountOAuth::challenge(verifier), *authorize.field("code_challenge"));

    const auto& userinfo = requests[3];
    EXPECT_EQ(userinfo.header("accept"), "application/json, application/jwt");
    EXPECT_EQ(userinfo.header("authorization"), "Bearer " + result->tokens.accessToken);

    // The listener is gone once the sign-in returns.
    const int port = std::stoi(redirect.substr(17, redirect.size() - 17 - 9));
    EXPECT_FALSE(test::RawTCPClient::listening(port));

    for (const auto& line : logLines) {
        for (const std::string& secret :
             {result->tokens.accessToken, *result->tokens.refreshToken, code, verifier, state}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

TEST_F(AccountOAuthTest, DiscoveryRules) {
    // One changed member of the discovery document. Without an expected error, identify must still
    // succeed.
    struct Case {
        std::string key;
        std::optional<JSValue> value;
        std::optional<AccountOAuthError::Value> expected;
    };
    const std::string base = provider.issuer();
    const std::string port = std::to_string(provider.port());
    // A single trailing slash on the issuer is tolerated, a longer path is not. Endpoints must
    // keep the issuer's scheme and host and have no fragment, though a query of their own is
    // allowed. The PKCE methods may be a list or a string, and a string passes if it contains
    // S256; absent or 0 counts as not stated and passes. The two error values differ by row: an
    // address on another host is configurationUnavailable, while text that is no address at all is
    // signInFailed.
    const Case cases[] = {
        {"issuer", JSValue(base + "/"), std::nullopt},
        {"issuer", JSValue(base + "/tenant"), AccountOAuthError::signInFailed},
        {"issuer", std::nullopt, AccountOAuthError::signInFailed},
        {"issuer", JSValue(""), AccountOAuthError::signInFailed},
        {"token_endpoint", JSValue(5), AccountOAuthError::configurationUnavailable},
        {"token_endpoint", std::nullopt, AccountOAuthError::configurationUnavailable},
        {"token_endpoint", JSValue("http://127.0.0.1:" + port + "/token"), AccountOAuthError::configurationUnavailable},
        {"token_endpoint", JSValue("https://localhost:" + port + "/token"),
         AccountOAuthError::configurationUnavailable},
        {"token_endpoint", JSValue(base + "/token#f"), AccountOAuthError::configurationUnavailable},
        {"token_endpoint", JSValue("not a url"), AccountOAuthError::signInFailed},
        {"userinfo_endpoint", JSValue(base + "/userinfo?x=1"), std::nullopt},
        {"code_challenge_methods_supported", JSValue(JSValue::Array{JSValue("plain")}),
         AccountOAuthError::configurationUnavailable},
        {"code_challenge_methods_supported", JSValue(JSValue::Array{}), AccountOAuthError::configurationUnavailable},
        {"code_challenge_methods_supported", JSValue("plain S256"), std::nullopt},
        {"code_challenge_methods_supported", JSValue("plain"), AccountOAuthError::configurationUnavailable},
        {"code_challenge_methods_supported", JSValue(true), AccountOAuthError::signInFailed},
        {"code_challenge_methods_supported", std::nullopt, std::nullopt},
        {"code_challenge_methods_supported", JSValue(0), std::nullopt},
        {"revocation_endpoint", JSValue(5), AccountOAuthError::signInFailed},
        {"revocation_endpoint", JSValue("https://localhost:" + port + "/revoke"),
         AccountOAuthError::configurationUnavailable},
        {"revocation_endpoint", JSValue("nope"), AccountOAuthError::signInFailed},
    };
    // One pair serves all rows, because identify does not use tokens up.
    const AccountTokens tokens = minted();
    for (const auto& c : cases) {
        // Starting from the standard document each time keeps one row's change out of the next.
        provider.clearOverrides();
        provider.setOverride("/.well-known/openid-configuration", withMember(c.key, c.value));
        const std::string label = c.key + " " + (c.value ? c.value->compact() : "absent");
        if (c.expected) {
            // identify is enough to test discovery, since it reads the whole document first and
            // needs no browser. Even a bad revocation endpoint, which identify never calls, makes
            // it fail.
            EXPECT_EQ(oauthFailureOf([&] { oauth.identify(config, tokens, "user-1", token); }), *c.expected) << label;
        } else {
            EXPECT_EQ(oauth.identify(config, tokens, "user-1", token).id, "user-1") << label;
        }
    }
    provider.clearOverrides();
    // Only the exact status 200 will do here; 201 is refused although it is also a success code.
    provider.setOverride("/.well-known/openid-configuration",
                         [](const auto&, auto& response) { response.status = 201; });
    EXPECT_EQ(oauthFailureOf([&] { oauth.identify(config, tokens, "user-1", token); }),
              AccountOAuthError::signInFailed);
    // Valid JSON, but a list and not an object.
    provider.setOverride("/.well-known/openid-configuration",
                         [](const auto&, auto& response) { response.body = "[]"; });
    EXPECT_EQ(oauthFailureOf([&] { oauth.identify(config, tokens, "user-1", token); }),
              AccountOAuthError::signInFailed);
}

TEST_F(AccountOAuthTest, WithoutARevocationEndpointRevokeFailsAfterDiscovery) {
    for (const JSValue& value : {JSValue(""), JSValue(false)}) {
        provider.clearOverrides();
        provider.setOverride("/.well-known/openid-configuration", withMember("revocation_endpoint", value));
        // The provider's counts add up over both rounds, so the check is on the difference. It
        // shows that the missing endpoint is noticed after one discovery and before any revoke
        // request.
        const std::size_t before = count("/.well-known/openid-configuration");
        EXPECT_EQ(oauthFailureOf([&] { oauth.revoke(config, minted(), token); }), AccountOAuthError::signInFailed);
        EXPECT_EQ(count("/.well-known/openid-configuration"), before + 1);
        EXPECT_EQ(count("/revoke"), 0u);
    }
}

TEST_F(AccountOAuthTest, TheIssuerParameterOfTheRedirect) {
    // Cuts the redirect at "&iss=", which works because that is its last parameter and Location is
    // the first header. Without an iss, find gives npos and the address stays whole.
    const auto dropIss = [](const auto&, OidcTestProvider::Response& response) {
        std::string& location = response.headers[0].second;
        location = location.substr(0, location.find("&iss="));
    };
    // Appends an escaped slash to the last parameter, so the iss value becomes the issuer plus
    // "/". Discovery accepts that difference, the redirect does not.
    const auto trailingSlash = [](const auto&, OidcTestProvider::Response& response) {
        response.headers[0].second += "%2F";
    };
    provider.setOverride("/authorize", dropIss);
    EXPECT_EQ(oauthFailureOf([&] { oauth.signIn(config, browse(), token); }), AccountOAuthError::signInFailed);
    EXPECT_EQ(pageOf(1).status, 200);  // the callback took it; the client refuses it
    provider.setOverride("/authorize", trailingSlash);
    EXPECT_EQ(oauthFailureOf([&] { oauth.signIn(config, browse(), token); }), AccountOAuthError::signInFailed);

    // The provider normally announces that it sends iss, and that makes a missing one an error.
    // With the announcement gone, the same redirect without iss is accepted.
    provider.setOverride("/.well-known/openid-configuration",
                         withMember("authorization_response_iss_parameter_supported", std::nullopt));
    provider.setOverride("/authorize", dropIss);
    EXPECT_EQ(oauth.signIn(config, browse(), token).user.id, "user-1");
    // Only the third sign-in reached the token endpoint; the two refused ones stopped before the
    // code was exchanged.
    EXPECT_EQ(provider.pkceVerified(), 1);
}

TEST_F(AccountOAuthTest, ARefusedAuthorizationFailsTheSignIn) {
    // The refusal carries the right state, so the client takes it as the answer to this sign-in
    // and must fail because of the error parameter.
    provider.setOverride(
        "/authorize", [](const OidcTestProvider::Request& request, OidcTestProvider::Response& response) {
            response.status = 302;
            response.headers = {{"Location", request.field("redirect_uri").value() +
                                                 "?error=access_denied&state=" + request.field("state").value()}};
        });
    // The redirect above has no iss. If the provider still announced iss, that lack alone would
    // fail the sign-in, and the error parameter would go untested.
    provider.setOverride("/.well-known/openid-configuration",
                         withMember("authorization_response_iss_parameter_supported", std::nullopt));
    EXPECT_EQ(oauthFailureOf([&] { oauth.signIn(config, browse(), token); }), AccountOAuthError::signInFailed);
    // A refused authorization has no code to exchange, so the token endpoint is not called.
    EXPECT_EQ(count("/token"), 0u);
}

TEST_F(AccountOAuthTest, TheEndpointsOwnQueryIsKeptAndTheClientsParametersWin) {
    // This endpoint comes with two parameters: prompt, which the client does not set and must
    // keep, and state, which it sets itself and must replace.
    provider.setDiscovery("authorization_endpoint", JSValue(provider.issuer() + "/authorize?prompt=login&state=x"));
    EXPECT_EQ(oauth.signIn(config, browse(), token).user.id, "user-1");
    const std::string opened = openedURL();
    const std::string query = opened.substr(opened.find('?') + 1);
    EXPECT_TRUE(query.starts_with("prompt=login&client_id=")) << query;
    std::size_t states = 0;
    // Counts each "state=" in the query. A kept copy of the endpoint's own would make it 2, and
    // the provider could then read either one.
    for (std::size_t at = query.find("state="); at != std::string::npos; at = query.find("state=", at + 1)) ++states;
    EXPECT_EQ(states, 1u);
    // The endpoint's own "state=x" is gone; the client's random state may
    // itself begin with "x".
    EXPECT_EQ(query.find("state=x&"), std::string::npos) << query;
    EXPECT_FALSE(query.ends_with("state=x")) << query;
}

TEST_F(AccountOAuthTest, TokenAnswerRules) {
    // One changed member of the token answer. expiresAt matters only in rows without an expected
    // error.
    struct Case {
        std::string key;
        std::optional<JSValue> value;
        std::optional<AccountOAuthError::Value> expected;
        std::int64_t expiresAt = 0;
    };
    // The lifetime is in seconds and the expiry in milliseconds: " 1.5e3" is read as 1500 and
    // gives kNow + 1'500'000. Strings are read up to the first character that does not fit, so
    // "3600s" works and "soon" does not. A lifetime of 0.0005 is half a millisecond, which is
    // dropped and not rounded up. The range is above 0 up to and including 31536000. The id_token
    // "x.y.z" passes, so its content is not examined.
    const Case cases[] = {
        {"expires_in", JSValue("3600"), std::nullopt, kNow + 3'600'000},
        {"expires_in", JSValue("3600s"), std::nullopt, kNow + 3'600'000},
        {"expires_in", JSValue(" 1.5e3"), std::nullopt, kNow + 1'500'000},
        {"expires_in", JSValue(0.0005), std::nullopt, kNow},
        {"expires_in", JSValue(31536000), std::nullopt, kNow + 31'536'000'000},
        {"expires_in", JSValue(0), AccountOAuthError::signInFailed},
        {"expires_in", JSValue(-5), AccountOAuthError::signInFailed},
        {"expires_in", JSValue(31536001), AccountOAuthError::signInFailed},
        {"expires_in", JSValue("soon"), AccountOAuthError::signInFailed},
        {"expires_in", JSValue(true), AccountOAuthError::signInFailed},
        {"expires_in", std::nullopt, AccountOAuthError::signInFailed},
        {"token_type", JSValue("Bearer"), std::nullopt, kNow + 3'600'000},
        {"token_type", JSValue("DPoP"), AccountOAuthError::signInFailed},
        {"token_type", JSValue("mac"), AccountOAuthError::signInFailed},
        {"token_type", std::nullopt, AccountOAuthError::signInFailed},
        {"access_token", JSValue(""), AccountOAuthError::signInFailed},
        {"access_token", JSValue("has space"), AccountOAuthError::signInFailed},
        {"refresh_token", JSValue(""), AccountOAuthError::signInFailed},
        {"refresh_token", JSValue(7), AccountOAuthError::signInFailed},
        {"scope", JSValue(""), std::nullopt, kNow + 3'600'000},
        {"scope", JSValue(1), AccountOAuthError::signInFailed},
        {"id_token", JSValue(""), AccountOAuthError::signInFailed},
        {"id_token", JSValue("x.y.z"), std::nullopt, kNow + 3'600'000},
    };
    for (const auto& c : cases) {
        // A new override replaces the earlier one for the same path, so the rows do not add up
        // even without clearing.
        provider.setOverride("/token", withMember(c.key, c.value));
        // A fresh pair for each row: the provider accepts a refresh token once, so a reused one
        // would fail for the wrong reason.
        const AccountTokens old = minted();
        const std::string label = c.key + " " + (c.value ? c.value->compact() : "absent");
        if (c.expected) {
            EXPECT_EQ(oauthFailureOf([&] { oauth.refresh(config, old, "user-1", token); }), *c.expected) << label;
        } else {
            const AccountAuthorization renewed = oauth.refresh(config, old, "user-1", token);
            EXPECT_EQ(renewed.tokens.expiresAt, c.expiresAt) << label;
            // The provider hands out a new refresh token with each refresh, and the client must
            // take it over.
            EXPECT_NE(renewed.tokens.refreshToken, old.refreshToken) << label;
        }
    }
}

TEST_F(AccountOAuthTest, ARefreshWithoutANewRefreshTokenKeepsTheOldOne) {
    // A provider may leave the refresh token out of its answer; the client then goes on with the
    // one it sent.
    provider.setOverride("/token", withMember("refresh_token", std::nullopt));
    const AccountTokens old = minted();
    const AccountAuthorization renewed = oauth.refresh(config, old, "user-1", token);
    EXPECT_EQ(renewed.tokens.refreshToken, old.refreshToken);
    EXPECT_NE(renewed.tokens.accessToken, old.accessToken);
    // Index 0 is the discovery request, so 1 is the refresh.
    const auto exchange = provider.requests()[1];
    EXPECT_EQ(exchange.form, (std::vector<std::pair<std::string, std::string>>{{"refresh_token", *old.refreshToken},
                                                                               {"grant_type", "refresh_token"},
                                                                               {"client_id", "orvane-desktop"}}));

    provider.clearOverrides();
    // The provider counts the old token as used, even though the changed answer above hid its
    // successor. That refusal must come out as an expired session and not as a general failure.
    EXPECT_EQ(oauthFailureOf([&] { oauth.refresh(config, old, "user-1", token); }), AccountOAuthError::sessionExpired);
}

TEST_F(AccountOAuthTest, RefreshWithoutARefreshTokenSendsNothing) {
    AccountTokens tokens = minted();
    // Without a refresh token the outcome is known beforehand, so not even discovery is requested.
    tokens.refreshToken.reset();
    EXPECT_EQ(oauthFailureOf([&] { oauth.refresh(config, tokens, "user-1", token); }),
              AccountOAuthError::sessionExpired);
    EXPECT_TRUE(provider.requests().empty());
    AccountConfig wrong = config;
    // A slash at the end is refused in the configured issuer, before anything is sent. The
    // tolerance for it covers only the issuer named in the discovery document.
    wrong.issuer += "/";
    EXPECT_EQ(oauthFailureOf([&] { oauth.identify(wrong, tokens, "user-1", token); }),
              AccountOAuthError::configurationUnavailable);
    EXPECT_TRUE(provider.requests().empty());
}

TEST_F(AccountOAuthTest, UserinfoRules) {
    // change works on the provider's standard answer, so a row sets only what differs. name is the
    // display name expected on success, and rows that leave it out expect the standard one.
    struct Case {
        std::function<void(const OidcTestProvider::Request&, OidcTestProvider::Response&)> change;
        std::optional<AccountOAuthError::Value> expected;
        std::optional<std::string> name = "Ada Lovelace";
    };
    using Response = OidcTestProvider::Response;
    // A WWW-Authenticate header decides between the errors: with it the session is expired, even
    // at status 200, and a bare 401 is only a failed sign-in. The content type is compared without
    // regard to case, and its parameters are ignored. A name of false counts as no name, while a
    // number or 513 characters is refused. Another user's sub gives its own error,
    // accountMismatch.
    const Case cases[] = {
        {[](const auto&, Response& r) {
             r.status = 401;
             r.headers = {{"WWW-Authenticate", "Bearer realm=\"x\""}};
             r.body = "";
         },
         AccountOAuthError::sessionExpired},
        {[](const auto&, Response& r) {
             r.headers.push_back({"WWW-Authenticate", "Bearer"});
         },
         AccountOAuthError::sessionExpired},
        {[](const auto&, Response& r) {
             r.status = 401;
             r.headers = {};
             r.body = "";
         },
         AccountOAuthError::signInFailed},
        {[](const auto&, Response& r) { r.headers[0].second = "application/jwt"; }, AccountOAuthError::signInFailed},
        {[](const auto&, Response& r) { r.headers[0].second = "Application/JSON; charset=UTF-8"; }, std::nullopt},
        {[](const auto&, Response& r) { r.headers[0].second = "text/plain"; }, AccountOAuthError::signInFailed},
        {[](const auto&, Response& r) { r.status = 203; }, AccountOAuthError::signInFailed},
        {[](const auto&, Response& r) { r.body = "[1]"; }, AccountOAuthError::signInFailed},
        {withMember("name", JSValue("")), std::nullopt, std::nullopt},
        {withMember("name", JSValue(false)), std::nullopt, std::nullopt},
        {withMember("name", JSValue(5)), AccountOAuthError::signInFailed},
        {withMember("name", JSValue(std::string(513, 'n'))), AccountOAuthError::signInFailed},
        {withMember("sub", JSValue("")), AccountOAuthError::signInFailed},
        {withMember("sub", JSValue(12)), AccountOAuthError::signInFailed},
        {withMember("sub", JSValue("user-2")), AccountOAuthError::accountMismatch},
    };
    const AccountTokens tokens = minted();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        provider.setOverride("/userinfo", cases[i].change);
        if (cases[i].expected) {
            EXPECT_EQ(oauthFailureOf([&] { oauth.identify(config, tokens, "user-1", token); }), *cases[i].expected)
                << i;
        } else {
            const AccountUser user = oauth.identify(config, tokens, "user-1", token);
            // The email is checked too, to show that a dropped name leaves the rest of the profile
            // alone.
            EXPECT_EQ(user.name, cases[i].name) << i;
            EXPECT_EQ(user.email, "ada@example.com") << i;
        }
    }
    provider.clearOverrides();
    // The same outcome without an override: the provider itself now refuses the access token.
    provider.revokeToken(tokens.accessToken);
    EXPECT_EQ(oauthFailureOf([&] { oauth.identify(config, tokens, "user-1", token); }),
              AccountOAuthError::sessionExpired);
}

TEST_F(AccountOAuthTest, RevokeSendsTheRefreshTokenFirstAndStopsAtTheFirstFailure) {
    const AccountTokens tokens = minted();
    oauth.revoke(config, tokens, token);
    auto revocations = provider.requests();
    // Drops the discovery request, leaving the revocations in the order they were sent.
    std::erase_if(revocations, [](const auto& request) { return request.path != "/revoke"; });
    // Must stop the test when it fails, because the next lines index both entries.
    ASSERT_EQ(revocations.size(), 2u);
    EXPECT_EQ(revocations[0].field("token"), tokens.refreshToken);
    EXPECT_EQ(revocations[1].field("token"), tokens.accessToken);
    EXPECT_EQ(revocations[0].field("client_id"), "orvane-desktop");
    EXPECT_EQ(revocations[0].header("content-type"), "application/x-www-form-urlencoded;charset=UTF-8");
    EXPECT_FALSE(revocations[0].header("accept"));
    // Shows the effect at the provider: the access token no longer works.
    EXPECT_EQ(oauthFailureOf([&] { oauth.identify(config, tokens, "user-1", token); }),
              AccountOAuthError::sessionExpired);

    provider.setOverride("/revoke", [](const auto&, OidcTestProvider::Response& response) {
        response.status = 400;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = R"({"error":"invalid_request"})";
    });
    EXPECT_EQ(oauthFailureOf([&] { oauth.revoke(config, minted(), token); }), AccountOAuthError::signInFailed);
    // Two requests from the first revoke and one from the second. The failed refresh token ends
    // the operation, so its access token is not sent.
    EXPECT_EQ(count("/revoke"), 3u);
}

// The sign-in's timeout is held on a clock the test drives, so a sign-in that
// ends before that clock moves was ended by the cancel, not by its timeout.
TEST_F(AccountOAuthTest, CancellingWhileTheBrowserIsOpenEndsTheSignInAtOnce) {
    // Time on this clock moves only when the test advances it. The sign-in's timeout of 30 s
    // therefore cannot fire by itself, however slow the machine is.
    const auto clock = std::make_shared<testing::ManualClock>();
    AccountOAuth held(
        transport, std::make_shared<PosixLoopbackHTTP>(PosixLoopbackHTTP::accountDefault()), [] { return kNow; }, 15,
        30, clock);
    auto blocked = gate;
    // Shared with the open thread, which outlives this body.
    struct Opened {
        std::mutex lock;
        std::condition_variable changed;
        std::string url;
        bool returned = false;
        bool clockMoved = false;
    };
    auto opened = std::make_shared<Opened>();
    const AccountOAuthTransport::Open open = [opened, blocked](const std::string& given) {
        {
            std::lock_guard guard(opened->lock);
            opened->url = given;
            opened->changed.notify_all();
        }
        // Blocks until the fixture's destructor releases the gate, like a shell that does not
        // answer. The cancel must end the sign-in with this call still running.
        blocked->pass();
    };
    // The cancel has to come from a second thread, because signIn blocks this one.
    std::thread canceller([&] {
        {
            std::unique_lock guard(opened->lock);
            if (!opened->changed.wait_for(guard, testing::generousWait, [&] { return !opened->url.empty(); }))
                ADD_FAILURE() << testing::waitedFor("the sign-in to open its address");
        }
        // Wait until the timeout is armed as well. Cancelling earlier could end the sign-in before
        // it waits for the callback, which is the state to be tested.
        EXPECT_EQ(clock->waitForWaiter(30s), "orvane.account.callback") << "the sign-in armed no timeout";
        token.cancel();
        std::unique_lock guard(opened->lock);
        if (!opened->changed.wait_for(guard, testing::generousWait, [&] { return opened->returned; })) {
            // Only its timeout would end it now; let that come, so the test ends.
            opened->clockMoved = true;
            // One second past the 30 s timeout, so the sign-in ends with signInTimeout and the
            // test fails instead of hanging.
            clock->advanceTo(31s);
        }
    });
    EXPECT_EQ(oauthFailureOf([&] { held.signIn(config, open, token); }), AccountOAuthError::cancelled);
    bool clockMoved = false;
    {
        std::lock_guard guard(opened->lock);
        // Setting returned and reading clockMoved under one lock settles the race with the
        // canceller: either it sees the return and leaves the clock alone, or its move is already
        // visible here.
        opened->returned = true;
        clockMoved = opened->clockMoved;
        opened->changed.notify_all();
    }
    // The thread refers to clock, opened and the token, so it must end before this body does.
    canceller.join();
    EXPECT_FALSE(clockMoved) << "the sign-in waited for its timeout";
    std::string url;
    {
        std::lock_guard guard(opened->lock);
        url = opened->url;
    }
    // Parameter 2 is the redirect address, after client_id and response_type. The port is cut out
    // as in the end-to-end test: 17 characters before it, 9 after.
    const std::string redirect = AccountForm::parse(url.substr(url.find('?') + 1))[2].second;
    const int port = std::stoi(redirect.substr(17, redirect.size() - 17 - 9));
    EXPECT_FALSE(test::RawTCPClient::listening(port));
}

TEST_F(AccountOAuthTest, ARedirectWhileOpenStillWaitsFinishesTheSignIn) {
    auto blocked = gate;
    // A sign-in that waited for the open's answer would never finish: the answer never comes.
    const AccountAuthorization result = oauth.signIn(
        config,
        [state = browsing, blocked](const std::string& url) {
            state->browser.open(url);
            blocked->pass();  // the shell never answers the open request
        },
        token);
    EXPECT_EQ(result.user.id, "user-1");
}

TEST_F(AccountOAuthTest, AFailingOpenEndsTheSignIn) {
    // No redirect comes in any of these three cases, so the exception from the open must end the
    // wait. An AccountOAuthError keeps its value, and any other exception becomes signInFailed.
    EXPECT_EQ(oauthFailureOf([&] {
                  oauth.signIn(
                      config, [](const std::string&) { throw AccountOAuthError(AccountOAuthError::cancelled); }, token);
              }),
              AccountOAuthError::cancelled);
    EXPECT_EQ(oauthFailureOf([&] {
                  oauth.signIn(
                      config, [](const std::string&) { throw std::runtime_error("no browser"); }, token);
              }),
              AccountOAuthError::signInFailed);
    EXPECT_EQ(oauthFailureOf([&] {
                  oauth.signIn(
                      config, [](const std::string&) { throw AccountOAuthError(AccountOAuthError::connectionFailed); },
                      token);
              }),
              AccountOAuthError::connectionFailed);
}

TEST_F(AccountOAuthTest, AnUnansweredBrowserTimesOut) {
    // The same client with a sign-in timeout of 0.3 s. The open functions below return without
    // loading anything, so no redirect arrives.
    AccountOAuth hurried(
        transport, std::make_shared<PosixLoopbackHTTP>(PosixLoopbackHTTP::accountDefault()), [] { return kNow; }, 15,
        0.3);
    EXPECT_EQ(oauthFailureOf([&] {
                  hurried.signIn(
                      config, [](const std::string&) {}, token);
              }),
              AccountOAuthError::signInTimeout);
    // With the token cancelled beforehand the same sign-in reports cancelled and not
    // signInTimeout.
    token.cancel();
    EXPECT_EQ(oauthFailureOf([&] {
                  hurried.signIn(
                      config, [](const std::string&) {}, token);
              }),
              AccountOAuthError::cancelled);
}

TEST(AccountOAuthValuesTest, RandomValuesAndTheChallenge) {
    const std::string state = AccountOAuth::randomValue();
    const std::string verifier = AccountOAuth::randomValue();
    for (const std::string& value : {state, verifier}) {
        // 32 bytes in base64url without padding give 43 characters, since 256 bits need 43 groups
        // of 6. The alphabet needs no escaping in a query or form.
        EXPECT_EQ(value.size(), 43u);
        EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
    EXPECT_NE(state, verifier);
    // A fixed input and output pin down the hash and its encoding without relying on a second call
    // of the same function.
    EXPECT_EQ(AccountOAuth::challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    std::set<std::string> seen;
    // A set drops duplicates, so 200 entries mean that no value came twice.
    for (int i = 0; i < 200; ++i) seen.insert(AccountOAuth::randomValue());
    EXPECT_EQ(seen.size(), 200u);
}

TEST(AccountOAuthValuesTest, ParseFloatAndTruthiness) {
    struct Case {
        std::string text;
        double value;  // NaN expected when NaN
    };
    // The longest number at the start of the text counts and the rest is ignored: "-1.5e2x" is
    // -150, "0x10" stops at the x and is 0, and "1e+" falls back to 1 because the exponent has no
    // digits. Text that starts with no number gives NaN. Some literals are written in two pieces
    // because a \x escape takes in all hex digits that follow it, so a digit directly behind it
    // would become part of the escape.
    const Case cases[] = {
        {"3600", 3600},
        {"3600s", 3600},
        {"  42", 42},
        {"\xE2\x80\x83"
         "7",
         7},
        {"\xC2\xA0"
         "8",
         8},
        {"-1.5e2x", -150},
        {".5", 0.5},
        {"5.", 5},
        {"1e", 1},
        {"1e+", 1},
        {"+Infinityx", INFINITY},
        {"-Infinity", -INFINITY},
        {"Infinity", INFINITY},
        {"", NAN},
        {"abc", NAN},
        {".", NAN},
        {"+", NAN},
        {"0x10", 0},
        {"\xEF\xBB\xBF"
         "1",
         NAN},
    };
    for (const auto& c : cases) {
        const double got = AccountOAuth::parseFloat(c.text);
        // NaN is not equal to itself, so it needs its own check.
        if (std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(got)) << c.text;
        } else {
            EXPECT_EQ(got, c.value) << c.text;
        }
    }
    // The rules are those of JavaScript: both zeros are false, while an empty list and an empty
    // object are true. The expected values stand in the order of the list.
    const JSValue values = JSValue::parse(R"([null,false,true,0,-0,1,"","a",[],{}])");
    const std::vector<bool> expected{false, false, true, false, false, true, false, true, true, true};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(AccountOAuth::truthy(&(*values.array())[i]), expected[i]) << i;
    }
    // A null pointer stands for a member that is absent, and that counts as false.
    EXPECT_FALSE(AccountOAuth::truthy(nullptr));
}

TEST(AccountOAuthValuesTest, TheRedirectsParameters) {
    // The server at first does not require iss, so a missing one passes. An iss that is present
    // must equal the issuer exactly, and the one with a slash added is refused.
    AccountOAuth::Server server{"https://id.example", "", "", "", std::nullopt, false};
    using Pairs = AccountForm::Pairs;
    EXPECT_EQ(AccountOAuth::validatedResponse(Pairs{{"code", "c"}, {"state", "s"}}, server), "c");
    EXPECT_EQ(AccountOAuth::validatedResponse(Pairs{{"code", "c"}, {"iss", "https://id.example"}}, server), "c");
    EXPECT_EQ(AccountOAuth::validatedResponse(Pairs{{"code", "c"}, {"iss", ""}}, server), "c");
    EXPECT_EQ(oauthFailureOf([&] { AccountOAuth::validatedResponse(Pairs{}, server); }),
              AccountOAuthError::signInFailed);
    EXPECT_EQ(oauthFailureOf([&] {
                  AccountOAuth::validatedResponse(Pairs{{"code", "c"}, {"iss", "https://id.example/"}}, server);
              }),
              AccountOAuthError::signInFailed);
    // An error parameter wins even when a code comes with it.
    EXPECT_EQ(oauthFailureOf([&] {
                  AccountOAuth::validatedResponse(Pairs{{"error", "x"}, {"code", "c"}}, server);
              }),
              AccountOAuthError::signInFailed);
    EXPECT_EQ(oauthFailureOf([&] {
                  AccountOAuth::validatedResponse(Pairs{{"state", "s"}}, server);
              }),
              AccountOAuthError::signInFailed);
    // Only this flag changes, and a redirect with nothing but a code, which could pass without iss
    // before, is now refused.
    server.requiresIssuerParameter = true;
    EXPECT_EQ(oauthFailureOf([&] {
                  AccountOAuth::validatedResponse(Pairs{{"code", "c"}}, server);
              }),
              AccountOAuthError::signInFailed);
}

}  // namespace
}  // namespace orvane
