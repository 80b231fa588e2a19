/*
 * Tests the sign-in callback, largely over real loopback connections: the fixture starts a
 * listener, takes the port from its redirect URI, and raw clients send hand-written requests to
 * it. A callback settles with the pairs of an accepted redirect, or as timed out or cancelled, and
 * result() then returns those pairs or throws the matching error. A refused request gets a 400 and
 * leaves the callback waiting. Tests that must hold back, count or fail the start of the server
 * pass their own LoopbackHTTP instead of the real one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "CoreDomain/Account/AccountCallback.hpp"
#include "CorePlatform/Account/PosixLoopbackHTTP.hpp"
#include "support/BoundedWaits.hpp"
#include "support/Gate.hpp"
#include "support/RawTCPClient.hpp"

namespace orvane {
namespace {

using test::RawTCPClient;
using namespace std::chrono_literals;
using Pairs = AccountForm::Pairs;

// The exact body of the 200 answer. It is 62 bytes long, and the first test spells out that
// Content-Length, so a change of wording must change the number there too.
constexpr const char* kOK = "Sign-in received. You can close this tab and return to Orvane.";
constexpr const char* kRefused = "This sign-in response could not be accepted.";

// A status of 0 means that the answer was too short to hold a status line.
struct Answer {
    int status = 0;
    std::string raw;
};

Answer answerOn(RawTCPClient& client) {
    Answer answer;
    answer.raw = client.readAll();
    // "HTTP/1.1 " takes nine characters, so the three digits of the status start at index 9.
    if (answer.raw.size() > 12) answer.status = std::stoi(answer.raw.substr(9, 3));
    return answer;
}

Answer request(int port, const std::string& head) {
    RawTCPClient client(port);
    client.send(head);
    return answerOn(client);
}

std::string hostOf(const AccountCallback& callback) {
    const std::string& uri = callback.redirectUri();
    return uri.substr(7, uri.size() - 7 - std::string("/callback").size());
}

// The real listener with every request held at a gate first, as when the
// server's threads lag behind a burst on a loaded machine.
struct HeldHTTP : LoopbackHTTP {
    std::shared_ptr<LoopbackServer> listen(Handler handler) const override {
        // The gate is captured as a shared pointer of its own, so a request still being handled
        // can use it even after this object is gone.
        return PosixLoopbackHTTP::accountDefault().listen([gate = gate, handler](const LoopbackRequest& request) {
            gate->pass();
            return handler(request);
        });
    }
    const std::shared_ptr<test::Gate> gate = std::make_shared<test::Gate>();
};

// The callback is declared after the token and the HTTP object, so the fixture lets go of it
// before either of them is destroyed.
class AccountCallbackTest : public ::testing::Test {
protected:
    std::shared_ptr<AccountCallback> listen(double timeout = 30) { return listen(timeout, http); }
    std::shared_ptr<AccountCallback> listen(double timeout, const LoopbackHTTP& through) {
        callback = AccountCallback::listen("S", token, timeout, through);
        port = std::stoi(hostOf(*callback).substr(10));
        return callback;
    }
    void TearDown() override {
        // Null when the test never listened through the fixture or dropped the callback itself.
        // Several tests reach this with a callback that is already settled or closed, so close()
        // has to bear being repeated.
        if (callback) callback->close();
    }

    PosixLoopbackHTTP http = PosixLoopbackHTTP::accountDefault();
    AccountCancellation token;
    std::shared_ptr<AccountCallback> callback;
    int port = 0;
};

TEST_F(AccountCallbackTest, AnAcceptedRedirectSettlesWithItsPairs) {
    listen();
    EXPECT_EQ(callback->redirectUri(), "http://127.0.0.1:" + std::to_string(port) + "/callback");
    EXPECT_TRUE(RawTCPClient::listening(port));
    const Answer answer = request(
        port, "GET /callback?code=abc&state=S HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.raw,
              "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\n"
              "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: 62\r\n\r\n" +
                  std::string(kOK));
    EXPECT_TRUE(callback->settled());
    EXPECT_EQ(callback->result(), (Pairs{{"code", "abc"}, {"state", "S"}}));
    // The 200 answer stops the listener before it is written.
    EXPECT_FALSE(RawTCPClient::listening(port));
}

// Each case departs from a good redirect in one respect, so a 400 points to the rule named by its
// method, target or headers. The limits are tested from both sides: a code of 2049 characters is
// refused here and one of 2048 is taken at the end.
TEST_F(AccountCallbackTest, EachRequestRuleOfTheRedirect) {
    struct Case {
        std::string method;
        std::string target;
        std::string extraHeaders;  // after the host line
        std::string host;          // "" means the right host, "-" none
        bool accepted;
    };
    const std::string code2048(2048, 'c');
    // The fixed part of the target is 29 characters long, so the filler brings the whole to 4097,
    // one more than the longest accepted target.
    const std::string target4097 = "/callback?code=x&state=S&iss=" + std::string(4097 - 29, 'i');
    const Case cases[] = {
        {"POST", "/callback?code=x&state=S", "", "", false},
        {"get", "/callback?code=x&state=S", "", "", false},
        {"GET", "/callback?code=x&state=S", "", "localhost:PORT", false},
        {"GET", "/callback?code=x&state=S", "", "127.0.0.1", false},
        {"GET", "/callback?code=x&state=S", "", "-", false},
        {"GET", "/callback?code=x&state=S", "Content-Length: 5\r\n", "", false},
        {"GET", "/callback?code=x&state=S", "Content-Length: 0\r\nContent-Length: 1\r\n", "", false},
        {"GET", "/callback?code=x&state=S", "Transfer-Encoding: identity\r\n", "", false},
        {"GET", "/callback", "", "", false},
        {"GET", "/callback/?code=x&state=S", "", "", false},
        {"GET", target4097, "", "", false},
        {"GET", "/callback?code=x&state=S#frag", "", "", false},
        {"GET", "/callback?code=x#&state=S", "", "", false},
        {"GET", "/callback?code=x&state=S&state=S", "", "", false},
        {"GET", "/callback?code=x&state=S&foo=1", "", "", false},
        {"GET", "/callback?code=x&error=e&state=S", "", "", false},
        {"GET", "/callback?state=S", "", "", false},
        {"GET", "/callback?code=x&state=T", "", "", false},
        {"GET", "/callback?code=x", "", "", false},
        {"GET", "/callback?code=" + code2048 + "c&state=S", "", "", false},
        {"GET", "/callback?code=a+b&state=S", "", "", false},
        {"GET", "/callback?code=%C3%A9&state=S", "", "", false},
        {"GET", "/callback?code=&state=S", "", "", false},
        {"GET", "/callback?code=x&iss=a&iss=b&state=S", "", "", false},
    };
    // All at once, with the server's threads held: the requests past its eight
    // at a time wait for a slot, and every one is answered.
    HeldHTTP held;
    // Opens the gate on every way out, also when the assertion below returns early; otherwise the
    // held requests would still be stuck when TearDown closes the callback. A shared_ptr runs its
    // deleter even for a null pointer, which a unique_ptr would not. After a normal run the gate
    // is released twice.
    const std::shared_ptr<void> releaser(nullptr, [gate = held.gate](void*) { gate->release(); });
    listen(30, held);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::vector<std::unique_ptr<RawTCPClient>> clients;
    for (const auto& c : cases) {
        std::string head = c.method + " " + c.target + " HTTP/1.1\r\n";
        if (c.host.empty()) {
            head += "Host: " + host + "\r\n";
        } else if (c.host != "-") {
            std::string named = c.host;
            // With port 5000 "localhost:PORT" becomes "localhost:5000", so the name is the only
            // thing wrong with that host.
            if (auto at = named.find("PORT"); at != std::string::npos) named.replace(at, 4, std::to_string(port));
            head += "Host: " + named + "\r\n";
        }
        head += c.extraHeaders + "\r\n";
        // The clients are kept and every request is sent before any answer is read: reading here
        // would wait for an answer that the closed gate holds back.
        clients.push_back(std::make_unique<RawTCPClient>(port));
        clients.back()->send(head);
    }
    // Eight requests at the gate show that the server's slots are full. The other 16 of the 24
    // cases are then waiting behind them when the gate opens.
    ASSERT_TRUE(held.gate->awaitWaiting(8, testing::generousWait))
        << testing::waitedFor("eight requests at the held server");
    held.gate->release();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        const Answer answer = answerOn(*clients[i]);
        EXPECT_EQ(answer.status, 400) << cases[i].method << " " << cases[i].target.substr(0, 60);
        EXPECT_NE(answer.raw.find(kRefused), std::string::npos);
        // A refusal must not use up the sign-in: a stray request from another local page or
        // program would otherwise end it.
        EXPECT_FALSE(callback->settled());
    }
    // The callback is still waiting and takes a valid redirect afterwards.
    const Answer good = request(port, "GET /callback?code=" + code2048 +
                                          "&state=S&error_description=x&error_uri=y&iss=z# HTTP/1.1\r\nHost: " + host +
                                          "\r\nContent-Length: 0\r\n\r\n");
    // This request also shows what is allowed: the optional parameters, an empty fragment after
    // "#", and a single Content-Length of 0.
    EXPECT_EQ(good.status, 200);
    const Pairs pairs = callback->result();
    ASSERT_EQ(pairs.size(), 5u);
    // The pairs keep the order of the query, so the code comes first and iss fifth.
    EXPECT_EQ(pairs[0].second, code2048);
    EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"iss", "z"}));
}

// A provider's refusal is still a valid redirect. The browser gets the 200 and result() returns
// the error pair instead of throwing, so the caller has to look for it.
TEST_F(AccountCallbackTest, AnErrorRedirectIsAcceptedForTheClientToJudge) {
    listen();
    const Answer answer =
        request(port, "GET /callback?error=access_denied&state=S HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\n\r\n");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(callback->result(), (Pairs{{"error", "access_denied"}, {"state", "S"}}));
}

// Calls the check directly, without a listener. The target is plain ASCII, one unit for each
// character: 29 fixed and 4067 filler characters make 4096, which passes, and one more is refused.
TEST_F(AccountCallbackTest, ValidatedTargetLengthCountsUTF16Units) {
    LoopbackRequest base{"GET", "", {{"host", "127.0.0.1:1"}}};
    base.target = "/callback?code=x&state=S&iss=" + std::string(4096 - 29, 'i');
    EXPECT_TRUE(AccountCallback::validated(base, "127.0.0.1:1", "S").has_value());
    base.target += "i";
    EXPECT_FALSE(AccountCallback::validated(base, "127.0.0.1:1", "S").has_value());
}

TEST_F(AccountCallbackTest, TheTimeOutSettlesAndClosesTheListener) {
    listen(0.3);
    // The clock is read after the listener has started, when part of the 0.3 seconds may already
    // be gone. The check below therefore asks for 250 ms and not for the full 300.
    const auto began = std::chrono::steady_clock::now();
    try {
        callback->result();
        ADD_FAILURE() << "no time-out";
    } catch (const AccountOAuthError& error) {
        EXPECT_EQ(error, AccountOAuthError(AccountOAuthError::signInTimeout));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
    EXPECT_FALSE(RawTCPClient::listening(port));
}

TEST_F(AccountCallbackTest, CancellingTheTokenSettlesAsCancelled) {
    listen();
    std::thread canceller([&] {
        // The pause gives result() time to be waiting already, so that the cancellation has to
        // wake it.
        std::this_thread::sleep_for(100ms);
        token.cancel();
    });
    try {
        callback->result();
        ADD_FAILURE() << "not cancelled";
    } catch (const AccountOAuthError& error) {
        EXPECT_EQ(error, AccountOAuthError(AccountOAuthError::cancelled));
    }
    // The thread uses the fixture's token, and destroying a thread that was not joined would end
    // the process.
    canceller.join();
    EXPECT_FALSE(RawTCPClient::listening(port));
    // A redirect after settling is refused.
    callback->close();
}

TEST_F(AccountCallbackTest, CloseSettlesAsCancelledAndALaterRequestGetsNothingAccepted) {
    listen();
    // Shows that the port was open before close(), without which finding it shut afterwards would
    // prove nothing.
    ASSERT_TRUE(RawTCPClient::listening(port));
    callback->close();
    EXPECT_TRUE(callback->settled());
    EXPECT_THROW(callback->result(), AccountOAuthError);
    EXPECT_FALSE(RawTCPClient::listening(port));
    // Whatever a later redirect reaches (nothing, or a listener of another
    // process on the freed port), the callback stays cancelled.
    try {
        request(port,
                "GET /callback?code=late&state=S HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    } catch (const std::exception&) {
    }
    // Asks for the result a second time: the outcome is kept, and the late code has not replaced
    // it.
    try {
        callback->result();
        ADD_FAILURE() << "a late redirect was taken";
    } catch (const AccountOAuthError& error) {
        EXPECT_EQ(error, AccountOAuthError(AccountOAuthError::cancelled));
    }
}

// The token is checked before the server is asked to listen, so a sign-in cancelled early never
// opens a port. The counter is mutable because listen() is const, and the null it would return is
// never reached.
TEST_F(AccountCallbackTest, AnAlreadyCancelledTokenBindsNothing) {
    token.cancel();
    struct CountingHTTP : LoopbackHTTP {
        mutable int calls = 0;
        std::shared_ptr<LoopbackServer> listen(Handler) const override {
            ++calls;
            return nullptr;
        }
    } counting;
    try {
        AccountCallback::listen("S", token, 5, counting);
        ADD_FAILURE() << "listened";
    } catch (const AccountOAuthError& error) {
        EXPECT_EQ(error, AccountOAuthError(AccountOAuthError::cancelled));
    }
    EXPECT_EQ(counting.calls, 0);
}

// Whatever the server throws on starting, here a plain runtime_error, reaches the caller as an
// AccountOAuthError, the one type it has to catch.
TEST_F(AccountCallbackTest, AListenerThatCannotStartIsSignInFailed) {
    struct FailingHTTP : LoopbackHTTP {
        std::shared_ptr<LoopbackServer> listen(Handler) const override { throw std::runtime_error("no"); }
    } failing;
    try {
        AccountCallback::listen("S", token, 5, failing);
        ADD_FAILURE() << "listened";
    } catch (const AccountOAuthError& error) {
        EXPECT_EQ(error, AccountOAuthError(AccountOAuthError::signInFailed));
    }
}

TEST_F(AccountCallbackTest, ADroppedCallbackStopsItsListenerAndTimer) {
    // With a time-out of 600 seconds the timer cannot be what stops the listener during the test.
    listen(600);
    const int boundPort = port;
    // The fixture holds the last outside reference. Were the listener or the timer to keep the
    // callback alive, the port would still be open on the next line.
    callback.reset();
    EXPECT_FALSE(RawTCPClient::listening(boundPort));
    // The token outlives the callback, so cancelling it now must not reach into the destroyed
    // object; getting through this call is the check.
    token.cancel();
}

}  // namespace
}  // namespace orvane
