#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "CoreDomain/Account/AccountOAuth.hpp"
#include "CoreDomain/Account/WWWAuthenticate.hpp"
#include "CorePlatform/Account/PosixLoopbackHTTP.hpp"
#include "CorePlatform/Http/CurlHTTPTransport.hpp"
#include "support/OidcTestProvider.hpp"
#include "support/TempFiles.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace {

using test::OidcTestProvider;
using namespace std::chrono_literals;

AccountOAuthError::Value fetchFailureOf(const std::function<void()>& body) {
    try {
        body();
    } catch (const AccountOAuthError& error) {
        return error.value;
    }
    ADD_FAILURE() << "no failure";
    return AccountOAuthError::cancelled;
}

std::string textOf(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

class AccountFetchTest : public ::testing::Test {
protected:
    AccountFetchTest()
        : provider(OidcTestProvider::Options{folder.path(), true, {}, "client"}),
          transport(std::make_shared<CurlHTTPTransport>(
              CurlHTTPTransport::TestOptions{provider.certificateFile().string(), {}})),
          config{provider.issuer(), "client", {"email", "offline_access", "profile"}} {}

    AccountOAuth client(double requestTimeout = 15) const {
        return AccountOAuth(
            transport, std::make_shared<PosixLoopbackHTTP>(PosixLoopbackHTTP::accountDefault()),
            [] { return std::int64_t{1000}; }, requestTimeout, 180);
    }
    AccountHTTPResponse fetch(const std::string& path, double requestTimeout = 15) {
        return client(requestTimeout).fetch(provider.issuer() + path, "GET", {}, std::nullopt, config, token);
    }

    test::TempFolder folder{"orvane-fetch"};
    OidcTestProvider provider;
    std::shared_ptr<CurlHTTPTransport> transport;
    AccountConfig config;
    AccountCancellation token;
};

TEST_F(AccountFetchTest, AServerErrorHeadEndsTheFetchWithoutWaitingForTheBody) {
    for (const int status : {503, 500, 429}) {
        provider.setOverride("/echo", [status](const auto&, OidcTestProvider::Response& response) {
            response.status = status;
            response.body = std::string(6000, 'x');
            response.chunks = std::vector<std::size_t>(3000, 2);  // about a minute of body
        });
        const auto began = std::chrono::steady_clock::now();
        EXPECT_EQ(fetchFailureOf([&] { fetch("/echo"); }), AccountOAuthError::connectionFailed) << status;
        // Far within the body's time; a guard against a hang.
        EXPECT_LT(std::chrono::steady_clock::now() - began, 20s) << status;
    }
}

TEST_F(AccountFetchTest, AClientErrorCompletesForTheCallerToJudge) {
    const AccountHTTPResponse response = fetch("/missing");
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(textOf(response.body), "not found");
    EXPECT_EQ(response.headers.at("content-type"), "text/plain");
}

TEST_F(AccountFetchTest, TheBodyCapHoldsForTheAnnouncedAndTheDeliveredLength) {
    provider.setOverride("/exact", [](const auto&, OidcTestProvider::Response& response) {
        response.body = std::string(131072, 'a');
        response.chunks = std::vector<std::size_t>(8, 16384);
    });
    EXPECT_EQ(fetch("/exact").body.size(), 131072u);

    provider.setOverride("/announced", [](const auto&, OidcTestProvider::Response& response) {
        response.body = "tiny";
        response.contentLength = "131073";
        response.hold = true;  // nothing of the body is sent until the test releases it
    });
    std::thread releaser([&] {
        provider.waitForRequests("/announced", 1, 5000ms);
        std::this_thread::sleep_for(100ms);
        provider.release("/announced");
    });
    EXPECT_EQ(fetchFailureOf([&] { fetch("/announced"); }), AccountOAuthError::signInFailed);
    releaser.join();

    provider.setOverride("/over", [](const auto&, OidcTestProvider::Response& response) {
        response.body = std::string(131073, 'a');
        response.contentLength = "";  // no length announced: the body ends when the connection closes
        response.chunks = std::vector<std::size_t>(9, 16384);
    });
    EXPECT_EQ(fetchFailureOf([&] { fetch("/over"); }), AccountOAuthError::signInFailed);
}

TEST_F(AccountFetchTest, URLsOutsideTheIssuerAreRefusedUnsent) {
    const std::string plain = "http://127.0.0.1:" + std::to_string(provider.port()) + "/echo";
    const AccountOAuth oauth = client();
    EXPECT_EQ(fetchFailureOf([&] { oauth.fetch(plain, "GET", {}, std::nullopt, config, token); }),
              AccountOAuthError::configurationUnavailable);
    EXPECT_EQ(fetchFailureOf([&] {
                  oauth.fetch("https://localhost:" + std::to_string(provider.port()) + "/echo", "GET", {}, std::nullopt,
                              config, token);
              }),
              AccountOAuthError::configurationUnavailable);
    EXPECT_EQ(
        fetchFailureOf([&] { oauth.fetch(provider.issuer() + "/echo#f", "GET", {}, std::nullopt, config, token); }),
        AccountOAuthError::configurationUnavailable);
    EXPECT_EQ(fetchFailureOf([&] { oauth.fetch(provider.issuer() + "/a b", "GET", {}, std::nullopt, config, token); }),
              AccountOAuthError::connectionFailed);
    EXPECT_TRUE(provider.requests().empty());
}

TEST_F(AccountFetchTest, CancellationEndsTheWaitAtOnce) {
    provider.setOverride("/echo", [](const auto&, OidcTestProvider::Response& response) { response.stall = true; });
    std::thread canceller([&] {
        provider.waitForRequests("/echo", 1, 20s);
        token.cancel();
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(fetchFailureOf([&] { fetch("/echo", 120); }), AccountOAuthError::cancelled);
    // Far within the request's 120 s, which a wait the cancel did not end would reach; a guard against a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    canceller.join();
}

TEST_F(AccountFetchTest, AStalledProviderFailsAtTheRequestLimit) {
    provider.setOverride("/echo", [](const auto&, OidcTestProvider::Response& response) { response.stall = true; });
    // A request with a limit of two minutes, made first, still waits when the one with a second has failed: each
    // ends at its own limit, not at a fixed one.
    AccountCancellation patientToken;
    std::atomic<bool> patientEnded{false};
    auto patient = testing::aside([&] {
        const AccountOAuthError::Value failure = fetchFailureOf(
            [&] { client(120).fetch(provider.issuer() + "/echo", "GET", {}, std::nullopt, config, patientToken); });
        patientEnded = true;
        return failure;
    });
    ASSERT_TRUE(provider.waitForRequests("/echo", 1, 20s));
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(fetchFailureOf([&] { fetch("/echo", 1.0); }), AccountOAuthError::connectionFailed);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 900ms);
    EXPECT_FALSE(patientEnded) << "the longer limit ended its request as soon";
    patientToken.cancel();
    ASSERT_TRUE(testing::readyWithin(patient, "`patient` to end"));
    EXPECT_EQ(patient.get(), AccountOAuthError::cancelled);
}

// A transport whose events a test writes.
struct ScriptedTransport : HTTPTransport {
    struct Exchange : HTTPExchange {
        std::atomic<int>* cancels;
        void cancel() override { ++*cancels; }
    };
    std::vector<HTTPEvent> script;
    std::vector<HTTPRequest> sent;
    std::atomic<int> cancels{0};

    std::shared_ptr<HTTPExchange> send(HTTPRequest request, EventHandler handler) override {
        sent.push_back(request);
        std::thread([handler, events = script] {
            for (const auto& event : events) handler(event);
        }).detach();
        auto exchange = std::make_shared<Exchange>();
        exchange->cancels = &cancels;
        return exchange;
    }
};

TEST_F(AccountFetchTest, EventOrdersOnlyAScriptCanProduce) {
    auto scripted = std::make_shared<ScriptedTransport>();
    const AccountOAuth oauth(
        scripted, nullptr, [] { return std::int64_t{1}; }, 5, 5);
    const auto run = [&](std::vector<HTTPEvent> events) {
        scripted->script = std::move(events);
        return oauth.fetch(provider.issuer() + "/x", "GET", {}, std::nullopt, config, token);
    };
    const auto head = [](int status, std::map<std::string, std::string> headers = {},
                         std::optional<std::string> url = std::nullopt) {
        return HTTPEvent::headEvent(HTTPResponseHead{status, std::move(url), std::move(headers)});
    };
    const auto body = [](const std::string& text) {
        return HTTPEvent::bodyEvent(std::vector<std::uint8_t>(text.begin(), text.end()));
    };

    const AccountHTTPResponse twice = run({head(200, {{"a", "1"}}), head(500), body("ok"), HTTPEvent::endEvent()});
    EXPECT_EQ(twice.status, 200);
    EXPECT_EQ(textOf(twice.body), "ok");
    EXPECT_EQ(fetchFailureOf([&] { run({body("x"), HTTPEvent::endEvent()}); }), AccountOAuthError::connectionFailed);
    EXPECT_EQ(fetchFailureOf([&] {
                  run({head(200, {}, "https://elsewhere.example/x"), HTTPEvent::endEvent()});
              }),
              AccountOAuthError::signInFailed);
    EXPECT_EQ(run({head(200, {}, provider.issuer() + "/x?y"), HTTPEvent::endEvent()}).status, 200);
    EXPECT_EQ(run({head(200, {{"content-length", "abc"}}), HTTPEvent::endEvent()}).status, 200);
    EXPECT_EQ(run({head(200, {{"content-length", "-5"}}), HTTPEvent::endEvent()}).status, 200);
    EXPECT_EQ(fetchFailureOf([&] {
                  run({head(200, {{"content-length", "+131073"}}), HTTPEvent::endEvent()});
              }),
              AccountOAuthError::signInFailed);
    EXPECT_EQ(fetchFailureOf([&] {
                  run({head(200, {{"content-length", "99999999999999999999999"}})});
              }),
              AccountOAuthError::signInFailed);
    EXPECT_EQ(fetchFailureOf([&] { run({HTTPEvent::failedEvent()}); }), AccountOAuthError::connectionFailed);
    EXPECT_EQ(scripted->cancels.load(), static_cast<int>(scripted->sent.size()));

    // A token cancelled before the fetch: sent, then cancelled at once.
    const int cancelsBefore = scripted->cancels.load();
    token.cancel();
    scripted->script = {};
    EXPECT_EQ(fetchFailureOf([&] { oauth.fetch(provider.issuer() + "/x", "GET", {}, std::nullopt, config, token); }),
              AccountOAuthError::cancelled);
    EXPECT_EQ(scripted->cancels.load(), cancelsBefore + 1);
    EXPECT_EQ(scripted->sent.size(), 10u);
    std::this_thread::sleep_for(50ms);  // the script threads finish
}

TEST(AccountHTTPResponseTest, ContentTypeAndBodyErrors) {
    const auto response = [](int status, std::optional<std::string> type, std::string body,
                             std::optional<std::string> challenge = std::nullopt) {
        AccountHTTPResponse out;
        out.status = status;
        if (type) out.headers["content-type"] = *type;
        if (challenge) out.headers["www-authenticate"] = *challenge;
        out.body.assign(body.begin(), body.end());
        return out;
    };
    EXPECT_EQ(response(200, "application/json;charset=utf-8", "").contentType(), "application/json");
    EXPECT_EQ(response(200, "application/json ;charset=utf-8", "").contentType(), "application/json ");
    EXPECT_EQ(response(200, "Application/Json", "").contentType(), "Application/Json");
    EXPECT_FALSE(response(200, std::nullopt, "").contentType());

    struct Case {
        AccountHTTPResponse response;
        std::optional<AccountOAuthError::Value> expected;
    };
    const Case cases[] = {
        {response(200, "text/plain", "anything"), std::nullopt},
        {response(400, "application/json", R"({"error":"invalid_grant"})"), AccountOAuthError::sessionExpired},
        {response(401, "application/json", R"({"error":"invalid_token"})"), AccountOAuthError::sessionExpired},
        {response(400, "application/json;charset=utf-8", R"({"error":"invalid_grant"})"),
         AccountOAuthError::sessionExpired},
        {response(400, "Application/Json", R"({"error":"invalid_grant"})"), AccountOAuthError::signInFailed},
        {response(400, "application/json", R"({"error":"invalid_request"})"), AccountOAuthError::signInFailed},
        {response(400, "application/json", "not json"), AccountOAuthError::signInFailed},
        {response(500, "application/json", R"({"error":"invalid_grant"})"), AccountOAuthError::signInFailed},
        {response(401, "text/plain", "", "Bearer error=\"invalid_token\""), AccountOAuthError::sessionExpired},
        {response(401, "text/plain", "", "=broken"), AccountOAuthError::signInFailed},
        {response(302, std::nullopt, ""), AccountOAuthError::signInFailed},
    };
    for (const auto& c : cases) {
        if (c.expected) {
            EXPECT_EQ(fetchFailureOf([&] { AccountOAuth::checkBodyError(c.response); }), *c.expected)
                << c.response.status;
        } else {
            EXPECT_NO_THROW(AccountOAuth::checkBodyError(c.response));
        }
    }
}

TEST(WWWAuthenticateTest, ChallengeCounts) {
    struct Case {
        std::string value;
        std::size_t count;
    };
    const Case cases[] = {
        {"Bearer", 1},
        {"Bearer realm=\"example\", error=\"invalid_token\"", 1},
        {"Basic realm=\"x\", Bearer", 2},
        {"Newauth realm=\"apps\", type=1, title=\"Login to \\\"apps\\\"\", Basic realm=\"simple\"", 2},
        {"Negotiate a87421000492aa874209af8bc028==", 1},
        {"", 0},
        {"=x", 0},
        {"Bearer error=\"invalid_token", 0},
        {"Bearer, Basic", 2},
        {"Bearer error=invalid_token", 1},
        {"Bearer realm=\"a\"\n", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(WWWAuthenticate::challenges(c.value), c.count) << c.value;
}

TEST(WWWAuthenticateTest, LongValuesAreReadInLinearTime) {
    const std::string quoted = "Bearer realm=\"" + std::string(100 * 1024, 'q') + "\"";
    EXPECT_EQ(WWWAuthenticate::challenges(quoted), 1u);
    const std::string escaped = "Bearer realm=\"" + std::string(100 * 1024, '\\') + "\"";
    EXPECT_EQ(WWWAuthenticate::challenges(escaped), 1u);
    std::string many = "Bearer";
    for (int i = 0; i < 10000; ++i) many += " p" + std::to_string(i) + "=\"v\",";
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(WWWAuthenticate::challenges(many), 1u);
    // A guard against a read that goes back over the value: one of these 200 kB takes far longer.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    std::string schemes;
    for (int i = 0; i < 20000; ++i) schemes += (i ? ", S" : "S") + std::to_string(i);
    EXPECT_EQ(WWWAuthenticate::challenges(schemes), 20000u);
}

}  // namespace
}  // namespace orvane
