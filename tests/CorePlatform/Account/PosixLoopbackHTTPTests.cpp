/*
 * Drives a PosixLoopbackHTTP server over real sockets, with RawTCPClient sending raw bytes so that
 * malformed and unfinished requests can be tried too. Most tests start the server through the
 * fixture, whose Recorder notes each request and gives a set answer; others pass their own handler
 * to hold or slow the server at a chosen moment. The tests cover parsing and encoding, the limits
 * on head size, head time and requests served at once, and the ways a server or a connection ends.
 * Thread and descriptor use is read from /proc, so this needs Linux.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "CorePlatform/Account/PosixLoopbackHTTP.hpp"
#include "support/BoundedWaits.hpp"
#include "support/Gate.hpp"
#include "support/RawTCPClient.hpp"

namespace orvane {
namespace {

using test::RawTCPClient;
using namespace std::chrono_literals;

// Records every request and answers with a fixed response.
struct Recorder {
    // Guards requests and response: the handler runs on the server's threads while the test thread
    // reads the one and replaces the other.
    std::mutex lock;
    std::vector<LoopbackRequest> requests;
    LoopbackResponse response{200, {{"X-Test", "1"}}, "ok", false};

    LoopbackHTTP::Handler handler() {
        // The handler keeps a pointer to this Recorder, so the Recorder must outlive the servers
        // that were given it.
        return [this](const LoopbackRequest& request) {
            std::lock_guard guard(lock);
            requests.push_back(request);
            return response;
        };
    }
    std::size_t count() {
        std::lock_guard guard(lock);
        return requests.size();
    }
};

std::set<int> openDescriptors() {
    std::set<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    while (dirent* entry = ::readdir(dir)) {
        // Skips the entries "." and ".."; the others are named by descriptor number.
        if (entry->d_name[0] != '.') out.insert(std::atoi(entry->d_name));
    }
    // Listing the folder opens a descriptor that appears in the list itself. Its number is taken
    // before closedir, after which the DIR may no longer be used, and is left out of the result.
    const int own = ::dirfd(dir);
    ::closedir(dir);
    out.erase(own);
    return out;
}

class PosixLoopbackHTTPTest : public ::testing::Test {
protected:
    std::shared_ptr<LoopbackServer> start(PosixLoopbackHTTP limits = PosixLoopbackHTTP::accountDefault()) {
        // Kept in the fixture so that TearDown closes it also when a test stops at a failed
        // assertion. A test that builds its own server assigns the same member for that reason.
        server = limits.listen(recorder.handler());
        return server;
    }
    void TearDown() override {
        if (server) server->close();
    }

    Recorder recorder;
    std::shared_ptr<LoopbackServer> server;
};

TEST_F(PosixLoopbackHTTPTest, AWellFormedRequestReachesTheHandlerAndIsAnswered) {
    start();
    RawTCPClient client(server->port());
    client.send("GET /callback?code=x&state=S HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad:   a\tb  \r\n\r\n");
    const std::string answer = client.readAll();
    // The answer is compared whole, so a header added by the server itself would fail here, apart
    // from the Content-Length it is expected to supply.
    EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nX-Test: 1\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_EQ(recorder.count(), 1u);
    const LoopbackRequest& request = recorder.requests[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/callback?code=x&state=S");
    ASSERT_EQ(request.headers.size(), 2u);
    // Header names arrive in lower case and are looked up by exact spelling, so a handler has to
    // ask for "host"; "Host" finds nothing.
    EXPECT_EQ(request.headers[0].first, "host");
    EXPECT_EQ(request.first("host"), "127.0.0.1");
    // Blanks around a value are dropped, but the tab inside it stays.
    EXPECT_EQ(request.first("x-pad"), "a\tb");
    EXPECT_FALSE(request.has("Host"));
}

TEST_F(PosixLoopbackHTTPTest, ResponsesAreEncodedWithReasonAndLength) {
    struct Case {
        LoopbackResponse response;
        std::string expected;
    };
    // A status without a reason of its own, here 302, gets the word "Status". The length counts
    // bytes, not characters: the single accented letter of the last case is two bytes in UTF-8 and
    // gives 2.
    const Case cases[] = {
        {{302, {{"Location", "/x"}}, "ab", false},
         "HTTP/1.1 302 Status\r\nLocation: /x\r\nContent-Length: 2\r\n\r\nab"},
        {{400, {}, "", false}, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},
        {{200, {{"A", "1"}, {"B", "2"}}, "\xC3\xA9", false},
         "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nContent-Length: 2\r\n\r\n\xC3\xA9"},
    };
    start();
    for (const auto& c : cases) {
        {
            // Threads of the server read the response under this lock, so it is replaced under it
            // too.
            std::lock_guard guard(recorder.lock);
            recorder.response = c.response;
        }
        RawTCPClient client(server->port());
        client.send("GET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ(client.readAll(), c.expected);
    }
}

TEST_F(PosixLoopbackHTTPTest, MalformedHeadsAreClosedUnanswered) {
    // Each head breaks one rule, in order: a doubled space, an unknown version, a space in the
    // target, a byte outside ASCII, a header without a colon, an empty header name, a space in a
    // name, a method with a character no token may hold, an empty method, a control character in a
    // value, a missing version, and no request line. The lack of a Host header is not what refuses
    // some of them, as other tests get answers without one.
    const char* heads[] = {
        "GET  /callback HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /callback HTTP/2.0\r\nHost: h\r\n\r\n",
        "GET /call back HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /caf\xC3\xA9 HTTP/1.1\r\nHost: h\r\n\r\n",
        "GET /callback HTTP/1.1\r\nHost h\r\n\r\n",
        "GET /callback HTTP/1.1\r\n: h\r\n\r\n",
        "GET /callback HTTP/1.1\r\nHo st: h\r\n\r\n",
        "GE(T /callback HTTP/1.1\r\n\r\n",
        " /callback HTTP/1.1\r\n\r\n",
        "GET /callback HTTP/1.1\r\nHost: a\x01z\r\n\r\n",
        "GET /callback\r\n\r\n",
        "\r\n\r\n",
    };
    start();
    for (const char* head : heads) {
        RawTCPClient client(server->port());
        client.send(head);
        EXPECT_EQ(client.readAll(), "") << head;
        // An empty answer could also mean that the client stopped waiting; only the closed
        // connection shows that the server refused the head.
        EXPECT_TRUE(client.closedByPeer()) << head;
    }
    EXPECT_EQ(recorder.count(), 0u);
}

TEST_F(PosixLoopbackHTTPTest, HeadSizeLimitCountsTheFinalBlankLine) {
    start();
    // This local name hides the fixture's start(), so the server has to be started before it.
    const std::string start = "GET / HTTP/1.1\r\nX-Fill: ";
    const auto headOf = [&](std::size_t total) {
        // The 4 stands for the line end and the blank line that close the head. The opening text
        // is 24 bytes, so a head of 8192 takes 8192 - 24 - 4 = 8164 fill bytes.
        return start + std::string(total - start.size() - 4, 'f') + "\r\n\r\n";
    };
    {
        RawTCPClient client(server->port());
        client.send(headOf(8192));
        EXPECT_NE(client.readAll(), "");
    }
    {
        RawTCPClient client(server->port());
        client.send(headOf(8193));
        EXPECT_EQ(client.readAll(), "");
    }
    {
        RawTCPClient client(server->port());
        // This head never ends, so the server must give up on its size alone instead of waiting
        // for the blank line.
        client.send(start + std::string(20000, 'f'));
        EXPECT_EQ(client.readAll(), "");
        EXPECT_TRUE(client.closedByPeer());
    }
    // Of the three heads only the one of exactly 8192 bytes reaches the handler.
    EXPECT_EQ(recorder.count(), 1u);
}

TEST_F(PosixLoopbackHTTPTest, AHeadIncompleteAtTheTimeLimitIsRefused) {
    // A server with a far longer limit, given its incomplete head first, still holds it when the short limit has
    // ended the other: each connection ends at its own server's limit, not at a fixed one.
    const auto patient = PosixLoopbackHTTP(8, 600, 8192).listen(recorder.handler());
    RawTCPClient waiting(patient->port());
    waiting.send("GET / HTTP/1.1\r\nHost: h\r\n");
    start(PosixLoopbackHTTP(8, 0.3, 8192));
    RawTCPClient client(server->port());
    const auto began = std::chrono::steady_clock::now();
    client.send("GET / HTTP/1.1\r\nHost: h\r\n");
    EXPECT_EQ(client.readAll(20s), "");
    EXPECT_TRUE(client.closedByPeer());
    // The bound is 50 ms under the limit because the server may start counting at the connection,
    // before this clock was read.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
    EXPECT_EQ(waiting.readAll(50ms), "");
    EXPECT_FALSE(waiting.closedByPeer()) << "the longer limit ended its connection as soon";
    EXPECT_EQ(recorder.count(), 0u);
    EXPECT_EQ(PosixLoopbackHTTP::accountDefault().headTimeout, 5.0);
}

// Threads of this process whose name begins so (servers of earlier cases may still be ending theirs).
int threadsNamed(std::string_view prefix) {
    int count = 0;
    std::error_code error;
    // A thread can end while its folder is being read. Its comm file then fails to open or read,
    // getline is false and the thread is not counted. Linux keeps at most 15 characters of a
    // thread name, exactly the length of the prefix "orvane.account." used below, so a longer
    // prefix would match nothing.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && name.rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

TEST_F(PosixLoopbackHTTPTest, ABurstPastTheBoundWaitsForASlotAndEveryRequestIsAnswered) {
    // The handler is held until the test lets it go; it counts how many it holds at once.
    const auto gate = std::make_shared<test::Gate>();
    // A case that fails while the handler is held still lets its threads go.
    const std::shared_ptr<void> releaser(nullptr, [gate](void*) { gate->release(); });
    const auto inside = std::make_shared<std::atomic<int>>(0);
    const auto most = std::make_shared<std::atomic<int>>(0);
    server = PosixLoopbackHTTP::accountDefault().listen([gate, inside, most](const LoopbackRequest&) {
        const int now = ++*inside;
        // Raises the maximum without a lock. When another thread changed it first, the exchange
        // fails and reloads seen, and the loop goes on only while now is still larger.
        for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
        }
        gate->pass();
        --*inside;
        return LoopbackResponse{200, {}, "ok", false};
    });
    const int burst = 40;
    std::vector<std::unique_ptr<RawTCPClient>> clients;
    for (int i = 0; i < burst; ++i) {
        clients.push_back(std::make_unique<RawTCPClient>(server->port()));
        clients.back()->send("GET / HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(gate->awaitWaiting(8, testing::generousWait)) << testing::waitedFor("eight requests at the handler");
    // Only a moment for a ninth to come where it must not; the rest wait unanswered and open.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(inside->load(), 8);
    EXPECT_EQ(clients.back()->readAll(50ms), "");
    EXPECT_FALSE(clients.back()->closedByPeer()) << "a connection past the bound was closed";
    gate->release();
    for (auto& client : clients) {
        EXPECT_EQ(client->readAll(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    // The highest count over the whole burst, so it also covers the 32 requests served after the
    // release, not just the moment checked above.
    EXPECT_EQ(most->load(), 8);
}

TEST_F(PosixLoopbackHTTPTest, ClientsThatNeverCloseAfterTheirAnswerHoldNoSlotAndBoundedThreads) {
    // Threads of earlier servers may still be counted here, so the bound below is relative to this
    // number.
    const int before = threadsNamed("orvane.account.");
    start();
    std::vector<std::unique_ptr<RawTCPClient>> held;
    // Three times the eight slots: if an answered connection kept its slot until the client
    // closed, the ninth request would get no answer.
    for (int i = 0; i < 24; ++i) {
        held.push_back(std::make_unique<RawTCPClient>(server->port()));
        held.back()->send("GET / HTTP/1.1\r\n\r\n");
        // Read up to the answer's last byte only: the connection stays open on this side.
        std::string answer;
        const auto deadline = std::chrono::steady_clock::now() + testing::generousWait;
        while (answer.find("ok") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            char chunk[256];
            pollfd watched{held.back()->fd(), POLLIN, 0};
            // Nothing to read within 100 ms is no failure; the deadline of the loop decides when
            // to give up.
            if (::poll(&watched, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(held.back()->fd(), chunk, sizeof chunk, 0);
            // The server ended the connection or the read failed, so the comparison below reports
            // whatever has arrived.
            if (n <= 0) break;
            answer.append(chunk, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nX-Test: 1\r\nContent-Length: 2\r\n\r\nok") << "request " << i;
    }
    // The accept thread, eight serving and eight waiting for their client to close at most.
    EXPECT_LE(threadsNamed("orvane.account."), before + 1 + 8 + 8);
    EXPECT_EQ(recorder.count(), 24u);
}

TEST_F(PosixLoopbackHTTPTest, StopAcceptingRefusesNewConnectionsButAnswersOneInProgress) {
    std::mutex lock;
    std::condition_variable wake;
    bool release = false;
    int calls = 0;
    server = PosixLoopbackHTTP::accountDefault().listen([&](const LoopbackRequest& request) {
        std::unique_lock guard(lock);
        ++calls;
        if (request.target == "/first") {
            // Waiting lets go of the lock, without which the handler call for the second request
            // could not enter.
            wake.wait(guard, [&] { return release; });
            // The last field is true in this answer alone, and it is what makes the server stop
            // accepting.
            return LoopbackResponse{200, {}, "first", true};
        }
        return LoopbackResponse{200, {}, "second", false};
    });
    RawTCPClient first(server->port());
    first.send("GET /first HTTP/1.1\r\n\r\n");
    RawTCPClient second(server->port());
    // The head lacks its blank line, so this connection is open but its request is not yet
    // complete when the first answer stops the accepting.
    second.send("GET /second HTTP/1.1\r\n");
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard guard(lock);
        release = true;
    }
    wake.notify_all();
    EXPECT_NE(first.readAll().find("first"), std::string::npos);
    second.send("\r\n");
    EXPECT_NE(second.readAll().find("second"), std::string::npos);
    // Checked after both answers, when the server must already have given up its port although it
    // was never closed.
    EXPECT_FALSE(RawTCPClient::listening(server->port()));
}

TEST_F(PosixLoopbackHTTPTest, CloseEndsAConnectionMidHeadWithoutAHandlerCall) {
    // A head limit of two minutes, so that only the close can end the connection within the bounds, which guard
    // against a hang only.
    start(PosixLoopbackHTTP(8, 120, 8192));
    RawTCPClient client(server->port());
    client.send("GET / HTTP/1.1\r\nHost: h\r\n");
    // Gives the server time to accept the connection and read the partial head, so that the close
    // meets it midway.
    std::this_thread::sleep_for(100ms);
    const auto began = std::chrono::steady_clock::now();
    server->close();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    EXPECT_EQ(client.readAll(20s), "");
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
    // Completes the head after the close; a connection still being read would now call the
    // handler.
    client.send("\r\n");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder.count(), 0u);
    EXPECT_FALSE(RawTCPClient::listening(server->port()));
    // A second close must do no harm, and TearDown adds a third.
    server->close();
}

TEST_F(PosixLoopbackHTTPTest, AClientGoneBeforeTheAnswerLeavesTheServerRunning) {
    std::atomic<int> calls{0};
    server = PosixLoopbackHTTP::accountDefault().listen([&](const LoopbackRequest&) {
        ++calls;
        std::this_thread::sleep_for(200ms);
        // Sent after 200 ms, when the client has been gone for about 150 ms. Writing to a
        // connection whose other end is gone raises SIGPIPE by default, which would end this whole
        // process.
        return LoopbackResponse{200, {}, std::string(1 << 20, 'x'), false};
    });
    {
        RawTCPClient client(server->port());
        client.send("GET / HTTP/1.1\r\n\r\n");
        std::this_thread::sleep_for(50ms);
        // Closing with unread data makes the kernel reset the connection.
    }
    std::this_thread::sleep_for(500ms);
    RawTCPClient again(server->port());
    again.send("GET / HTTP/1.1\r\n\r\n");
    // The body is 1,048,576 bytes. The head adds 44: 17 for the status line, 25 for the
    // Content-Length line and 2 for the blank line.
    EXPECT_EQ(again.readAll().size(), (1u << 20) + 44);
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(PosixLoopbackHTTPTest, EveryDescriptorIsCloseOnExec) {
    std::mutex lock;
    std::condition_variable wake;
    bool inHandler = false;
    bool release = false;
    // Servers of earlier tests close their descriptors on their own threads;
    // let them finish so that no number is reused under this test.
    std::this_thread::sleep_for(300ms);
    const std::set<int> before = openDescriptors();
    server = PosixLoopbackHTTP::accountDefault().listen([&](const LoopbackRequest&) {
        std::unique_lock guard(lock);
        inHandler = true;
        wake.notify_all();
        // Holding the request here keeps the descriptor of its connection open while the
        // descriptors are listed.
        wake.wait(guard, [&] { return release; });
        return LoopbackResponse{};
    });
    RawTCPClient client(server->port());
    client.send("GET / HTTP/1.1\r\n\r\n");
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(wake.wait_for(guard, testing::generousWait, [&] { return inHandler; }))
            << testing::waitedFor("the request to reach the handler");
    }
    std::set<int> added;
    for (const int fd : openDescriptors()) {
        // The client's socket belongs to the test and not to the server, so its flags do not
        // count.
        if (!before.count(fd) && fd != client.fd()) added.insert(fd);
    }
    // The listener, the two ends of the wake pipe and the connection.
    EXPECT_GE(added.size(), 4u);
    for (const int fd : added) {
        const int flags = ::fcntl(fd, F_GETFD);
        // fcntl gives -1 for a descriptor closed meanwhile. With all its bits set, -1 would pass
        // the flag test, so the sign is checked first.
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << fd;
    }
    {
        std::lock_guard guard(lock);
        release = true;
    }
    wake.notify_all();
    client.readAll();
}

}  // namespace
}  // namespace orvane
