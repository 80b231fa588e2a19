/*
 * Runs ExclusiveOperations against a held operation: a helper thread keeps one body waiting inside
 * run() while the test thread makes further calls and reads the object's state. Calls are turned
 * into strings, so an answer, a refusal and a failure of the body can all be compared with one
 * EXPECT_EQ. A held body ends by being released or through its cancellation token, and its text
 * shows which of the two it was. The tests cover refusal while busy, joining a run of the same
 * kind, cancelling, disposal and the link to a caller's token.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "CoreDomain/Generation/ExclusiveOperations.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Operation = ExclusiveOperations::Operation;

constexpr const char* busy = "busy";

JSValue answered(const char* text) { return JSValue(text); }

// The answer of a finished call, or the text of its failure.
std::string outcomeOf(const std::function<JSValue()>& call) {
    // The prefixes keep the two failures apart: "refused: " marks a GenerationProviderError,
    // "failed: " any other standard exception, such as the ones the bodies throw. A value that is
    // no string gives "?".
    try {
        const JSValue value = call();
        return value.string() != nullptr ? *value.string() : "?";
    } catch (const GenerationProviderError& error) {
        return "refused: " + error.message();
    } catch (const std::exception& error) {
        return std::string("failed: ") + error.what();
    }
}

// An operation on its own thread that runs until released or cancelled.
class Running {
public:
    // Returns once the body is running, so the next call in a test meets a busy object. The thread
    // uses the other members straight away, which works because thread_ is declared last and so is
    // initialised after them.
    Running(ExclusiveOperations& operations, int kind, bool fails = false,
            std::shared_ptr<GenerationCancellation> caller = nullptr)
        : thread_([this, &operations, kind, fails, caller] {
              outcome_ = outcomeOf([&] {
                  return operations.run(
                      kind, [&](Operation& operation) { return body(operation, fails); }, caller);
              });
          }) {
        // The wait is bounded: if the operation is refused or does not start in time, the test
        // records a failure and goes on instead of hanging.
        std::unique_lock guard(lock_);
        if (!condition_.wait_for(guard, testing::generousWait, [this] { return started_; }))
            ADD_FAILURE() << testing::waitedFor("the operation to start");
    }
    // Releasing comes before joining, or a body still waiting would block the join when a test
    // leaves its scope early. After join() the thread is no longer joinable and is skipped.
    ~Running() {
        release();
        if (thread_.joinable()) thread_.join();
    }

    void release() {
        std::lock_guard guard(lock_);
        released_ = true;
        condition_.notify_all();
    }
    // Joining first makes outcome_ readable without the lock, since its writer has ended. Call it
    // once: std::thread::join throws on a thread already joined.
    std::string join() {
        thread_.join();
        return outcome_;
    }

private:
    JSValue body(Operation& operation, bool fails) {
        // Registered before lock_ is taken. On a token that is already cancelled the action runs
        // inside onCancel, and release() would then block on a mutex its own thread holds.
        const GenerationCancellation::Remover remove = operation.cancellation->onCancel([this] { release(); });
        {
            std::unique_lock guard(lock_);
            started_ = true;
            condition_.notify_all();
            condition_.wait(guard, [this] { return released_; });
        }
        remove();
        // Cancellation is tested before `fails`, so a cancelled run reports "cancelled" even when
        // it was set up to break.
        if (operation.cancellation->isCancelled()) throw std::runtime_error("cancelled");
        if (fails) throw std::runtime_error("broken");
        return answered("done");
    }

    std::mutex lock_;
    std::condition_variable condition_;
    bool started_ = false;
    bool released_ = false;
    std::string outcome_;
    std::thread thread_;
};

TEST(ExclusiveOperations, OneRunsAtATimeAndEveryEndFreesTheConnection) {
    ExclusiveOperations operations(busy);
    const auto second = [](Operation&) { return answered("second"); };
    {
        Running first(operations, 1);
        EXPECT_EQ(outcomeOf([&] { return operations.run(2, second); }), "refused: busy");
        // share() joins only a run of its own kind; against kind 1 a share of kind 2 is refused
        // just as run() is.
        EXPECT_EQ(outcomeOf([&] { return operations.share(2, second); }), "refused: busy");
        ASSERT_NE(operations.active(1), nullptr);
        EXPECT_EQ(operations.active(1)->attempt, 1);
        EXPECT_EQ(operations.active(2), nullptr);
        first.release();
        EXPECT_EQ(first.join(), "done");
    }
    // Attempts so far: the held run is 1 and this one 2. The throwing run below is 3 and the last
    // run 4; the two refused calls add nothing.
    EXPECT_EQ(outcomeOf([&] { return operations.run(2, second); }), "second");
    EXPECT_EQ(
        outcomeOf([&] { return operations.run(3, [](Operation&) -> JSValue { throw std::runtime_error("broken"); }); }),
        "failed: broken");
    EXPECT_EQ(outcomeOf([&] { return operations.run(2, second); }), "second");
    // Refused starts are no attempts.
    EXPECT_EQ(operations.attempts(), 4);
}

TEST(ExclusiveOperations, ACheckDuringACheckGetsItsAnswerOrFailure) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failing check" : "answering check");
        ExclusiveOperations operations(busy);
        Running check(operations, 0, fails);
        // Both variables are written on the joiner thread and read only after it has been joined,
        // so they need no lock.
        bool ranOwn = false;
        std::string shared;
        std::thread joiner([&] {
            shared = outcomeOf([&] {
                return operations.share(0, [&](Operation&) {
                    ranOwn = true;
                    return answered("own");
                });
            });
        });
        // No hook tells that the joiner waits; it has ample time to.
        std::this_thread::sleep_for(200ms);
        // The release must come after the joiner is waiting. A joiner arriving later would find
        // nothing running and run its own body, which would set ranOwn and make a second attempt.
        check.release();
        const std::string first = check.join();
        joiner.join();
        EXPECT_EQ(first, fails ? "failed: broken" : "done");
        EXPECT_EQ(shared, first);
        EXPECT_FALSE(ranOwn);
        EXPECT_EQ(operations.attempts(), 1);
        // With nothing running, a check runs its own body.
        EXPECT_EQ(outcomeOf([&] { return operations.share(0, [](Operation&) { return answered("own"); }); }), "own");
    }
}

TEST(ExclusiveOperations, CancelAndStopEndTheRunningOperationBeforeReturning) {
    ExclusiveOperations operations(busy);
    const auto next = [](Operation&) { return answered("next"); };
    {
        Running other(operations, 1);
        operations.cancel(2);  // another kind runs: nothing to cancel
        // Kind 1 is still active, so the cancel of kind 2 left it alone.
        EXPECT_NE(operations.active(1), nullptr);
        other.release();
        EXPECT_EQ(other.join(), "done");
    }
    {
        Running signIn(operations, 2);
        // The cancel returns only when the operation has ended. That is why active(2) is null and
        // a run of kind 1 is accepted at once, before the helper thread is joined.
        operations.cancel(2);
        EXPECT_EQ(operations.active(2), nullptr);
        EXPECT_EQ(outcomeOf([&] { return operations.run(1, next); }), "next");
        EXPECT_EQ(signIn.join(), "failed: cancelled");
    }
    {
        Running any(operations, 3);
        operations.stop();
        EXPECT_EQ(operations.active(3), nullptr);
        EXPECT_EQ(outcomeOf([&] { return operations.run(1, next); }), "next");
        EXPECT_EQ(any.join(), "failed: cancelled");
    }
    operations.stop();  // nothing runs
    EXPECT_EQ(outcomeOf([&] { return operations.run(1, next); }), "next");
}

TEST(ExclusiveOperations, DisposeEndsTheRunningOperationAndRefusesEveryLaterStart) {
    ExclusiveOperations operations(busy);
    Running check(operations, 0);
    operations.dispose();
    EXPECT_EQ(check.join(), "failed: cancelled");
    const auto body = [](Operation&) { return answered("late"); };
    // Nothing runs any more, yet both ways to start get the busy text after dispose(). The count
    // below stays at 1, the attempt made before it.
    EXPECT_EQ(outcomeOf([&] { return operations.run(0, body); }), "refused: busy");
    EXPECT_EQ(outcomeOf([&] { return operations.share(0, body); }), "refused: busy");
    operations.stop();
    EXPECT_EQ(operations.attempts(), 1);
}

TEST(ExclusiveOperations, TheCallersTokenCancelsTheOperationOnlyWhileItRuns) {
    ExclusiveOperations operations(busy);
    {
        const auto caller = std::make_shared<GenerationCancellation>();
        Running generate(operations, 1, false, caller);
        caller->cancel();
        EXPECT_EQ(generate.join(), "failed: cancelled");
    }
    // A token cancelled before the start does not prevent the run: the body is entered and finds
    // its own token already cancelled.
    const auto early = std::make_shared<GenerationCancellation>();
    early->cancel();
    EXPECT_EQ(
        outcomeOf([&] {
            return operations.run(
                1, [](Operation& operation) { return answered(operation.cancellation->isCancelled() ? "yes" : "no"); },
                early);
        }),
        "yes");
    const auto later = std::make_shared<GenerationCancellation>();
    // Holds the operation's token beyond the run, so the test can see that a cancel of the
    // caller's token after the end no longer reaches it.
    std::shared_ptr<GenerationCancellation> token;
    operations.run(
        1,
        [&](Operation& operation) {
            token = operation.cancellation;
            return answered("done");
        },
        later);
    later->cancel();
    EXPECT_FALSE(token->isCancelled());
}

}  // namespace
}  // namespace orvane
