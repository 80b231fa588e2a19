/*
 * Checks calls made to the core's methods from inside the process: their results, failures,
 * time-outs, notifications and order. The fixture's handler offers immediate, deferred and ordered
 * methods, and CoreLocalCalls finds them by name. An immediate method answers by returning, while
 * the others get a reply object that a worker thread or the test itself completes as the caller
 * waits. Where notifications are checked, an in-process shell supplies the output and its frames
 * are read back in order; a table with a null output discards them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Calls/LateLocalCalls.hpp"
#include "CoreDomain/Calls/CoreCallError.hpp"
#include "support/BoundedWaits.hpp"
#include "support/CoreShell.hpp"
#include "support/TestHandlers.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::CoreShell;
using testing::TestHandler;
using testing::TestWorker;
using testing::text;

// Time-outs are given in seconds, and infinity means no limit.
constexpr double forever = std::numeric_limits<double>::infinity();

JSValue parsed(std::string_view json) { return JSValue::parse(json); }

// Asserts that `call` throws the unknown-method failure for `name`.
template <typename Call>
void expectNoMethod(Call&& call, const std::string& name) {
    try {
        call();
        // Without this, a call that returned normally would pass unnoticed.
        ADD_FAILURE() << name << " was callable";
    } catch (const CoreCallError& error) {
        EXPECT_EQ(error.message(), "The core has no method " + name + ".");
        EXPECT_EQ(error.rpcCode(), -32000);
        // The server answers it with its own code and message.
        const CoreRPCFailure& failure = error;
        EXPECT_EQ(failure.rpcCode(), -32000);
        EXPECT_EQ(failure.message(), error.message());
    }
}

// Methods of every kind, answering from a worker thread where the wire
// would.
class LocalCallsTest : public ::testing::Test {
protected:
    // The method bodies hold their own shared pointers to the worker, so it lives at least as long
    // as a handler that submits to it.
    std::shared_ptr<TestWorker> worker = std::make_shared<TestWorker>();
    // Guards held, which method bodies fill and answerHeld() empties, possibly on different
    // threads.
    std::mutex heldLock;
    // A call whose reply is kept here stays unanswered, so its caller can only time out until
    // answerHeld() runs.
    std::vector<std::shared_ptr<CoreReply>> held;

    // Each call builds a new handler, but all of them share the worker and the held replies.
    // local.hold captures the fixture, so no handler may be called after the fixture is gone.
    std::shared_ptr<TestHandler> handler() {
        std::vector<CoreMethod> methods;
        methods.emplace_back("local.echo", true, [](const JSONValue& params) { return CoreMethodResult(params); });
        methods.emplace_back("local.unordered", false, [](const JSONValue&) {
            JSONValue::Object object;
            // Keys are given out of order at the top, in a nested object and inside an array, so
            // sorting has to reach every level.
            object.emplace("b", JSONValue(JSONValue::Object{{"d", 1}, {"c", 2}}));
            object.emplace("a", JSONValue(JSONValue::Array{JSONValue(JSONValue::Object{{"z", true}, {"y", nullptr}})}));
            return CoreMethodResult(JSONValue(std::move(object)));
        });
        methods.emplace_back("local.fail", true, [](const JSONValue&) -> CoreMethodResult {
            // The code differs from the -32000 used by the other failures, so a caller that put in
            // a fixed code would be noticed.
            throw CoreRPCFailure("Nothing to do.", -32602);
        });
        methods.emplace_back("local.plainError", true,
                             [](const JSONValue&) -> CoreMethodResult { throw std::runtime_error("disk"); });
        // The text of the middle notification alone has frameLimit bytes, so with the JSON around
        // it the frame is sure to be over the limit.
        methods.emplace_back("local.notify", true, [](const JSONValue&) {
            std::vector<CoreNotification> notifications;
            notifications.push_back({"local.first", JSONValue(JSONValue::Object{{"n", 1}})});
            // Over the frame limit: dropped, the next still goes out.
            notifications.push_back(
                {"local.huge", JSONValue(JSONValue::Object{{"text", std::string(CoreOutput::frameLimit, 'x')}})});
            notifications.push_back({"local.second", JSONValue(JSONValue::Object{{"n", 2}})});
            return CoreMethodResult(JSONValue(true), std::move(notifications));
        });
        methods.push_back(CoreMethod::deferred("local.later", true,
                                               [worker = worker](JSONValue params, std::shared_ptr<CoreReply> reply) {
                                                   worker->submit([params = std::move(params), reply] {
                                                       // Gives the caller time to start waiting, so that
                                                       // the answer has to wake it instead of being found
                                                       // ready.
                                                       std::this_thread::sleep_for(50ms);
                                                       reply->succeed(CoreMethodResult(params));
                                                   });
                                               }));
        methods.push_back(CoreMethod::deferred(
            "local.failLater", true, [worker = worker](JSONValue, std::shared_ptr<CoreReply> reply) {
                worker->submit([reply] { reply->fail(CoreRPCFailure("Later failure.", -32000)); });
            }));
        methods.push_back(CoreMethod::deferred("local.throwAtOnce", true, [](JSONValue, std::shared_ptr<CoreReply>) {
            // Thrown by the body itself with the reply left unused; the caller must still get this
            // failure and not wait for its time-out.
            throw CoreRPCFailure("Refused at once.", -32000);
        }));
        methods.push_back(CoreMethod::deferred("local.hold", true, [this](JSONValue, std::shared_ptr<CoreReply> reply) {
            std::lock_guard guard(heldLock);
            held.push_back(std::move(reply));
        }));
        // An ordered body gets its params as a JSValue, which keeps the order of keys, and answers
        // with one as well.
        methods.push_back(
            CoreMethod::ordered("local.ordered", [worker = worker](JSValue params, std::shared_ptr<CoreReply> reply) {
                worker->submit([params = std::move(params), reply] {
                    reply->succeed(CoreMethodResult(JSValue(JSObject{{"received", params}, {"b", 1}, {"a", 2}})));
                });
            }));
        return std::make_shared<TestHandler>("local", std::move(methods));
    }

    void answerHeld(const JSONValue& result) {
        std::vector<std::shared_ptr<CoreReply>> replies;
        {
            // The replies are taken out under the lock but answered after it is released, so work
            // set off by an answer can take heldLock again without a deadlock.
            std::lock_guard guard(heldLock);
            replies.swap(held);
        }
        for (auto& reply : replies) reply->succeed(CoreMethodResult(result));
    }

    CoreLocalCalls calls() { return CoreLocalCalls({handler()}, nullptr); }
};

TEST_F(LocalCallsTest, UnknownBuiltInAndTransferNamesAreNoMethods) {
    // The server's own methods belong to no domain handler.
    auto shell = CoreShell::inProcess({handler()});
    ASSERT_TRUE(shell->frameText());  // hello
    // The table shares the shell's output but is built from the domain handler alone, so names
    // that the shell's server answers itself stay unknown here.
    CoreLocalCalls table({handler()}, shell->output());
    for (std::string name : {"no.such.method", "hello", "shutdown", "health.get", "health.ping", "health.subscribe",
                             "health.unsubscribe", "core.transfer.append", "core.transfer.read", ""}) {
        expectNoMethod([&] { table.call(name, JSValue(JSObject()), 1); }, name);
    }
}

TEST_F(LocalCallsTest, ImmediateResultsComeBackWithSortedKeys) {
    auto table = calls();
    // An immediate method has its result ready when its body returns, so even a time-out of 0 does
    // not cut it off.
    JSValue result = table.call("local.unordered", JSValue(JSObject()), 0);
    EXPECT_EQ(result.compact(), R"({"a":[{"y":null,"z":true}],"b":{"c":2,"d":1}})");
    // The params reach an immediate body as a wire value and come back sorted.
    EXPECT_EQ(table.call("local.echo", parsed(R"({"y":[1,"x"],"x":false})"), 0).compact(),
              R"({"x":false,"y":[1,"x"]})");
}

TEST_F(LocalCallsTest, OrderedMethodsKeepTheirOwnOrder) {
    auto table = calls();
    JSValue result = table.call("local.ordered", parsed(R"({"z":1,"a":2})"), 30);
    // z stays before a in the nested params and b before a in the result, so neither direction is
    // sorted.
    EXPECT_EQ(result.compact(), R"({"received":{"z":1,"a":2},"b":1,"a":2})");
}

TEST_F(LocalCallsTest, DeferredAnswersFromAnotherThread) {
    auto table = calls();
    EXPECT_EQ(table.call("local.later", parsed(R"({"b":1,"a":2})"), 30).compact(), R"({"a":2,"b":1})");
    // Without a limit the call waits for the answer however long it takes.
    EXPECT_EQ(table.call("local.later", parsed("[1]"), forever).compact(), "[1]");
    // NaN compares false with every number, so it must not slip into a comparison with a deadline;
    // it counts as no limit.
    EXPECT_EQ(table.call("local.later", parsed("[2]"), std::numeric_limits<double>::quiet_NaN()).compact(), "[2]");
}

TEST_F(LocalCallsTest, FailuresPassUnchanged) {
    auto table = calls();
    struct Case {
        const char* method;
        std::string message;
        int code;
    };
    // The three failures arise in different places: thrown by an immediate body, given to the
    // reply on the worker, and thrown by a deferred body before it answers. The caller sees the
    // same kind of exception each time.
    for (const Case& c :
         {Case{"local.fail", "Nothing to do.", -32602}, Case{"local.failLater", "Later failure.", -32000},
          Case{"local.throwAtOnce", "Refused at once.", -32000}}) {
        try {
            table.call(c.method, JSValue(JSObject()), 30);
            ADD_FAILURE() << c.method << " succeeded";
        } catch (const CoreRPCFailure& failure) {
            EXPECT_EQ(failure.message(), c.message) << c.method;
            EXPECT_EQ(failure.rpcCode(), c.code) << c.method;
        }
    }
    // An error that is not an RPC failure still reaches the caller as a std::runtime_error.
    EXPECT_THROW(table.call("local.plainError", JSValue(JSObject()), 30), std::runtime_error);
}

TEST_F(LocalCallsTest, LateAnswerAfterTimeOutIsDroppedHarmlessly) {
    auto table = calls();
    const auto started = std::chrono::steady_clock::now();
    // Nothing answers local.hold yet, so only the time-out can end this wait; 0.05 seconds are the
    // 50 ms checked below.
    EXPECT_THROW(table.call("local.hold", JSValue(JSObject()), 0.05), CoreLocalCalls::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    // A time-out of zero or less gives up at once.
    EXPECT_THROW(table.call("local.hold", JSValue(JSObject()), -1), CoreLocalCalls::Timeout);
    // The method still runs; its answers land in the abandoned calls.
    answerHeld(JSONValue("late"));
    // And the table serves the next call as usual.
    EXPECT_EQ(table.call("local.later", parsed("[3]"), 30).compact(), "[3]");
    // The time-out has no code of its own: the server answers it as an
    // internal failure.
    EXPECT_FALSE((std::is_base_of_v<CoreRPCFailure, CoreLocalCalls::Timeout>));
}

TEST_F(LocalCallsTest, NotificationsReachTheOutputBeforeTheCallReturns) {
    auto shell = CoreShell::inProcess({handler()});
    // The greeting has to be read first, or it would be taken for the first notification below.
    ASSERT_TRUE(shell->frameText());  // hello
    CoreLocalCalls table({handler()}, shell->output());

    // Called from a thread of its own, never the reader thread.
    std::thread caller([&] { EXPECT_EQ(table.call("local.notify", JSValue(JSObject()), 30), JSValue(true)); });
    caller.join();
    // Requested only after the call returned, so its reply comes last.
    shell->request(JSONValue(1), "health.ping");
    EXPECT_EQ(text(shell->frame()), R"({"jsonrpc":"2.0","method":"local.first","params":{"n":1}})");
    // Had local.huge gone out, it would be the frame read here.
    EXPECT_EQ(text(shell->frame()), R"({"jsonrpc":"2.0","method":"local.second","params":{"n":2}})");
    JSONValue reply = shell->frame();
    EXPECT_EQ(*reply["id"], JSONValue(1));
}

TEST_F(LocalCallsTest, WithoutOutputNotificationsAreDiscarded) {
    auto table = calls();
    // The method still hands over its three notifications; only their delivery falls away, and the
    // result is the same as with an output.
    EXPECT_EQ(table.call("local.notify", JSValue(JSObject()), 30), JSValue(true));
}

TEST_F(LocalCallsTest, ManyCallersAtOnce) {
    auto table = calls();
    std::vector<testing::Aside<std::string>> answers;
    for (int i = 0; i < 8; ++i) {
        // All callers are started before any answer is collected, so the calls overlap. i is
        // captured by value because the loop goes on changing it. Even if the eight sleeps of 50
        // ms run one after another, they take 0.4 s, far below the limit of 60 s.
        answers.push_back(testing::aside(
            [&table, i] { return table.call("local.later", JSValue(JSValue::Array{JSValue(i)}), 60).compact(); }));
    }
    // Each caller must get its own number back, so replies that were mixed up would show as a
    // wrong one.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i].get(), "[" + std::to_string(i) + "]");
}

// How a call ended, for comparing whole runs of calls.
std::string described(const CoreLocalCalling::Outcome& outcome) {
    if (const auto* value = std::get_if<JSValue>(&outcome)) return value->compact();
    try {
        // raise() throws the stored failure, so the clauses below can sort it by type. The
        // time-out needs its own clause because it is not a CoreRPCFailure.
        std::get<CoreFailure>(outcome).raise();
    } catch (const CoreRPCFailure& failure) {
        return std::to_string(failure.rpcCode()) + " " + failure.message();
    } catch (const CoreLocalCalls::Timeout&) {
        return "timed out";
    } catch (...) {
        return "other";
    }
}

TEST_F(LocalCallsTest, CallsHandedOnTogetherKeepTheirOrderOutcomesAndMessages) {
    // An ordered method on one worker, as the library's: it answers, fails or
    // never answers by its params, and notes the order it ran in and the most
    // calls handed on and not yet answered at once.
    std::mutex lock;
    std::vector<std::string> ran;
    // Goes up when the body is entered and down when a call is answered. A held call is never
    // counted down, which is why each run starts by setting this to 0.
    std::size_t open = 0;
    std::size_t mostOpen = 0;
    std::vector<CoreMethod> methods;
    methods.push_back(CoreMethod::ordered("local.serial", [&](JSValue params, std::shared_ptr<CoreReply> reply) {
        {
            std::lock_guard guard(lock);
            mostOpen = std::max(mostOpen, ++open);
        }
        // The job refers to the test's local variables, so it must have run before the test ends.
        worker->submit([&, params = std::move(params), reply] {
            const std::string n = params["n"]->compact();
            std::lock_guard guard(lock);
            ran.push_back(n);
            if (params["hold"]) {
                std::lock_guard holding(heldLock);
                held.push_back(reply);
                return;
            }
            // The count drops under the same lock under which the reply is given, so a call handed
            // on because of this answer cannot be counted before it.
            --open;
            // The failure's text comes from the params, and only call 6 gets the other code, so a
            // swapped message or code would show.
            if (const JSValue* failure = params["fail"])
                reply->fail(CoreRPCFailure(*failure->string(), n == "6" ? -32602 : -32000));
            else
                reply->succeed(CoreMethodResult(JSValue(JSObject{{"n", *params["n"]}})));
        });
    }));
    CoreLocalCalls table({handler(), std::make_shared<TestHandler>("serial", std::move(methods))}, nullptr);

    std::vector<JSValue> params;
    // Calls 3, 4 and 6 fail, two of them in a row, and answered calls follow. Call 10 never
    // answers; it comes last, so no other call has to wait behind it.
    for (int n = 0; n < 11; ++n) {
        JSObject one{{"n", JSValue(n)}};
        if (n == 3 || n == 4 || n == 6) one.set("fail", JSValue("Meeting " + std::to_string(n) + " is damaged."));
        if (n == 10) one.set("hold", JSValue(true));
        params.emplace_back(std::move(one));
    }
    std::vector<std::string> expected;
    // The same calls made one at a time give the outcomes that every window below must match.
    for (const JSValue& one : params)
        expected.push_back(described([&]() -> CoreLocalCalling::Outcome {
            try {
                return table.call("local.serial", one, 0.3);
            } catch (...) {
                // caught() takes no argument and works from the exception being handled, so it has
                // to be called inside this handler.
                return CoreFailure::caught<CoreLocalCalls::Timeout>();
            }
        }()));
    // Pins the one-by-one results themselves, so that two equally wrong runs cannot pass by
    // agreeing.
    ASSERT_EQ(expected[3], "-32000 Meeting 3 is damaged.");
    ASSERT_EQ(expected[6], "-32602 Meeting 6 is damaged.");
    ASSERT_EQ(expected[9], R"({"n":9})");
    ASSERT_EQ(expected[10], "timed out");

    // 1 hands the calls on singly, 4 and 5 are fewer than the eleven calls, and 64 is more than
    // there are.
    for (std::size_t window : {std::size_t{1}, std::size_t{4}, std::size_t{5}, std::size_t{64}}) {
        {
            // The run before left call 10 counted as open. Without the reset, a window of 1 would
            // see mostOpen reach 2.
            std::lock_guard guard(lock);
            ran.clear();
            open = 0;
            mostOpen = 0;
        }
        const auto outcomes = table.callEach("local.serial", params, 0.3, window);
        std::vector<std::string> got;
        for (const auto& outcome : outcomes) got.push_back(described(outcome));
        EXPECT_EQ(got, expected) << "window " << window;
        std::lock_guard guard(lock);
        // Every call ran, once and in order, including those that come after a failure.
        EXPECT_EQ(ran, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
        EXPECT_LE(mostOpen, window);
    }

    // Immediate methods answer in order too, and a name nothing serves fails
    // every call alike.
    const auto echoed = table.callEach("local.echo", {parsed(R"({"b":1,"a":2})"), parsed("[3]")}, 1, 8);
    EXPECT_EQ(described(echoed[0]) + described(echoed[1]), R"({"a":2,"b":1}[3])");
    // call() throws for an unknown name, but callEach() returns one failure for each call.
    const auto missing = table.callEach("no.such.method", {JSValue(), JSValue()}, 1, 8);
    ASSERT_EQ(missing.size(), 2u);
    for (const auto& outcome : missing) EXPECT_EQ(described(outcome), "-32000 The core has no method no.such.method.");
    // By now five replies to call 10 are held, one from the single calls and one from each window.
    // Completing them after their time-outs must do no harm.
    answerHeld(JSONValue(true));
}

TEST_F(LocalCallsTest, LaterNameReplacesEarlierOne) {
    auto first = std::make_shared<TestHandler>(
        "one", std::vector<CoreMethod>{CoreMethod(
                   "shared.name", false, [](const JSONValue&) { return CoreMethodResult(JSONValue("first")); })});
    auto second = std::make_shared<TestHandler>(
        "two", std::vector<CoreMethod>{CoreMethod(
                   "shared.name", false, [](const JSONValue&) { return CoreMethodResult(JSONValue("second")); })});
    // The order of the list decides: second stands after first and so takes the name.
    CoreLocalCalls table({first, second}, nullptr);
    EXPECT_EQ(table.call("shared.name", JSValue(JSObject()), 1), JSValue("second"));
}

TEST_F(LocalCallsTest, LateCallsFailUntilConnectedThenPassThrough) {
    LateLocalCalls late;
    // Before connect() there is no table behind it, so even a name that the handler serves is
    // unknown.
    expectNoMethod([&] { late.call("local.echo", JSValue(JSObject()), 1); }, "local.echo");
    // The vector's type is spelled out because make_shared cannot deduce it from a braced list.
    late.connect(std::make_shared<CoreLocalCalls>(std::vector<std::shared_ptr<CoreDomainHandler>>{handler()}, nullptr));
    EXPECT_EQ(late.call("local.echo", parsed(R"({"b":1,"a":2})"), 1).compact(), R"({"a":2,"b":1})");
    // Once connected, the failure for an unknown name comes from the table and reads the same as
    // before.
    expectNoMethod([&] { late.call("no.such.method", JSValue(JSObject()), 1); }, "no.such.method");
}

}  // namespace
}  // namespace orvane
