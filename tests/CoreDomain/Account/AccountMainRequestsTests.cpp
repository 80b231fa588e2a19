/*
 * Exercises the channel on which the core asks the shell for something and blocks until an answer
 * comes. Calls run on side threads while the test body plays the shell: it reads each recorded
 * message, takes the requestId from it and hands that back to respond(). Endings are flattened to
 * strings, so time-outs, cancels, a closed channel and shell errors can be compared in one form.
 * The last test puts MainStandInOAuth on top of the channel and checks how operations become
 * requests and answers become users or OAuth errors.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "CoreDomain/Account/AccountMainRequests.hpp"
#include "CoreDomain/Account/AccountOAuthError.hpp"
#include "CoreDomain/Account/MainStandInOAuth.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "support/BoundedWaits.hpp"
#include "support/StoppedShellPipe.hpp"

namespace orvane {
namespace account_main_requests_tests {

using namespace std::chrono_literals;

// What the core sent to the shell, in order; a test can make sending fail.
class RecordingShell {
public:
    // Throws before recording, so a failed send does not raise count().
    void operator()(const std::string& method, const JSValue& params) {
        std::lock_guard guard(lock_);
        if (failing) throw std::runtime_error("closed pipe");
        sent_.emplace_back(method, params);
        changed_.notify_all();
    }
    // Waits for the n-th message (1-based).
    std::pair<std::string, JSValue> message(std::size_t n) {
        // The pair is copied out under the lock, since a later send may move the vector's
        // elements. After 10 s without the message this throws, so a missing send fails the test
        // instead of hanging it.
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, 10s, [&] { return sent_.size() >= n; })) throw std::runtime_error("nothing sent");
        return sent_[n - 1];
    }
    std::size_t count() {
        std::lock_guard guard(lock_);
        return sent_.size();
    }
    std::string requestId(std::size_t n) { return *message(n).second["requestId"]->string(); }

    bool failing = false;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, JSValue>> sent_;
};

class AccountMainRequestsTest : public ::testing::Test {
protected:
    // Ids run r1, r2 and so on, counted over the whole fixture. The slice is in seconds, like the
    // time-outs given to call().
    std::shared_ptr<AccountMainRequests> channel(double slice = 60.0) {
        return std::make_shared<AccountMainRequests>([this](const std::string& m, const JSValue& p) { shell(m, p); },
                                                     [this] { return "r" + std::to_string(++ids); }, slice);
    }
    // Turns the way a call ended into text: a Failure gives its message, an AccountOAuthError its
    // raw value after "oauth:", and a normal return "none". The prefix keeps the two error types
    // apart. Other exceptions pass through and, on a side thread, come out of the future's get().
    static std::string failureOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const AccountMainRequests::Failure& failure) {
            return failure.message;
        } catch (const AccountOAuthError& error) {
            return "oauth:" + std::string(error.rawValue());
        }
        return "none";
    }

    RecordingShell shell;
    std::atomic<int> ids{0};
    const AccountConfig config{"https://id.example.com", "orvane-desktop", {"email", "offline_access", "profile"}};
    const AccountTokens tokens{"at", std::nullopt, 5};
};

TEST_F(AccountMainRequestsTest, AnswersErrorsAndNullResults) {
    auto requests = channel();
    auto answered = testing::aside([&] {
        return requests->call("open", JSValue(JSObject{{"url", JSValue("https://x")}}), 5, nullptr);
    });
    // Wait for the message before answering: an answer to an id the channel does not know is
    // dropped.
    const auto [method, params] = shell.message(1);
    EXPECT_EQ(method, "account.request");
    EXPECT_EQ(params.compact(), R"({"requestId":"r1","method":"open","params":{"url":"https://x"}})");
    // Of these three answers only the second counts. The first has a foreign id and the third
    // comes for a request already answered; if either were taken, the call would return 1 or 2 and
    // not null.
    requests->respond("unknown", JSValue(1), std::nullopt);
    requests->respond("r1", std::nullopt, std::nullopt);
    requests->respond("r1", JSValue(2), std::nullopt);
    ASSERT_TRUE(testing::readyWithin(answered, "`answered` to end"));
    EXPECT_TRUE(answered.get().isNull());

    auto failed =
        testing::aside([&] { return failureOf([&] { requests->call("open", JSValue(JSObject{}), 5, nullptr); }); });
    // An error text wins over a result given with it.
    requests->respond(shell.requestId(2), JSValue(1), std::string("shell said no"));
    ASSERT_TRUE(testing::readyWithin(failed, "`failed` to end"));
    EXPECT_EQ(failed.get(), "shell said no");
    EXPECT_EQ(shell.count(), 2u);
}

TEST_F(AccountMainRequestsTest, GivingUpIsAnnouncedExceptAfterAFailedSend) {
    auto requests = channel(0.05);
    // Longer than the slice: it ends at its time-out, not at the first slice.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { requests->call("open", JSValue(JSObject{}), 0.3, nullptr); }), "unanswered");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_EQ(shell.message(2).first, "account.requestCancelled");
    EXPECT_EQ(shell.message(2).second.compact(), R"({"requestId":"r1"})");
    // A late answer changes nothing.
    requests->respond("r1", JSValue(1), std::nullopt);

    shell.failing = true;
    // The runtime_error of the send does not reach the caller; it becomes the same "unanswered" as
    // a time-out.
    EXPECT_EQ(failureOf([&] { requests->call("open", JSValue(JSObject{}), 5, nullptr); }), "unanswered");
    shell.failing = false;
    EXPECT_EQ(shell.count(), 2u);

    AccountCancellation cancelled;
    // A token cancelled beforehand does not keep the request from going out: message 3 is the
    // request and message 4 its withdrawal.
    cancelled.cancel();
    EXPECT_EQ(failureOf([&] { requests->call("standIn", JSValue(JSObject{}), 5, &cancelled); }), "oauth:cancelled");
    EXPECT_EQ(shell.message(3).first, "account.request");
    EXPECT_EQ(shell.message(4).first, "account.requestCancelled");

    AccountCancellation token;
    auto waiting =
        testing::aside([&] { return failureOf([&] { requests->call("standIn", JSValue(JSObject{}), 600, &token); }); });
    shell.message(5);
    const auto cancelledAt = std::chrono::steady_clock::now();
    token.cancel();
    ASSERT_TRUE(testing::readyWithin(waiting, "`waiting` to end"));
    EXPECT_EQ(waiting.get(), "oauth:cancelled");
    // Far below the call's 600 s: a guard against waiting them out.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 30s);
    EXPECT_EQ(shell.message(6).first, "account.requestCancelled");

    auto closing =
        testing::aside([&] { return failureOf([&] { requests->call("open", JSValue(JSObject{}), 600, nullptr); }); });
    shell.message(7);
    requests->close();
    // Announced before close returns: after it the output may be gone.
    EXPECT_EQ(shell.count(), 8u);
    ASSERT_TRUE(testing::readyWithin(closing, "`closing` to end"));
    EXPECT_EQ(closing.get(), "unanswered");
    EXPECT_EQ(shell.message(8).first, "account.requestCancelled");
    // A closed channel refuses new calls without sending, so the count stays at 8.
    EXPECT_EQ(failureOf([&] { requests->call("open", JSValue(JSObject{}), 5, nullptr); }), "unanswered");
    EXPECT_EQ(shell.count(), 8u);
}

TEST_F(AccountMainRequestsTest, CloseIsBoundedWhileARequestIsStuckInItsSend) {
    // A shell that stopped reading: its pipe is full, so the next frame blocks.
    int ends[2];
    // O_CLOEXEC keeps both ends out of child processes; an inherited write end would keep the
    // reader from seeing the end of the pipe.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ASSERT_TRUE(test::fillLikeAStoppedShell(ends[1]));
    auto output = std::make_unique<CoreOutput>(ends[1]);
    std::promise<void> sending;
    // A promise can be set only once, so a second frame must not reach set_value().
    std::atomic<bool> first{true};
    // The last argument, 0.3, bounds how long close() waits for a request still in its send. The
    // callback refers to locals of this test, so output has to outlive the stuck call.
    auto requests = std::make_shared<AccountMainRequests>(
        [&](const std::string& method, const JSValue& params) {
            if (first.exchange(false)) sending.set_value();
            output->send(method, params);
        },
        [] { return std::string("r1"); }, 60.0, 0.3);
    auto stuck =
        testing::aside([&] { return failureOf([&] { requests->call("open", JSValue(JSObject{}), 600, nullptr); }); });
    EXPECT_TRUE(testing::readyWithin(sending.get_future(), "the request to be sent"));
    // The promise is set just before the write, so this pause gives the thread time to block in
    // it.
    std::this_thread::sleep_for(50ms);

    const auto started = std::chrono::steady_clock::now();
    auto closing = testing::aside([&] { requests->close(); });
    const bool closed = closing.wait_for(10s) == std::future_status::ready;
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(closed);
    // The full 0.3 s must pass, which shows that close() waited for the send before giving up on
    // it.
    EXPECT_GE(waited, 300ms);

    // The shell reads again: the stuck request ends without another frame.
    std::string read;
    std::thread reader = test::drainPipe(ends[0], read);
    ASSERT_TRUE(testing::readyWithin(stuck, "`stuck` to end"));
    EXPECT_EQ(stuck.get(), "unanswered");
    EXPECT_TRUE(testing::readyWithin(closing, "the close to end"));
    // The order matters: the output goes before its descriptor is closed, and closing the write
    // end gives the reader the end of file that lets join() return. Only then may this thread look
    // at the text.
    output.reset();
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_NE(read.find(R"("method":"account.request")"), std::string::npos);
    EXPECT_EQ(read.find("account.requestCancelled"), std::string::npos);
}

TEST_F(AccountMainRequestsTest, TheStandInTransportMapsTheShellsAnswers) {
    auto requests = channel();
    MainStandInOAuth standIn(requests);
    AccountCancellation token;
    const JSValue user = JSValue(JSObject{{"id", JSValue("u1")}, {"name", JSValue()}, {"email", JSValue()}});
    const JSValue minted = AccountTokens{"access", "refresh", 1000}.json();
    struct Answer {
        std::string name;
        std::optional<JSValue> result;
        std::optional<std::string> error;
        std::string outcome;
    };
    // Error texts are matched exactly: "session-expired" keeps its meaning, while "Session
    // Expired" and "unanswered" become sign-in-failed. So does a result that lacks the tokens or
    // is not an object.
    const std::vector<Answer> answers = {
        {"user and tokens", JSValue(JSObject{{"user", user}, {"tokens", minted}}), std::nullopt, "u1"},
        {"session expired", std::nullopt, "session-expired", "oauth:session-expired"},
        {"unanswered text", std::nullopt, "unanswered", "oauth:sign-in-failed"},
        {"unknown text", std::nullopt, "Session Expired", "oauth:sign-in-failed"},
        {"no tokens", JSValue(JSObject{{"user", user}}), std::nullopt, "oauth:sign-in-failed"},
        {"not an object", JSValue("u1"), std::nullopt, "oauth:sign-in-failed"},
    };
    // Number of the last message seen. An answered operation sends one message, so the six rows
    // use 1 to 6, identify 7, revoke 8, refresh 9 and its withdrawal 10.
    std::size_t sent = 0;
    for (const Answer& answer : answers) {
        SCOPED_TRACE(answer.name);
        auto outcome = testing::aside([&] {
            std::string id;
            const std::string failure = failureOf([&] { id = standIn.signIn(config, nullptr, token).user.id; });
            return failure == "none" ? id : failure;
        });
        const auto [method, params] = shell.message(++sent);
        EXPECT_EQ(
            params["params"]->compact(),
            R"({"operation":"signIn","config":{"issuer":"https://id.example.com","clientId":"orvane-desktop","scopes":["email","offline_access","profile"]}})");
        requests->respond(*params["requestId"]->string(), answer.result, answer.error);
        ASSERT_TRUE(testing::readyWithin(outcome, "`outcome` to end"));
        EXPECT_EQ(outcome.get(), answer.outcome);
    }

    auto identified = testing::aside([&] { return standIn.identify(config, tokens, "u1", token); });
    auto [method, params] = shell.message(++sent);
    EXPECT_EQ(
        params["params"]->compact(),
        R"({"operation":"identify","config":{"issuer":"https://id.example.com","clientId":"orvane-desktop","scopes":["email","offline_access","profile"]},"tokens":{"accessToken":"at","refreshToken":null,"expiresAt":5},"expectedUserId":"u1"})");
    requests->respond(*params["requestId"]->string(), JSValue(JSObject{{"user", user}}), std::nullopt);
    ASSERT_TRUE(testing::readyWithin(identified, "`identified` to end"));
    EXPECT_EQ(identified.get().id, "u1");

    auto revoked = testing::aside([&] { standIn.revoke(config, tokens, token); });
    std::tie(method, params) = shell.message(++sent);
    // revoke names no expected user, and a null answer means success for it.
    EXPECT_EQ(params["params"]->compact().find("expectedUserId"), std::string::npos);
    EXPECT_EQ(*params["params"]->operator[]("operation")->string(), "revoke");
    requests->respond(*params["requestId"]->string(), std::nullopt, std::nullopt);
    ASSERT_TRUE(testing::readyWithin(revoked, "`revoked` to end"));
    // get() rethrows whatever revoke threw, so this line checks that it succeeded.
    revoked.get();

    // Cancelling the operation ends a waiting stand-in at once.
    auto cancelled = testing::aside([&] { return failureOf([&] { standIn.refresh(config, tokens, "u1", token); }); });
    shell.message(++sent);
    // All the operations above used this token, so it can be cancelled only after them.
    token.cancel();
    ASSERT_TRUE(testing::readyWithin(cancelled, "`cancelled` to end"));
    EXPECT_EQ(cancelled.get(), "oauth:cancelled");
    EXPECT_EQ(shell.message(++sent).first, "account.requestCancelled");
}

}  // namespace account_main_requests_tests
}  // namespace orvane
