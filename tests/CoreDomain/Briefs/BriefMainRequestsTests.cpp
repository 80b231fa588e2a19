/*
 * Runs core calls on helper threads against a recording shell. A delegated provider or custom AI
 * settings call makes the channel send a notification; the test thread reads it from the shell,
 * answers by request id or moves the manual clock, and then collects what the call returned or
 * threw. Both callers share one channel, so request ids, pending requests and the log are common
 * to them. After each test the teardown checks the sent notifications against the wire schema and
 * expects no request to be left pending.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "CoreDomain/Briefs/BriefMainRequests.hpp"
#include "CoreDomain/Briefs/DelegatedBriefProviders.hpp"
#include "CoreDomain/Briefs/MainCustomAISettings.hpp"
#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "support/ManualClock.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace briefmainrequeststest {

using namespace std::chrono_literals;
using testing::ManualClock;

constexpr const char* root = "/meetings";
constexpr const char* noAnswer = DelegatedBriefProviders::noAnswerMessage;
constexpr const char* aborted = "The brief request was cancelled.";

struct Notification {
    std::string method;
    JSValue params;
};

// The shell's side of the channel: every notification the core sent, in
// order, for a shell thread (the test) to read and answer.
class Shell {
public:
    // While set, a send throws before anything is recorded, so a failed notification leaves no
    // entry in the log.
    bool failSends = false;
    // A slow output: each withdrawal takes this long to go out.
    std::chrono::milliseconds withdrawalDelay{0};

    void send(const std::string& method, const JSValue& params) {
        if (failSends) throw std::runtime_error("pipe closed");
        // The sleep comes before the lock is taken, so a slow withdrawal does not stop other
        // threads from sending or the test from reading the log.
        if (method == "briefJobs.requestCancelled") std::this_thread::sleep_for(withdrawalDelay);
        std::lock_guard guard(lock_);
        sent_.push_back({method, params});
        // Wakes any waiter whatever index it wants; its predicate looks at the size again and goes
        // back to sleep if its entry is not there yet.
        arrived_.notify_all();
    }
    // The notification at `index`, waiting for it to be sent.
    Notification at(std::size_t index) {
        // The predicate form also covers an entry that arrived before the wait began, and it
        // ignores spurious wakeups.
        std::unique_lock guard(lock_);
        arrived_.wait_for(guard, 20s, [&] { return sent_.size() > index; });
        // A timed-out wait ends here too, so a missing notification fails the test with a message
        // instead of indexing past the end.
        if (sent_.size() <= index) throw std::runtime_error("nothing sent");
        // Returned by value: a later push_back may move the stored entries, which would leave a
        // reference dangling.
        return sent_[index];
    }
    // Hands out a copy made under the lock, so callers can loop over it while other threads still
    // send.
    std::vector<Notification> all() {
        std::lock_guard guard(lock_);
        return sent_;
    }

private:
    // Guards sent_, which is written by the calling threads and read by the test thread.
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Notification> sent_;
};

// The in-process router's place for targets the shell does not answer.
struct CorePort final : BriefProviderPort {
    std::vector<std::string> calls;
    JSValue status(const std::string& target, const std::shared_ptr<GenerationCancellation>&) override {
        calls.push_back("status " + target);
        return JSValue::obj({{"available", true}});
    }
    JSValue generate(const std::string& target, const JSValue&, const JSValue*, const std::optional<std::string>& key,
                     const std::shared_ptr<GenerationCancellation>&) override {
        // The key is recorded along with the target, and a missing one as "(none)", so a test can
        // tell that the key really arrived here.
        calls.push_back("generate " + target + " " + key.value_or("(none)"));
        return JSValue::obj({{"status", "completed"}});
    }
    void stopWork(const std::string& target) noexcept override { calls.push_back("stopWork " + target); }
};

class BriefMainRequestsTest : public ::testing::Test {
protected:
    // Declaration order matters: the channel's callbacks use the shell and ids, and the two
    // callers below are built from the channel and core. Members are destroyed in reverse, so what
    // is used outlives its users.
    Shell shell;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    // Calls on several threads each take an id.
    std::atomic<int> ids{0};
    std::shared_ptr<BriefMainRequests> channel = std::make_shared<BriefMainRequests>(
        [this](const std::string& method, const JSValue& params) { shell.send(method, params); },
        [this] { return "req-" + std::to_string(++ids); }, clock);
    std::shared_ptr<CorePort> core = std::make_shared<CorePort>();
    DelegatedBriefProviders providers{root, {"codex-cli", "apple-foundation-models"}, channel, core};
    MainCustomAISettings customAI{root, channel};

    // Every way for a request to end (answer, timeout, cancellation, close, failed send) has to
    // remove its pending entry, which the count of zero checks after each test.
    void TearDown() override {
        WireSchemaValidator schema;
        for (const Notification& sent : shell.all()) {
            // Anything other than a request is held to the cancellation schema, so a notification
            // of a third kind would have to fit that one to pass.
            const char* definition =
                sent.method == "briefJobs.request" ? "BriefJobsMainRequest" : "BriefJobsMainRequestCancelled";
            EXPECT_TRUE(schema.accepts(JSONValue::from(sent.params), definition)) << sent.params.compact();
        }
        EXPECT_EQ(channel->pendingCount(), 0u);
    }

    // The call's answer as compact JSON, or the message of what it threw.
    static testing::Aside<std::string> started(std::function<JSValue()> body) {
        // The calls block until the shell answers, so they run on another thread while the test
        // plays the shell. Callers pass lambdas that capture locals by reference; those locals
        // must stay alive until the result has been collected.
        return testing::aside([body = std::move(body)] {
            try {
                return body().compact();
            } catch (const CoreRPCFailure& failure) {
                return failure.message();
            }
        });
    }
    // Expects requestId to be present and to be text, since the pointer is dereferenced unchecked.
    static std::string idOf(const Notification& sent) { return *sent.params["requestId"]->string(); }
};

// An answer without result or error reads as null, a result passes unchanged, and an error wins
// over a result given with it. An error counts by being present, not by its length: the last row's
// empty text still makes the call fail, with an empty message.
TEST_F(BriefMainRequestsTest, TheShellsAnswerIsTheResult) {
    const struct {
        std::optional<std::string> result;  // JSON text
        std::optional<std::string> error;
        std::string expected;
    } rows[] = {
        {std::nullopt, std::nullopt, "null"},
        {"null", std::nullopt, "null"},
        {R"({"available":false,"reason":"x"})", std::nullopt, R"({"available":false,"reason":"x"})"},
        {R"({"available":true})", "The shell could not answer.", "The shell could not answer."},
        {std::nullopt, "", ""},
    };
    std::size_t index = 0;
    for (const auto& row : rows) {
        auto call = started([&] { return providers.status("codex-cli", nullptr); });
        // Each row sends exactly one notification, so index is both the next entry to read and,
        // after the loop, the expected size of the log. Waiting for the entry also ensures that
        // the request is out before it is answered.
        const Notification request = shell.at(index++);
        ASSERT_EQ(request.method, "briefJobs.request");
        EXPECT_EQ(request.params.compact(), R"({"root":"/meetings","requestId":")" + idOf(request) +
                                                R"(","method":"provider.status","params":{"targetId":"codex-cli"}})");
        // A missing result is passed as a null pointer and an explicit JSON null as a pointer to a
        // null value; the first two rows show that the caller gets null for both.
        const JSValue result = row.result ? JSValue::parse(*row.result) : JSValue();
        channel->answer(idOf(request), row.result ? &result : nullptr, row.error);
        // A second answer for the id is ignored, whenever it comes.
        const JSValue other("second");
        channel->answer(idOf(request), &other, std::nullopt);
        EXPECT_EQ(call.get(), row.expected);
        // The call has already returned here, so this covers an answer that comes after the
        // request is finished, while the one above may come before the caller has woken up.
        channel->answer(idOf(request), &other, "late");
    }
    // Answered calls tell the shell nothing more.
    EXPECT_EQ(shell.all().size(), index);
    // An id that was never handed out must be ignored in the same way, without a throw.
    channel->answer("unknown", nullptr, std::nullopt);
}

// Each row runs one call up to a second before its limit, checks that it still waits, and then
// lets the limit pass. A timeout gives the caller's own fixed text and withdraws the request from
// the shell.
TEST_F(BriefMainRequestsTest, EachRequestWaitsItsOwnTimeInSlicesOfAMinute) {
    const JSValue prepared = JSValue::obj({{"system", "s"}});
    const struct {
        std::string method;
        std::function<JSValue()> call;
        long seconds;
        std::string failure;
        std::string params;
    } rows[] = {
        {"provider.generate",
         [&] {
             return providers.generate("codex-cli", prepared, nullptr, std::nullopt,
                                       std::make_shared<GenerationCancellation>());
         },
         900, noAnswer, R"({"targetId":"codex-cli","prepared":{"system":"s"}})"},
        {"provider.status", [&] { return providers.status("apple-foundation-models", nullptr); }, 300, noAnswer,
         R"({"targetId":"apple-foundation-models"})"},
        {"customAI.settings", [&] { return customAI.settings(nullptr); }, 600, MainCustomAISettings::failedMessage,
         "{}"},
        {"customAI.connection", [&] { return customAI.connection(std::make_shared<GenerationCancellation>()); }, 600,
         MainCustomAISettings::failedMessage, "{}"},
    };
    std::size_t index = 0;
    // The clock is shared by the rows and is not reset, so each row counts from the deadline of
    // the one before. The deadlines fall at 900, 1200, 1800 and 2400 seconds.
    auto start = 0ms;
    for (const auto& row : rows) {
        auto call = started(row.call);
        const Notification request = shell.at(index++);
        EXPECT_EQ(*request.params["method"]->string(), row.method);
        EXPECT_EQ(request.params["params"]->compact(), row.params);
        // The clock may move only once the call is asleep on its first slice, which ends a minute
        // after its start. Moving it earlier could shift the time from which the call counts.
        EXPECT_NE(clock->waitForWaiter(start + 60s), "(none)") << row.method;
        const auto deadline = start + std::chrono::seconds(row.seconds);
        clock->advanceTo(deadline - 1s);
        // The last slice is cut to fit the deadline. In the first row the clock stands at 899 s,
        // so the next wake-up is due at 900 s and not a full minute later at 959 s.
        EXPECT_NE(clock->waitForWaiter(deadline), "(none)") << row.method;
        // This is a wait in real time: it gives a call that wrongly ends a second early the chance
        // to show it.
        EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout) << row.method;
        clock->advanceTo(deadline);
        EXPECT_EQ(call.get(), row.failure);
        // A timed-out row leaves two entries, the request and its withdrawal, so index moves on by
        // two for each row.
        const Notification cancelled = shell.at(index++);
        EXPECT_EQ(cancelled.method, "briefJobs.requestCancelled");
        EXPECT_EQ(cancelled.params.compact(), R"({"root":"/meetings","requestId":")" + idOf(request) + "\"}");
        // A late answer finds nothing to answer.
        channel->answer(idOf(request), nullptr, std::nullopt);
        start = deadline;
    }
}

// Cancelling the token wakes a waiting call without help from the clock, and the shell is told to
// drop the request under the same id.
TEST_F(BriefMainRequestsTest, CancellingEndsTheWaitAtOnce) {
    const auto token = std::make_shared<GenerationCancellation>();
    auto call = started([&] { return customAI.settings(token); });
    const Notification request = shell.at(0);
    token->cancel();
    EXPECT_EQ(call.get(), aborted);
    const Notification cancelled = shell.at(1);
    EXPECT_EQ(cancelled.method, "briefJobs.requestCancelled");
    EXPECT_EQ(idOf(cancelled), idOf(request));
    EXPECT_LT(clock->elapsed(), 1ms);  // no time had to pass

    // A token cancelled before the call: nothing is sent.
    EXPECT_EQ(started([&] { return customAI.connection(token); }).get(), aborted);
    EXPECT_EQ(shell.all().size(), 2u);
}

// Closing the channel ends the calls that wait on it, withdraws their requests before it returns,
// and makes later calls fail without sending.
TEST_F(BriefMainRequestsTest, ClosingEndsWaitingCallsAndRefusesNewOnes) {
    auto first = started([&] { return customAI.settings(nullptr); });
    auto second = started([&] {
        return providers.generate("codex-cli", JSValue(), nullptr, std::nullopt,
                                  std::make_shared<GenerationCancellation>());
    });
    // Reading both entries first makes sure that both calls are waiting on the shell before the
    // channel closes. The calls run on separate threads, so it is not fixed which of them sent
    // which id.
    const std::string ids[] = {idOf(shell.at(0)), idOf(shell.at(1))};
    // Slow withdrawals expose a close() that returns too early: the log would then hold fewer than
    // the four entries expected, two requests and two withdrawals.
    shell.withdrawalDelay = 200ms;
    channel->close();
    // Both withdrawn by the time close() returns: the core may stop next.
    EXPECT_EQ(shell.all().size(), 4u);
    // The shutdown text reaches the caller through both wrappers as it is, whereas a timeout is
    // replaced by each wrapper's own message.
    EXPECT_EQ(first.get(), BriefMainRequests::shuttingDownMessage);
    EXPECT_EQ(second.get(), BriefMainRequests::shuttingDownMessage);
    // Compared as sets, because the order in which the two withdrawals go out is not fixed.
    std::set<std::string> cancelled{idOf(shell.at(2)), idOf(shell.at(3))};
    EXPECT_EQ(cancelled, std::set<std::string>(std::begin(ids), std::end(ids)));

    EXPECT_EQ(started([&] { return customAI.settings(nullptr); }).get(), BriefMainRequests::shuttingDownMessage);
    providers.stopWork("codex-cli");  // never fails
    EXPECT_EQ(shell.all().size(), 4u);
}

TEST_F(BriefMainRequestsTest, ARequestThatCannotBeSentFailsWithoutACancellation) {
    // The send throws "pipe closed", but neither caller passes that text on: each reports the same
    // fixed message as after a timeout.
    shell.failSends = true;
    EXPECT_EQ(started([&] { return customAI.settings(nullptr); }).get(), MainCustomAISettings::failedMessage);
    EXPECT_EQ(started([&] { return providers.status("codex-cli", std::make_shared<GenerationCancellation>()); }).get(),
              noAnswer);
    shell.failSends = false;
    EXPECT_TRUE(shell.all().empty());
}

// Delegated targets go to the shell as a request holding the target, the prepared step and the
// config; other targets go to the core port with the key. The exact comparison of the params would
// show a key under any field name.
TEST_F(BriefMainRequestsTest, OnlyDelegatedTargetsReachTheShellAndNeverWithTheKey) {
    const JSValue prepared = JSValue::obj({{"system", "s"}, {"prompt", "p"}});
    const JSValue config = JSValue::obj({{"contextWindowTokens", 16384}, {"maxOutputTokens", 2048}});
    const auto token = std::make_shared<GenerationCancellation>();
    auto call =
        started([&] { return providers.generate("apple-foundation-models", prepared, &config, "sk-secret", token); });
    const Notification request = shell.at(0);
    EXPECT_EQ(request.params["params"]->compact(),
              R"({"targetId":"apple-foundation-models","prepared":{"system":"s","prompt":"p"},)"
              R"("config":{"contextWindowTokens":16384,"maxOutputTokens":2048}})");
    const JSValue answer = JSValue::obj({{"status", "completed"}});
    channel->answer(idOf(request), &answer, std::nullopt);
    EXPECT_EQ(call.get(), R"({"status":"completed"})");

    // Targets the shell does not answer go to the router, key included.
    EXPECT_EQ(providers.generate("claude-cli", prepared, &config, "sk-secret", token).compact(),
              R"({"status":"completed"})");
    EXPECT_EQ(providers.status("local-openai-compatible", token).compact(), R"({"available":true})");
    providers.stopWork("claude-cli");
    // The full list also shows that the delegated generation above did not reach the core port as
    // well.
    EXPECT_EQ(core->calls, (std::vector<std::string>{"generate claude-cli sk-secret", "status local-openai-compatible",
                                                     "stopWork claude-cli"}));

    // A delegated stop is asked of the shell without a token, its answer ignored.
    auto stop = testing::aside([&] { providers.stopWork("codex-cli"); });
    const Notification stopRequest = shell.at(1);
    EXPECT_EQ(stopRequest.params["params"]->compact(), R"({"targetId":"codex-cli"})");
    channel->answer(idOf(stopRequest), nullptr, "The shell failed to stop.");
    // A bounded wait, so a stop that does not accept the error answer fails the test here instead
    // of hanging in get().
    ASSERT_TRUE(testing::readyWithin(stop, "`stop` to end"));
    stop.get();

    EXPECT_EQ(shell.all().size(), 2u);
    for (const Notification& sent : shell.all()) EXPECT_EQ(sent.params.compact().find("sk-secret"), std::string::npos);
}

}  // namespace briefmainrequeststest
}  // namespace orvane
