/*
 * Sends requests through a libcurl-based HTTP transport to test providers on loopback and checks
 * the events each handler receives. Most tests script an answer for a path with setOverride before
 * sending, wait until an HTTPCollector holds a terminal event, and then compare the head, the body
 * and the requests the provider recorded. Cancel tests wait on the provider's side instead,
 * because a cancelled exchange delivers no terminal event. The fixture's provider speaks TLS with
 * a certificate its transport is given; tests that need plain HTTP, a foreign certificate or other
 * options build their own provider or transport.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "CorePlatform/Http/CurlHTTPTransport.hpp"
#include "support/HTTPCollector.hpp"
#include "support/OidcTestProvider.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

using test::HTTPCollector;
using test::OidcTestProvider;
using Kind = HTTPEvent::Kind;
using namespace std::chrono_literals;

class CurlHTTPTransportTest : public ::testing::Test {
protected:
    // The transport is given this provider's certificate file, which is what lets its handshakes
    // succeed. AnUntrustedCertificateFails shows both a foreign provider and a transport without
    // the file being refused.
    CurlHTTPTransportTest()
        : provider(OidcTestProvider::Options{folder.path(), true, {}, "client"}),
          transport(CurlHTTPTransport::TestOptions{provider.certificateFile().string(), {}}) {}

    // The path is appended to the issuer as it stands, so it has to begin with a slash. The body
    // is nullopt, not an empty vector: the request has no body at all.
    HTTPRequest get(const std::string& path, std::map<std::string, std::string> headers = {}) {
        return HTTPRequest{provider.issuer() + path, "GET", std::move(headers), std::nullopt};
    }

    // Declaration order matters: the folder must exist before the provider takes its path, and the
    // provider before the transport asks for its certificate file. Destruction runs in reverse, so
    // the transport goes while its server is still up.
    test::TempFolder folder{"orvane-http"};
    OidcTestProvider provider;
    CurlHTTPTransport transport;
};

TEST_F(CurlHTTPTransportTest, AnUnparseableURLFailsBeforeSendReturns) {
    for (const char* url : {"", "not a url", "https://exa mple.com/"}) {
        HTTPCollector collector;
        // There is no wait between send and the check, so the failed event must already be in the
        // collector when send returns.
        transport.send(HTTPRequest{url, "GET", {}, std::nullopt}, collector.handler());
        EXPECT_EQ(collector.kinds(), std::vector<Kind>{Kind::failed}) << url;
    }
}

// The caller decides what to do with a redirect, so the 302 has to arrive like any other answer,
// with its headers and body.
TEST_F(CurlHTTPTransportTest, ARedirectIsDeliveredNotFollowed) {
    provider.setOverride("/echo", [](const auto&, OidcTestProvider::Response& response) {
        response.status = 302;
        response.headers = {{"Location", "/elsewhere"}, {"Content-Type", "text/plain"}};
        response.body = "moved";
    });
    HTTPCollector collector;
    auto exchange = transport.send(get("/echo"), collector.handler());
    ASSERT_TRUE(collector.waitTerminal());
    // A null head means no head event came; stopping here keeps the checks below from
    // dereferencing it.
    ASSERT_NE(collector.head(), nullptr);
    EXPECT_EQ(collector.head()->status, 302);
    EXPECT_EQ(collector.head()->headers.at("location"), "/elsewhere");
    EXPECT_EQ(collector.head()->headers.at("content-type"), "text/plain");
    // The head carries the URL that was asked for, not the Location target.
    EXPECT_EQ(collector.head()->url, provider.issuer() + "/echo");
    EXPECT_EQ(collector.body(), "moved");
    EXPECT_EQ(collector.kinds().back(), Kind::end);
    EXPECT_EQ(collector.kinds().front(), Kind::head);
    // A followed redirect would have left a second request, for /elsewhere, in the provider's
    // record.
    EXPECT_EQ(provider.requests().size(), 1u);
}

TEST_F(CurlHTTPTransportTest, HeaderNamesAreLowerCasedAndRepeatsJoined) {
    provider.setOverride("/echo", [](const auto&, OidcTestProvider::Response& response) {
        response.headers = {{"Content-Type", "application/json"},
                            {"WWW-Authenticate", "Basic realm=\"a\""},
                            {"X-Spaced", "   padded value  "},
                            {"www-authenticate", "Bearer"}};
    });
    HTTPCollector collector;
    auto exchange = transport.send(get("/echo"), collector.handler());
    ASSERT_TRUE(collector.waitTerminal());
    const auto& headers = collector.head()->headers;
    EXPECT_EQ(headers.at("content-type"), "application/json");
    // The two spellings differ only in case, so they share one lower-case key. Their values are
    // joined in arrival order with a comma and a space.
    EXPECT_EQ(headers.at("www-authenticate"), "Basic realm=\"a\", Bearer");
    // Only the outer spaces go; the one between the words stays.
    EXPECT_EQ(headers.at("x-spaced"), "padded value");
    EXPECT_FALSE(headers.count("Content-Type"));
}

TEST_F(CurlHTTPTransportTest, AConnectionClosedMidBodyFailsAfterTheHead) {
    provider.setOverride("/echo", [](const auto&, OidcTestProvider::Response& response) {
        response.body = std::string(50000, 'b');
        // The body assertion below expects exactly 20000 bytes, so this cut leaves 30000 of the
        // announced 50000 unsent.
        response.closeAfter = 20000;
    });
    HTTPCollector collector;
    auto exchange = transport.send(get("/echo"), collector.handler());
    ASSERT_TRUE(collector.waitTerminal());
    const auto kinds = collector.kinds();
    EXPECT_EQ(kinds.front(), Kind::head);
    EXPECT_EQ(kinds.back(), Kind::failed);
    // How the bytes are split into body events is left open, so only a lower bound is checked.
    EXPECT_GE(std::count(kinds.begin(), kinds.end(), Kind::body), 1);
    // Bytes that arrived before the break are still delivered; a consumer must take the final
    // failed event, not the presence of a body, as the verdict.
    EXPECT_EQ(collector.body().size(), 20000u);
}

TEST_F(CurlHTTPTransportTest, NothingIsDeliveredAfterCancel) {
    provider.setOverride("/echo", [](const auto&, OidcTestProvider::Response& response) {
        response.body = std::string(400, 'c');
        // Forty pieces of ten bytes make up the 400, so body data is still to come when the head
        // is handled.
        response.chunks = std::vector<std::size_t>(40, 10);
    });
    // Cancelled from inside the handler on the head.
    auto state = std::make_shared<std::pair<std::mutex, std::vector<Kind>>>();
    // The handler needs the exchange that send returns, yet it must be built before send is
    // called. The shared box closes that gap.
    auto exchangeBox = std::make_shared<std::shared_ptr<HTTPExchange>>();
    std::mutex boxLock;
    {
        // The lock is held until the box is filled. A head that arrives on a transport thread
        // before the assignment waits on boxLock instead of calling cancel through a null pointer.
        std::lock_guard guard(boxLock);
        *exchangeBox = transport.send(get("/echo"), [state, exchangeBox, &boxLock](const HTTPEvent& event) {
            {
                // The kind is recorded before boxLock is taken, so an event delivered after the
                // cancel would show up in the list.
                std::lock_guard guard(state->first);
                state->second.push_back(event.kind);
            }
            std::lock_guard guard(boxLock);
            if (event.kind == Kind::head) (*exchangeBox)->cancel();
        });
    }
    // Once the provider stopped writing, only a late delivery is left to come.
    ASSERT_TRUE(provider.waitForAnswered("/echo", 1, 20s));
    std::this_thread::sleep_for(100ms);
    {
        std::lock_guard guard(state->first);
        // Exactly one head: neither a body nor a terminal event may follow a cancel made inside
        // the handler.
        EXPECT_EQ(state->second, std::vector<Kind>{Kind::head});
    }
    // Cancelled from another thread after the head.
    HTTPCollector collector;
    auto exchange = transport.send(get("/echo"), collector.handler());
    ASSERT_TRUE(collector.waitFor(Kind::head));
    exchange->cancel();
    // Counted after cancel has returned. Body events that slipped in between the head and the
    // cancel are allowed, later ones are not.
    const std::size_t seen = collector.events().size();
    // The count is 2 because the provider already answered the first exchange on this path.
    ASSERT_TRUE(provider.waitForAnswered("/echo", 2, 20s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(collector.events().size(), seen);
    EXPECT_NE(collector.kinds().back(), Kind::end);
    // A repeated cancel has to be harmless.
    exchange->cancel();
    // The handler holds the box and the box holds the exchange. If the exchange keeps its handler,
    // that is an ownership ring, and emptying the box breaks it.
    exchangeBox->reset();
}

TEST_F(CurlHTTPTransportTest, CancelOfAStalledExchangeDeliversNothing) {
    provider.setOverride("/echo", [](const auto&, OidcTestProvider::Response& response) { response.stall = true; });
    HTTPCollector collector;
    auto exchange = transport.send(get("/echo"), collector.handler());
    // Waiting for the request to reach the server makes sure the cancel hits an exchange in
    // flight, not one that never started.
    ASSERT_TRUE(provider.waitForRequests("/echo", 1, 20s));
    exchange->cancel();
    // An absent event cannot be waited for, so a late one is given this long to appear.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(collector.events().empty());
}

TEST_F(CurlHTTPTransportTest, ConnectionSocketsAreCloseOnExec) {
    // The stalled answer keeps the connection open while the descriptors are scanned.
    provider.setOverride("/echo", [](const auto&, OidcTestProvider::Response& response) { response.stall = true; });
    HTTPCollector collector;
    auto exchange = transport.send(get("/echo"), collector.handler());
    ASSERT_TRUE(provider.waitForRequests("/echo", 1, 20s));
    int found = 0;
    // On Linux this folder has one entry for each descriptor this process has open.
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        // The dot entries would be read by atoi as descriptor 0, so they are skipped first.
        // getpeername fails for descriptors that are not connected sockets.
        if (entry->d_name[0] == '.' || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        // The provider runs in this process too, so both ends of the connection are listed. Only
        // the client end has the provider's port as its peer; the accepted end sees the client's
        // own port.
        if (peer.sin_family != AF_INET || ntohs(peer.sin_port) != provider.port()) continue;
        ++found;
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << fd;
    }
    ::closedir(dir);
    // Exactly one match also proves that the flag check in the loop ran.
    EXPECT_EQ(found, 1);
    exchange->cancel();
}

TEST_F(CurlHTTPTransportTest, AHandlerMayDropTheLastOwnerOfTheTransport) {
    auto owned =
        std::make_shared<CurlHTTPTransport>(CurlHTTPTransport::TestOptions{provider.certificateFile().string(), {}});
    std::mutex lock;
    std::condition_variable done;
    bool ended = false;
    // A second owner that the handler can reach. Once owned is reset below, it is the one that
    // keeps the transport alive.
    auto holder = std::make_shared<std::shared_ptr<CurlHTTPTransport>>(owned);
    auto exchange = owned->send(get("/echo"), [&, holder](const HTTPEvent& event) {
        if (event.kind != Kind::end && event.kind != Kind::failed) return;
        // If this drops the last owner, the transport is destroyed inside its own callback, on the
        // thread delivering the event. A destructor that waited for that thread would never come
        // back, and ended would stay false.
        holder->reset();
        std::lock_guard guard(lock);
        ended = true;
        // Notified with the lock still held: the test cannot leave its wait and destroy lock and
        // done, which are captured by reference, until the guard is released.
        done.notify_all();
    });
    owned.reset();
    std::unique_lock guard(lock);
    EXPECT_TRUE(done.wait_for(guard, 10s, [&] { return ended; }));
}

TEST_F(CurlHTTPTransportTest, CookiesAreNeverKept) {
    provider.setOverride("/echo", [](const auto&, OidcTestProvider::Response& response) {
        response.headers = {{"Set-Cookie", "session=abc; Path=/"}};
    });
    // Both rounds use the same transport, and the cookie's path covers /echo, so a cookie store
    // would send it back in round two.
    for (int i = 0; i < 2; ++i) {
        HTTPCollector collector;
        auto exchange = transport.send(get("/echo"), collector.handler());
        ASSERT_TRUE(collector.waitTerminal());
    }
    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].header("cookie").has_value());
}

TEST_F(CurlHTTPTransportTest, HeadersAndBodyAreSentExactlyAsGiven) {
    {
        HTTPCollector collector;
        auto exchange = transport.send(get("/echo", {{"X-Custom", "one"}}), collector.handler());
        ASSERT_TRUE(collector.waitTerminal());
    }
    std::vector<std::uint8_t> body;
    // About the size of a schema request: no "Expect: 100-continue" round trip.
    for (int i = 0; i < 600'000; ++i) body.push_back(static_cast<std::uint8_t>(i * 7));
    HTTPCollector collector;
    auto exchange = transport.send(
        HTTPRequest{provider.issuer() + "/echo", "POST", {{"content-type", "application/octet-stream"}}, body},
        collector.handler());
    ASSERT_TRUE(collector.waitTerminal());
    EXPECT_EQ(collector.kinds().back(), Kind::end);
    const std::string echoed = collector.body();
    EXPECT_EQ(std::vector<std::uint8_t>(echoed.begin(), echoed.end()), body);

    const auto requests = provider.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].body, "");
    EXPECT_FALSE(requests[0].header("content-length"));
    // libcurl adds an Accept header of its own by default, so its absence shows that the transport
    // suppresses it.
    EXPECT_FALSE(requests[0].header("accept"));
    EXPECT_FALSE(requests[0].header("accept-encoding"));
    EXPECT_FALSE(requests[0].header("user-agent"));
    EXPECT_EQ(requests[0].header("x-custom"), "one");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_FALSE(requests[1].header("expect"));
    EXPECT_EQ(requests[1].header("content-type"), "application/octet-stream");
    EXPECT_EQ(requests[1].header("content-length"), "600000");
}

// libcurl reads these variables itself. If they were honoured, the request would go to port 9 on
// loopback instead of the provider.
TEST_F(CurlHTTPTransportTest, ProxyVariablesAreIgnored) {
    ::setenv("http_proxy", "http://127.0.0.1:9", 1);
    ::setenv("https_proxy", "http://127.0.0.1:9", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    HTTPCollector collector;
    auto exchange = transport.send(get("/echo"), collector.handler());
    // The result is kept and asserted only after the variables are removed, because a failing
    // ASSERT returns at once and would leave them set for later tests.
    const bool finished = collector.waitTerminal();
    ::unsetenv("http_proxy");
    ::unsetenv("https_proxy");
    ::unsetenv("ALL_PROXY");
    ASSERT_TRUE(finished);
    EXPECT_EQ(collector.kinds().back(), Kind::end);
    EXPECT_EQ(provider.requests().size(), 1u);
}

TEST_F(CurlHTTPTransportTest, AnUntrustedCertificateFails) {
    test::TempFolder other{"orvane-http-other"};
    // A provider with its own folder presents a certificate that the fixture's transport was not
    // given.
    OidcTestProvider stranger(OidcTestProvider::Options{other.path(), true, {}, "client"});
    HTTPCollector collector;
    auto exchange =
        transport.send(HTTPRequest{stranger.issuer() + "/echo", "GET", {}, std::nullopt}, collector.handler());
    ASSERT_TRUE(collector.waitTerminal());
    EXPECT_EQ(collector.kinds(), std::vector<Kind>{Kind::failed});
    // The handshake fails before any HTTP is written, so the request never reaches the stranger.
    EXPECT_TRUE(stranger.requests().empty());

    // The system store alone does not trust the test authority either.
    CurlHTTPTransport plain;
    HTTPCollector second;
    auto again = plain.send(get("/echo"), second.handler());
    ASSERT_TRUE(second.waitTerminal());
    EXPECT_EQ(second.kinds(), std::vector<Kind>{Kind::failed});
}

TEST_F(CurlHTTPTransportTest, AnInterimAnswerIsNotTheHead) {
    provider.setOverride("/echo", [](const auto&, OidcTestProvider::Response& response) {
        response.interimContinue = true;
        response.status = 201;
        response.body = "made";
    });
    HTTPCollector collector;
    auto exchange = transport.send(HTTPRequest{provider.issuer() + "/echo", "POST", {}, std::vector<std::uint8_t>{'x'}},
                                   collector.handler());
    ASSERT_TRUE(collector.waitTerminal());
    const auto kinds = collector.kinds();
    // Counting the heads catches an interim answer passed on as an extra one, which looking only
    // at the final status might miss.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), Kind::head), 1);
    EXPECT_EQ(collector.head()->status, 201);
    EXPECT_EQ(collector.body(), "made");
}

TEST_F(CurlHTTPTransportTest, PlainHTTPAndConnectToMappings) {
    test::TempFolder other{"orvane-http-plain"};
    OidcTestProvider plain(OidcTestProvider::Options{other.path(), false, {}, "client"});
    // The mapping reads host, port, then the address and port to connect to. Port 80 has to be
    // written out, because it is what an http URL without a port means.
    CurlHTTPTransport mapped(
        CurlHTTPTransport::TestOptions{"", {"models.example.test:80:127.0.0.1:" + std::to_string(plain.port())}});
    HTTPCollector collector;
    auto exchange =
        mapped.send(HTTPRequest{"http://models.example.test/echo", "GET", {}, std::nullopt}, collector.handler());
    ASSERT_TRUE(collector.waitTerminal());
    EXPECT_EQ(collector.kinds().back(), Kind::end);
    EXPECT_EQ(collector.head()->url, "http://models.example.test/echo");
    ASSERT_EQ(plain.requests().size(), 1u);
    // Only the connection target changes: the Host header, like the URL in the head, still names
    // the requested host.
    EXPECT_EQ(plain.requests()[0].header("host"), "models.example.test");
}

TEST_F(CurlHTTPTransportTest, TheHeadNamesTheURLAsRequested) {
    test::TempFolder other{"orvane-http-url"};
    OidcTestProvider plain(OidcTestProvider::Options{other.path(), false, {}, "client"});
    const std::string port = std::to_string(plain.port());
    plain.setOverride("/v1/models", [](const auto&, OidcTestProvider::Response& response) {
        // Each value is trimmed before joining, so "a" and " b " become "a, b".
        response.headers = {{"Content-Type", "  application/json  "}, {"X-Seen", "a"}, {"X-Seen", " b "}};
        response.body = "{}";
    });
    // The loopback server listens on IPv4: the IPv6 form is mapped onto it.
    CurlHTTPTransport mapped(CurlHTTPTransport::TestOptions{"", {"[::1]:" + port + ":127.0.0.1:" + port}});
    for (const std::string& url : {"http://127.0.0.1:" + port + "/v1/models", "http://[::1]:" + port + "/v1/models"}) {
        HTTPCollector collector;
        auto exchange = mapped.send(HTTPRequest{url, "GET", {}, std::nullopt}, collector.handler());
        ASSERT_TRUE(collector.waitTerminal()) << url;
        ASSERT_NE(collector.head(), nullptr) << url;
        // The URL must come back character for character, with its port and, in the IPv6 form, its
        // brackets.
        EXPECT_EQ(collector.head()->url, url);
        EXPECT_EQ(collector.head()->headers.at("content-type"), "application/json");
        EXPECT_EQ(collector.head()->headers.at("x-seen"), "a, b");
    }
}

TEST_F(CurlHTTPTransportTest, ACancelClosesTheConnectionAtOnce) {
    struct Case {
        const char* name;
        CurlHTTPTransport::TestOptions options;
    };
    // A transport thread that sleeps an hour, with no wake of libcurl's own due sooner, outlasts the guard: only the
    // cancel's wake closes the connection then.
    CurlHTTPTransport::TestOptions sleeping;
    sleeping.pollMilliseconds = 3'600'000;
    sleeping.happyEyeballsMilliseconds = 3'600'000;
    const std::vector<Case> cases = {{"default", {}}, {"an hour's sleep", sleeping}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempFolder other{"orvane-http-cancel"};
        OidcTestProvider plain(OidcTestProvider::Options{other.path(), false, {}, "client"});
        plain.setOverride("/silent", [](const auto&, OidcTestProvider::Response& response) { response.stall = true; });
        // Declared after the provider, so it is destroyed first in each round.
        CurlHTTPTransport cancelling(c.options);
        HTTPCollector collector;
        auto exchange =
            cancelling.send(HTTPRequest{plain.issuer() + "/silent", "GET", {}, std::nullopt}, collector.handler());
        ASSERT_TRUE(plain.waitForRequests("/silent", 1, 20s));
        // The exchange and its transport both stay in scope during the wait below, so neither
        // destructor can be what closes the connection.
        exchange->cancel();
        // The server stalls for ever: only the cancel closes the connection; the wait guards against a hang.
        EXPECT_TRUE(plain.waitForPeerClose("/silent", 1, 20s)) << "the connection stayed open";
        EXPECT_TRUE(collector.events().empty());
    }
}

TEST_F(CurlHTTPTransportTest, ASilentServerIsWaitedForUpToTheWholeLimit) {
    test::TempFolder other{"orvane-http-silent"};
    OidcTestProvider plain(OidcTestProvider::Options{other.path(), false, {}, "client"});
    plain.setOverride("/slow", [](const auto&, OidcTestProvider::Response& response) {
        // Held back until release is called for the path, so the client sees no bytes at all in
        // the meantime.
        response.hold = true;
        response.body = "late";
    });
    CurlHTTPTransport limited(CurlHTTPTransport::TestOptions{"", {}, 1, 10});
    HTTPCollector collector;
    auto exchange = limited.send(HTTPRequest{plain.issuer() + "/slow", "GET", {}, std::nullopt}, collector.handler());
    ASSERT_TRUE(plain.waitForRequests("/slow", 1, 5s));
    // Three seconds of silence after the request arrived must not end the exchange: it still
    // finishes with end and the late body.
    std::this_thread::sleep_for(3s);
    plain.release("/slow");
    ASSERT_TRUE(collector.waitTerminal());
    EXPECT_EQ(collector.kinds().back(), Kind::end);
    EXPECT_EQ(collector.body(), "late");
}

}  // namespace
}  // namespace orvane
