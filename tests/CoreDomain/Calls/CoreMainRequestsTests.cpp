/*
 * Exercises a request channel that sends a JSON note to the shell and blocks the calling thread
 * until an answer with the same id, a time-out or a close ends the wait. SentNotes plays the
 * output: it records the notes that go out and lets a test answer from inside the send, on the
 * caller's own thread, so many cases need no second thread. Where callers must really be blocked,
 * a test starts them aside, waits until `pending()` shows them registered, and only then delivers
 * or closes. Ids from `sequence()` start at r1 on each channel, which is how a test can name the
 * request it answers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calls/CoreMainRequests.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace main_requests_tests {

using namespace std::chrono_literals;

// As a time-out in seconds this sets no deadline, so a call ends only by an answer or by close().
constexpr double forever = std::numeric_limits<double>::infinity();

// What the channel sent, in order, and a hook that runs on each send.
struct SentNotes {
    // Guards `notes` alone. `onSend` and `failRequests` are read without it, so a test sets them
    // while no other thread is sending.
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> notes;
    std::function<void(const std::string&, const JSValue&)> onSend;
    // Fails just the methods that end in ".request". A cancellation would still be recorded, which
    // lets a test prove that none was sent.
    bool failRequests = false;

    // The returned function holds `this`, so the SentNotes must outlive the channel. The tests
    // declare it before the channel, as locals are destroyed in reverse order.
    CoreMainRequests::Send sender() {
        return [this](std::string_view method, const JSValue& params) {
            if (failRequests && method.ends_with(".request")) throw std::runtime_error("closed pipe");
            {
                // The lock ends with this block, before the hook runs. The hook may sleep or call
                // back into the channel, and other callers can still record their notes meanwhile.
                std::lock_guard guard(lock);
                notes.emplace_back(std::string(method), params.compact());
            }
            if (onSend) onSend(std::string(method), params);
        };
    }
    // Returns a copy, so a test can walk the notes while other threads go on sending.
    std::vector<std::pair<std::string, std::string>> all() {
        std::lock_guard guard(lock);
        return notes;
    }
    // Compares whole method names, channel prefix included: counting "calendar.request" leaves out
    // "calendar.requestCancelled".
    std::size_t count(const std::string& method) {
        std::size_t n = 0;
        for (auto& [name, params] : all()) n += name == method;
        return n;
    }
};

// Sequential ids, so the test knows them in advance; callers on several
// threads each take one.
CoreMainRequests::MakeID sequence() {
    // The counter sits behind a shared pointer, so copies of the returned function draw from one
    // sequence instead of each starting again. It is incremented before use, which makes the first
    // id r1.
    auto next = std::make_shared<std::atomic<int>>(0);
    return [next] { return "r" + std::to_string(++*next); };
}

// Other exception types pass through and fail the test themselves. If nothing is thrown, the
// failure is recorded without ending the test, and the error returned has code 0, which still
// differs from the -32000 the callers expect.
CalendarError failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const CalendarError& error) {
        return error;
    }
    ADD_FAILURE() << "the call did not fail";
    return CalendarError("", 0);
}

// Answers arriving on the shell's side while the caller waits.
TEST(CoreMainRequestsTest, AnswersReachTheCallerAsTheShellGaveThem) {
    // Exactly one of `value` and `failure` is set in each case, and that decides which branch of
    // the loop runs.
    struct Case {
        const char* name;
        std::optional<JSValue> result;
        std::optional<JSValue> error;
        std::optional<std::string> value;    // compact JSON of the value
        std::optional<std::string> failure;  // or the failure's message
    };
    // An error counts only if it is text, even empty text, and then it wins over a result: `true`
    // with "Denied." fails, while 3 with the error 7 returns 3. With neither, the call returns
    // null.
    std::vector<Case> cases{
        {"result", JSValue::parse(R"({"path":"/tmp/x"})"), std::nullopt, R"({"path":"/tmp/x"})", std::nullopt},
        {"neither", std::nullopt, std::nullopt, "null", std::nullopt},
        {"empty error", std::nullopt, JSValue(""), std::nullopt, ""},
        {"both", JSValue(true), JSValue("Denied."), std::nullopt, "Denied."},
        {"error that is not text", JSValue(3), JSValue(7), "3", std::nullopt},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SentNotes sent;
        CoreMainRequests requests("calendar", sent.sender(), sequence());
        // The answer arrives inside call(), before the caller starts to wait. The id must
        // therefore be registered before the note goes out, or the answer would be dropped as
        // unknown.
        sent.onSend = [&](const std::string& method, const JSValue&) {
            if (method == "calendar.request")
                requests.deliver("r1", c.result ? &*c.result : nullptr, c.error ? &*c.error : nullptr);
        };
        if (c.value) {
            EXPECT_EQ(requests.call("present", JSValue::parse(R"({"a":1})"), 5).compact(), *c.value);
        } else {
            auto error = failureOf([&] { requests.call("present", JSValue(), 5); });
            EXPECT_EQ(error.message(), *c.failure);
            EXPECT_EQ(error.rpcCode(), -32000);
        }
        EXPECT_EQ(requests.pending(), 0u);
        ASSERT_EQ(sent.all().size(), 1u) << "no cancellation after an answer";
        EXPECT_EQ(sent.all()[0].first, "calendar.request");
    }
}

TEST(CoreMainRequestsTest, TheRequestCarriesItsIdMethodAndParamsInOrder) {
    SentNotes sent;
    CoreMainRequests requests("recording.session", sent.sender(), sequence());
    // An answer with neither result nor error is enough to end the call, so the 60 seconds are not
    // spent.
    sent.onSend = [&](const std::string&, const JSValue&) { requests.deliver("r1", nullptr, nullptr); };
    requests.call("discard", JSValue::parse(R"({"meetingId":"m"})"), 60);
    EXPECT_EQ(sent.all()[0].first, "recording.session.request");
    // Comparing the text, not parsed values, also fixes the order of the members.
    EXPECT_EQ(sent.all()[0].second, R"({"requestId":"r1","method":"discard","params":{"meetingId":"m"}})");
}

TEST(CoreMainRequestsTest, OnlyTheFirstAnswerCounts) {
    SentNotes sent;
    CoreMainRequests requests("shell", sent.sender(), sequence());
    JSValue first("first"), second("second");
    // All three deliveries happen before the caller looks, so a second answer would overwrite the
    // first if the request stayed open. An id that nobody asked for must be ignored without
    // disturbing r1.
    sent.onSend = [&](const std::string&, const JSValue&) {
        requests.deliver("r1", &first, nullptr);
        requests.deliver("r1", &second, nullptr);
        requests.deliver("unknown", &second, nullptr);
    };
    EXPECT_EQ(requests.call("open", JSValue(), 5).compact(), "\"first\"");
}

TEST(CoreMainRequestsTest, ATimeOutCancelsTheRequestAndDropsALateAnswer) {
    SentNotes sent;
    CoreMainRequests requests("calendar", sent.sender(), sequence());
    // Nothing answers here, so the 50 ms are certain to run out.
    auto error = failureOf([&] { requests.call("present", JSValue(), 0.05); });
    EXPECT_EQ(error.message(), "Orvane did not answer. Try again.");
    EXPECT_EQ(error.rpcCode(), -32000);
    auto notes = sent.all();
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1].first, "calendar.requestCancelled");
    EXPECT_EQ(notes[1].second, R"({"requestId":"r1"})");
    EXPECT_EQ(requests.pending(), 0u);

    // The time-out has already forgotten r1. The late answer must find no caller and must not
    // bring the entry back.
    JSValue late(1);
    requests.deliver("r1", &late, nullptr);
    EXPECT_EQ(requests.pending(), 0u);
}

TEST(CoreMainRequestsTest, ATimeOutOfZeroStillSendsThenCancels) {
    SentNotes sent;
    CoreMainRequests requests("assistant", sent.sender(), sequence());
    EXPECT_THROW(requests.call("access", JSValue(), 0), CalendarError);
    EXPECT_EQ(sent.count("assistant.request"), 1u);
    EXPECT_EQ(sent.count("assistant.requestCancelled"), 1u);

    // An answer already there when the caller looks is still taken.
    sent.onSend = [&](const std::string& method, const JSValue&) {
        // The first call on this channel took r1, so this one is r2.
        if (method == "assistant.request") requests.deliver("r2", nullptr, nullptr);
    };
    EXPECT_TRUE(requests.call("access", JSValue(), 0).isNull());
    // Still 1, from the first call: the answered one withdrew nothing.
    EXPECT_EQ(sent.count("assistant.requestCancelled"), 1u);
}

TEST(CoreMainRequestsTest, CloseFailsEveryWaiterAndEveryLaterCall) {
    // None of these may end the wait before close() does. NaN compares false with every number, so
    // an ordinary deadline check cannot sort it.
    for (double timeout : {forever, std::numeric_limits<double>::quiet_NaN(), 3600.0}) {
        SentNotes sent;
        CoreMainRequests requests("calendar", sent.sender(), sequence());
        std::vector<testing::Aside<std::string>> waiters;
        for (int i = 0; i < 3; ++i) {
            // The waiter turns its outcome into text, so that a wrongly answered call shows up as
            // a plain mismatch below.
            waiters.push_back(testing::aside([&] {
                try {
                    requests.call("record", JSValue(), timeout);
                    return std::string("answered");
                } catch (const CalendarError& error) {
                    return error.message();
                }
            }));
        }
        // Closing before all three are registered would refuse the late ones without sending, and
        // the count of three cancellations would not hold.
        EXPECT_TRUE(
            testing::cameWithin([&] { return requests.pending() >= 3; }, "three calls to wait for their answers"));
        requests.close();
        for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), "Orvane did not answer. Try again.");
        EXPECT_EQ(sent.count("calendar.requestCancelled"), 3u);
        EXPECT_EQ(requests.pending(), 0u);

        auto requestsBefore = sent.count("calendar.request");
        EXPECT_THROW(requests.call("record", JSValue(), 1), CalendarError);
        EXPECT_EQ(sent.count("calendar.request"), requestsBefore) << "a closed channel sends nothing";
    }
}

// The owner shuts down right after close() (the core may exit, the gateway
// closes its output): a withdrawal sent later would be lost.
TEST(CoreMainRequestsTest, CloseReturnsOnceEveryWaiterHasWithdrawnItsRequest) {
    SentNotes sent;
    CoreMainRequests requests("calendar", sent.sender(), sequence());
    // A slow output: each withdrawal takes a while to go out.
    sent.onSend = [](const std::string& method, const JSValue&) {
        if (method.ends_with(".requestCancelled")) std::this_thread::sleep_for(200ms);
    };
    std::vector<testing::Aside<void>> waiters;
    for (int i = 0; i < 2; ++i) {
        waiters.push_back(
            testing::aside([&] { EXPECT_THROW(requests.call("present", JSValue(), forever), CalendarError); }));
    }
    EXPECT_TRUE(testing::cameWithin([&] { return requests.pending() >= 2; }, "two calls to wait for their answers"));
    requests.close();
    // Read straight after close() and before the waiters are joined, so both withdrawals must
    // already have been sent by then.
    EXPECT_EQ(sent.count("calendar.requestCancelled"), 2u);
    EXPECT_EQ(requests.pending(), 0u);
    for (auto& waiter : waiters) {
        ASSERT_TRUE(testing::readyWithin(waiter, "a waiting call to end after the close"));
        waiter.get();
    }
}

// A pause lasts its time while the channel is open, whatever else the channel
// hears; close() ends the pauses under way and every later one at once.
TEST(CoreMainRequestsTest, APauseLastsItsTimeUntilClose) {
    SentNotes sent;
    CoreMainRequests requests("shell", sent.sender(), sequence());
    // Taken before the pause starts, so the span measured below covers the whole pause and a slow
    // machine can only lengthen it.
    const auto started = std::chrono::steady_clock::now();
    auto asking = testing::aside([&] { return requests.call("a", JSValue(), forever).compact(); });
    EXPECT_TRUE(testing::cameWithin([&] { return requests.pending() >= 1; }, "one call to wait for its answer"));
    auto pausing = testing::aside([&] { return requests.pause(0.2); });
    std::this_thread::sleep_for(20ms);
    JSValue one(1);
    // Arrives while the pause is under way. It must wake the call for r1 and leave the pause
    // alone.
    requests.deliver("r1", &one, nullptr);
    ASSERT_TRUE(testing::readyWithin(asking, "`asking` to end"));
    EXPECT_EQ(asking.get(), "1");
    ASSERT_TRUE(testing::readyWithin(pausing, "`pausing` to end"));
    // True means that the time ran out, false that close() cut the pause short. A pause of zero on
    // an open channel also counts as run out.
    EXPECT_TRUE(pausing.get());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    EXPECT_TRUE(requests.pause(0));

    for (double seconds : {forever, std::numeric_limits<double>::quiet_NaN(), 3600.0}) {
        // A fresh channel for each length, because a closed one stays closed.
        CoreMainRequests closing("shell", sent.sender(), sequence());
        auto waiting = testing::aside([&] { return closing.pause(seconds); });
        // Still no result after 50 ms: the pause is really waiting and was not refused at once.
        EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
        closing.close();
        ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
        EXPECT_FALSE(waiting.get());
        const auto after = std::chrono::steady_clock::now();
        EXPECT_FALSE(closing.pause(3600));
        // Far within the hour it asked for; a guard against a hang.
        EXPECT_LT(std::chrono::steady_clock::now() - after, 30s);
    }
}

TEST(CoreMainRequestsTest, AnAnswerWakesOnlyItsOwnCaller) {
    SentNotes sent;
    CoreMainRequests requests("shell", sent.sender(), sequence());
    auto first = testing::aside([&] { return requests.call("a", JSValue(), forever).compact(); });
    // The second call starts only once the first is registered. This fixes which caller owns r1
    // and which owns r2.
    EXPECT_TRUE(testing::cameWithin([&] { return requests.pending() >= 1; }, "one call to wait for its answer"));
    auto second = testing::aside([&] { return requests.call("b", JSValue(), forever).compact(); });
    EXPECT_TRUE(testing::cameWithin([&] { return requests.pending() >= 2; }, "two calls to wait for their answers"));
    JSValue two(2);
    requests.deliver("r2", &two, nullptr);
    ASSERT_TRUE(testing::readyWithin(second, "`second` to end"));
    EXPECT_EQ(second.get(), "2");
    EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);
    JSValue one(1);
    requests.deliver("r1", &one, nullptr);
    EXPECT_EQ(first.get(), "1");
}

TEST(CoreMainRequestsTest, AFailedSendFailsWithoutACancellation) {
    SentNotes sent;
    sent.failRequests = true;
    CoreMainRequests requests("calendar", sent.sender(), sequence());
    auto error = failureOf([&] { requests.call("present", JSValue(), 5); });
    EXPECT_EQ(error.message(), "Orvane did not answer. Try again.");
    EXPECT_EQ(error.rpcCode(), -32000);
    // The sender throws before it records, so any note found here would be a cancellation of a
    // request that never went out.
    EXPECT_TRUE(sent.all().empty());
    EXPECT_EQ(requests.pending(), 0u);
}

TEST(CoreMainRequestsTest, RequestIdsAreRandomUUIDsByDefault) {
    SentNotes sent;
    CoreMainRequests requests("calendar", sent.sender());
    // A time-out of zero gets the note out without a wait.
    EXPECT_THROW(requests.call("present", JSValue(), 0), CalendarError);
    auto params = JSValue::parse(sent.all()[0].second);
    ASSERT_TRUE(params["requestId"] && params["requestId"]->string());
    // The text form of a UUID has 32 hex digits and 4 hyphens.
    EXPECT_EQ(params["requestId"]->string()->size(), 36u);
}

}  // namespace main_requests_tests
}  // namespace orvane
