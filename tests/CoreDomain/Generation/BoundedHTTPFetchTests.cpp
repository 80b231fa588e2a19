/*
 * Tests the bounded fetch of a JSON answer from three sides: against a loopback server reached
 * through libcurl, against scripted event lists, and by direct calls of its static head checks.
 * The table tests turn an outcome into one string through `fetchFailure`, either "body: " and the
 * bytes or the error's message, so a case needs a single comparison. The tests of cancels and
 * deadlines hand the fetch a token that carries a clock, and the deadline has to be taken from
 * that same clock. Server answers are set per path before the request goes out, and request counts
 * or a closed connection then show what really reached the server.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "CoreDomain/Generation/BoundedHTTPFetch.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CorePlatform/Http/CurlHTTPTransport.hpp"
#include "support/ManualClock.hpp"
#include "support/OidcTestProvider.hpp"
#include "support/TempFiles.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace {

using test::OidcTestProvider;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Compared whole with the error's message, so a change of wording in the fetch has to be repeated
// here.
constexpr const char* kFailed = "The server request failed. Check the server, model, and API key.";
constexpr const char* kInvalidJSON = "The server returned an invalid or oversized JSON response.";
constexpr const char* kRedirect = "Server redirects are not allowed.";
constexpr const char* kTooLarge = "The server response exceeded the supported size limit.";

// Plays a fixed list of events on its own thread: for event orders a real
// server cannot produce.
class ScriptedTransport final : public HTTPTransport {
public:
    explicit ScriptedTransport(std::vector<HTTPEvent> events) : events_(std::move(events)) {}
    ~ScriptedTransport() override {
        // The player thread reads `events_` through `this`, so it has to end before the members
        // go. Destroying a thread that is still joinable would also terminate the process. Without
        // a `send` there is no thread to join.
        if (player_.joinable()) player_.join();
    }

    struct Exchange final : HTTPExchange {
        // Atomic because the player thread reads it between events while a cancel may set it from
        // another thread.
        std::atomic<bool> cancelled{false};
        void cancel() override { cancelled = true; }
    };

    // Returns at once and leaves the events to the player thread. One `send` per transport:
    // assigning a second thread over a joinable one terminates the process, so the test builds a
    // new transport for each case.
    std::shared_ptr<HTTPExchange> send(HTTPRequest request, EventHandler handler) override {
        sent = std::move(request);
        auto exchange = std::make_shared<Exchange>();
        last = exchange;
        // The thread holds its own reference to the exchange, so the flag outlives a caller that
        // drops the returned pointer.
        player_ = std::thread([this, exchange, handler = std::move(handler)] {
            for (const auto& event : events_) {
                // Looked at before each event, so nothing new is played after a cancel. An end
                // event does not stop the loop: what the script lists after it is still delivered,
                // which the "events after the end" case needs.
                if (exchange->cancelled) return;
                handler(event);
            }
        });
        return exchange;
    }

    HTTPRequest sent;
    std::shared_ptr<Exchange> last;

private:
    std::vector<HTTPEvent> events_;
    std::thread player_;
};

std::string textOf(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The prefix keeps a returned body apart from an error text. Other exception types pass through
// and fail the test. The deadline counts from the steady clock, so the tests whose token runs on
// another clock call the fetch themselves.
std::string fetchFailure(const BoundedHTTPFetch& fetch, HTTPRequest request, std::size_t cap,
                         std::chrono::milliseconds limit = 10s,
                         std::shared_ptr<GenerationCancellation> token = std::make_shared<GenerationCancellation>()) {
    try {
        const auto body = fetch.fetch(std::move(request), cap, token, Clock::now() + limit);
        return "body: " + textOf(body);
    } catch (const GenerationProviderError& error) {
        return error.message();
    }
}

class BoundedHTTPFetchTest : public ::testing::Test {
protected:
    BoundedHTTPFetchTest() : server(OidcTestProvider::Options{folder.path(), false, {}, "client"}) {}

    HTTPRequest get(const std::string& path) { return HTTPRequest{server.issuer() + path, "GET", {}, std::nullopt}; }
    void answer(const std::string& path, OidcTestProvider::Response response) {
        // The response is captured by value and copied out for each request, so the caller's local
        // may go and a repeated request gets the same answer.
        server.setOverride(
            path, [response](const OidcTestProvider::Request&, OidcTestProvider::Response& out) { out = response; });
    }
    static OidcTestProvider::Response json(int status, std::string body, std::string type = "application/json") {
        OidcTestProvider::Response response;
        response.status = status;
        response.headers = {{"Content-Type", std::move(type)}};
        response.body = std::move(body);
        return response;
    }

    // The order of these members matters: the server's options take the folder's path, so the
    // folder is built first and, as members are destroyed in reverse, removed only after the
    // server is gone.
    test::TempFolder folder{"orvane-fetch"};
    OidcTestProvider server;
    std::shared_ptr<CurlHTTPTransport> transport = std::make_shared<CurlHTTPTransport>();
    BoundedHTTPFetch fetch{transport};
};

TEST_F(BoundedHTTPFetchTest, AnswersOfTheLoopbackServer) {
    struct Case {
        const char* name;
        OidcTestProvider::Response response;
        std::size_t cap;
        std::string expected;
    };
    auto unannounced = json(200, R"({"a":[1,2,3]})", "application/json;charset=utf-8");
    // An empty string here means that no length is announced, so the head gives the fetch nothing
    // to hold against the cap. The chunk sizes make the body arrive in pieces that have to be
    // joined again.
    unannounced.contentLength = "";
    unannounced.chunks = {3, 4};
    auto letterLength = json(200, "{}");
    // Two bytes would fit the cap of 100 and the type is right, so only the malformed length can
    // cause the refusal.
    letterLength.contentLength = "12a";
    // Eleven announced bytes against a cap of 10 are refused from the head, with the invalid-JSON
    // text. The too-large text belongs to a body that outgrows the cap while it is being read.
    auto longLength = json(200, std::string(11, ' '));
    auto redirect = json(302, "{}");
    redirect.headers.emplace_back("Location", "/elsewhere");
    // 1 + 98 + 1 = 100 bytes, exactly the cap, must pass. The next body has 101 bytes and no
    // announced length, so the excess shows only while the body arrives.
    auto exact = json(200, "[" + std::string(98, ' ') + "]");
    auto oneMore = json(200, "[" + std::string(99, ' ') + "]");
    oneMore.contentLength = "";
    const std::vector<Case> cases = {
        {"no length, charset", unannounced, 100, R"(body: {"a":[1,2,3]})"},
        {"text/plain", json(200, "{}", "text/plain"), 100, kInvalidJSON},
        {"length with a letter", letterLength, 100, kInvalidJSON},
        {"length above the cap", longLength, 10, kInvalidJSON},
        {"302", redirect, 100, kRedirect},
        {"500", json(500, "{}"), 100, "The server rejected the request (HTTP 500)."},
        {"401", json(401, "{}"), 100, "The server rejected the request (HTTP 401)."},
        {"204", json(204, ""), 100, "The server returned an empty response."},
        {"exactly the cap", exact, 100, "body: " + exact.body},
        {"one byte over an unannounced cap", oneMore, 100, kTooLarge},
    };
    for (const auto& c : cases) {
        answer("/v1/answer", c.response);
        EXPECT_EQ(fetchFailure(fetch, get("/v1/answer"), c.cap), c.expected) << c.name;
    }
    // The redirect was not followed.
    EXPECT_EQ(server.requestCount("/elsewhere"), 0U);
}

TEST_F(BoundedHTTPFetchTest, ACancelWhileTheServerHoldsItsAnswerEndsTheFetch) {
    auto held = json(200, "{}");
    // Keeps the answer back until `release` is called at the end of the test.
    held.hold = true;
    answer("/v1/slow", held);
    auto token = std::make_shared<GenerationCancellation>();
    // Cancelled once the server holds the request; how promptly is the next test's.
    std::thread canceller([&] {
        // The result is not needed: if the request never shows up, the cancel still follows and
        // the fetch can end.
        server.waitForRequests("/v1/slow", 1, testing::generousWait);
        token->cancel();
    });
    std::string message;
    try {
        // Far past any wait here: a fetch that the cancel did not end times out instead.
        fetch.fetch(get("/v1/slow"), 100, token, Clock::now() + 2 * testing::generousWait);
    } catch (const GenerationProviderError& error) {
        message = error.message();
    }
    // The thread uses locals of this test by reference, so it is joined before anything below can
    // leave the scope.
    canceller.join();
    EXPECT_EQ(message, "The request was cancelled.");
    // A cancelled token refuses before anything is sent.
    EXPECT_EQ(fetchFailure(fetch, get("/v1/slow"), 100, 1s, token), "The request was cancelled.");
    // Still one request after two fetches, which proves that the second was refused without being
    // sent.
    EXPECT_EQ(server.requestCount("/v1/slow"), 1U);
    server.release("/v1/slow");
}

// A clock the test holds still: its time never moves, so a wait on it ends
// only when its condition is notified.
class StoppedClock final : public WorkClock {
public:
    TimePoint now() const override { return TimePoint{}; }
    void waitUntil(std::condition_variable& condition, MutexLock<Mutex>& lock, TimePoint deadline) const
        ORVANE_REQUIRES(lock) override {
        // A deadline not after the still time returns without waiting, as a passed deadline would
        // on a running clock. With a deadline of `now() + 1h` the wait has no time limit and
        // relies on a notification.
        if (deadline > now()) lock.wait(condition);
    }
};

TEST_F(BoundedHTTPFetchTest, ACancelIsPromptAndCancelsTheExchange) {
    struct Case {
        const char* name;
        std::shared_ptr<const WorkClock> clock;
    };
    const std::vector<Case> cases = {
        {"system clock", WorkClock::system()},
        // No time passes on it: a cancel noticed only when some time is up is never noticed.
        {"stopped clock", std::make_shared<StoppedClock>()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server, held by pointer so that the failure path below can
        // destroy it early and thereby close the connection.
        test::TempFolder silentFolder{"orvane-fetch-silent"};
        // Never answers: only the client's close ends its connection.
        auto silent =
            std::make_unique<OidcTestProvider>(OidcTestProvider::Options{silentFolder.path(), false, {}, "client"});
        silent->setOverride(
            "/v1/silent", [](const OidcTestProvider::Request&, OidcTestProvider::Response& out) { out.stall = true; });
        const auto token = std::make_shared<GenerationCancellation>(c.clock);
        // An hour ahead: a wait that the cancel did not end outlasts the test's guard.
        const auto deadline = c.clock->now() + 1h;
        // The URL is copied into the lambda because the server it came from may be destroyed while
        // the fetch is still running.
        auto fetching = testing::aside([this, url = silent->issuer() + "/v1/silent", token, deadline] {
            try {
                return "body: " + textOf(fetch.fetch(HTTPRequest{url, "GET", {}, std::nullopt}, 100, token, deadline));
            } catch (const GenerationProviderError& error) {
                return error.message();
            }
        });
        // Kept and judged only after the cancel: a failed assertion leaves the test, and by then
        // the fetch must already have been told to stop.
        const bool asked = silent->waitForRequests("/v1/silent", 1, testing::generousWait);
        token->cancel();
        ASSERT_TRUE(asked) << "the request never reached the server";
        // Nothing but the cancel can end the fetch now; the wait guards against a hang.
        const bool ended = fetching.wait_for(testing::generousWait) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the cancel did not end the fetch";
        if (!ended) {
            // The server's end closes the connection, which lets a fetch that missed the cancel go.
            silent.reset();
            continue;
        }
        ASSERT_TRUE(testing::readyWithin(fetching, "`fetching` to end"));
        EXPECT_EQ(fetching.get(), "The request was cancelled.");
        // Shows that the exchange itself was ended and not just abandoned. The transport still
        // lives in the fixture here, so its destruction cannot be what closed the connection.
        EXPECT_TRUE(silent->waitForPeerClose("/v1/silent", 1, testing::generousWait)) << "the exchange went on";
    }
}

TEST_F(BoundedHTTPFetchTest, ASilentServerTimesOutAtTheDeadline) {
    auto stalled = json(200, "{}");
    stalled.stall = true;
    answer("/v1/never", stalled);
    // On a clock the test moves: the fetch waits for its deadline, however long the server is silent, and no
    // longer.
    const auto clock = std::make_shared<testing::ManualClock>();
    const auto token = std::make_shared<GenerationCancellation>(clock);
    auto failing = testing::aside([&] {
        try {
            return "body: " + textOf(fetch.fetch(get("/v1/never"), 100, token, clock->now() + 300ms));
        } catch (const GenerationProviderError& error) {
            return error.message();
        }
    });
    // Has to come before the clock moves. The fetch's thread computes `now() + 300ms` itself, so
    // had the clock already stood at 299 ms, the deadline would be 599 ms and the steps below
    // would miss it.
    EXPECT_NE(clock->waitForWaiter(300ms), "(none)") << "the fetch waits for no deadline";
    clock->advanceTo(299ms);
    // These 50 ms are real time, in which a fetch that wrongly woke at 299 ms would show itself.
    // The manual clock stands still meanwhile.
    EXPECT_EQ(failing.wait_for(50ms), std::future_status::timeout) << "the fetch ended before its deadline";
    clock->advanceTo(300ms);
    ASSERT_EQ(failing.wait_for(testing::generousWait), std::future_status::ready);
    EXPECT_EQ(failing.get(), "The server request timed out. Check the server or try a shorter transcript.");
}

TEST_F(BoundedHTTPFetchTest, ATransportFailureIsTheRequestFailedMessage) {
    auto closing = json(200, std::string(100, ' '));
    // The connection closes after 10 of the 100 body bytes. The cap of 1000 is far away, so the
    // failure comes from the cut alone.
    closing.closeAfter = 10;
    answer("/v1/cut", closing);
    EXPECT_EQ(fetchFailure(fetch, get("/v1/cut"), 1000), kFailed);
    // Nothing listens on the discard port of the loopback address.
    EXPECT_EQ(fetchFailure(fetch, HTTPRequest{"http://127.0.0.1:9/v1/models", "GET", {}, {}}, 1000), kFailed);
}

TEST(BoundedHTTPFetchScripted, EventOrdersARealServerCannotProduce) {
    // The URL is the one the answer claims to come from. It is optional because an absent URL, an
    // empty one and a different one are separate cases below.
    const auto head = [](std::optional<std::string> url) {
        HTTPResponseHead h;
        h.status = 200;
        h.url = std::move(url);
        h.headers = {{"content-type", "application/json"}};
        return HTTPEvent::headEvent(h);
    };
    const std::string url = "http://127.0.0.1:1/v1/models";
    // 16,385 chunks of one byte stay far below the cap of 1,000,000 bytes, so what refuses them is
    // the number of chunks. The list after this one has 16,384 and must pass, which pins the limit
    // from both sides.
    std::vector<HTTPEvent> manyChunks{head(url)};
    for (int i = 0; i < 16'385; ++i) manyChunks.push_back(HTTPEvent::bodyEvent({' '}));
    manyChunks.push_back(HTTPEvent::endEvent());
    std::vector<HTTPEvent> mostChunks{head(url)};
    for (int i = 0; i < 16'384; ++i) mostChunks.push_back(HTTPEvent::bodyEvent({' '}));
    mostChunks.push_back(HTTPEvent::endEvent());
    struct Case {
        const char* name;
        std::vector<HTTPEvent> events;
        std::string expected;
    };
    // Bodies such as "1", nothing at all or a run of spaces come back unchanged: the fetch checks
    // the announced type and the size, and leaves parsing to its caller.
    const std::vector<Case> cases = {
        {"another URL answered", {head("http://127.0.0.1:1/v1/other"), HTTPEvent::endEvent()}, kRedirect},
        {"an empty URL is no redirect", {head(""), HTTPEvent::bodyEvent({'1'}), HTTPEvent::endEvent()}, "body: 1"},
        {"no URL is no redirect", {head(std::nullopt), HTTPEvent::endEvent()}, "body: "},
        {"16,385 chunks", manyChunks, kTooLarge},
        {"16,384 chunks", mostChunks, "body: " + std::string(16'384, ' ')},
        {"body without a head", {HTTPEvent::bodyEvent({'1'}), HTTPEvent::endEvent()}, kFailed},
        {"end without a head", {HTTPEvent::endEvent()}, kFailed},
        {"failed after the head", {head(url), HTTPEvent::bodyEvent({'1'}), HTTPEvent::failedEvent()}, kFailed},
        {"a second head is ignored",
         {head(url), head("http://elsewhere/"), HTTPEvent::bodyEvent({'2'}), HTTPEvent::endEvent()},
         "body: 2"},
        {"events after the end are ignored",
         {head(url), HTTPEvent::endEvent(), HTTPEvent::bodyEvent({'9'}), HTTPEvent::failedEvent()},
         "body: "},
    };
    for (const auto& c : cases) {
        auto transport = std::make_shared<ScriptedTransport>(c.events);
        BoundedHTTPFetch fetch{transport};
        EXPECT_EQ(fetchFailure(fetch, HTTPRequest{url, "GET", {}, {}}, 1'000'000), c.expected) << c.name;
        // Successful cases stop here, since a cancel is demanded only of failures.
        if (c.expected.starts_with("body: ")) continue;
        // Every failure cancels the exchange.
        EXPECT_TRUE(transport->last->cancelled) << c.name;
    }
}

// Several heads break more than one rule at once, so the message tells which check comes first.
// The first has a foreign URL, status 500 and a plain-text type, and the redirect wins. Status 399
// on the right URL is still a redirect, while 199 is a rejection.
TEST(BoundedHTTPFetchHeads, RefusalsInTheirOrder) {
    const std::string url = "http://127.0.0.1:1/v1/models";
    const auto head = [&](int status, std::map<std::string, std::string> headers, std::optional<std::string> at) {
        return HTTPResponseHead{status, std::move(at), std::move(headers)};
    };
    const std::map<std::string, std::string> plain{{"content-type", "text/plain"}};
    EXPECT_EQ(BoundedHTTPFetch::refusal(head(500, plain, "http://x/"), url, 10), kRedirect);
    EXPECT_EQ(BoundedHTTPFetch::refusal(head(399, plain, url), url, 10), kRedirect);
    EXPECT_EQ(BoundedHTTPFetch::refusal(head(199, plain, url), url, 10), "The server rejected the request (HTTP 199).");
    // The type is judged before the empty status: 204 with plain text is invalid JSON, while 205
    // with a JSON type gets as far as the empty-response message.
    EXPECT_EQ(BoundedHTTPFetch::refusal(head(204, plain, url), url, 10), kInvalidJSON);
    EXPECT_EQ(BoundedHTTPFetch::refusal(head(200, {}, url), url, 10), kInvalidJSON);
    EXPECT_EQ(BoundedHTTPFetch::refusal(head(205, {{"content-type", "application/json"}}, url), url, 10),
              "The server returned an empty response.");
    // libcurl itself fails an answer with an empty length, so only the head check sees one.
    for (const char* length : {"", "99999999999999999999999", "1 0", "+1"}) {
        // A length has to be digits only and has to fit the number type: nothing at all, an
        // overflowing value, an inner space and a sign are each refused.
        EXPECT_EQ(BoundedHTTPFetch::refusal(
                      head(200, {{"content-type", "application/json"}, {"content-length", length}}, url), url, 10),
                  kInvalidJSON)
            << length;
    }
    // Leading zeros are allowed: "0010" reads as 10, which equals the cap, and no value means that
    // the head is accepted.
    EXPECT_EQ(BoundedHTTPFetch::refusal(
                  head(200, {{"content-type", "application/json"}, {"content-length", "0010"}}, url), url, 10),
              std::nullopt);
}

// The type matches in any letter case, and a parameter may follow only directly after the type. A
// "+json" suffix needs something before it and must end the type, so "application/+json" and
// "application/a+jsonx" are refused. Spaces before, inside or after the type refuse it too.
TEST(BoundedHTTPFetchHeads, JSONContentTypes) {
    for (const char* accepted : {"application/json", "Application/JSON", "application/json;charset=utf-8",
                                 "application/problem+json", "application/vnd.a+json;v=1", "application/a+b+json"}) {
        EXPECT_TRUE(BoundedHTTPFetch::isJSONContentType(accepted)) << accepted;
    }
    for (const char* refused : {" application/json", "application/json ;x", "application/x json", "text/json", "",
                                "application/+json", "application/jsonx", "application/a+jsonx", "application/json "}) {
        EXPECT_FALSE(BoundedHTTPFetch::isJSONContentType(refused)) << refused;
    }
}

}  // namespace
}  // namespace orvane
