/*
 * Checks the two uses of a GenerationCancellation token: actions that run when it is cancelled,
 * and waits that end at a deadline or a cancel. Action tests record what ran, in which order and
 * on which thread, and one races registration, removal and cancel across nine threads. Wait tests
 * hand the token a clock of their own, so the number of waits and the passing of time are under
 * the test's control and the results do not hang on real delays.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "CoreDomain/Generation/GenerationCancellation.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(GenerationCancellation, ActionsRunOnceInRegistrationOrderOnTheCancellingThread) {
    GenerationCancellation token;
    std::vector<std::string> ran;
    std::vector<std::thread::id> threads;
    // Builds an action that notes its name and thread. The name is captured by copy because the
    // parameter is gone by the time the action runs.
    const auto record = [&](std::string name) {
        return [&, name] {
            ran.push_back(name);
            threads.push_back(std::this_thread::get_id());
        };
    };
    // The returned remover is dropped here without being called, and "A" still runs: only calling
    // a remover takes an action off.
    token.onCancel(record("A"));
    const auto removeB = token.onCancel(record("B"));
    token.onCancel(record("C"));
    removeB();
    removeB();  // a second call does nothing

    std::thread canceller([&] {
        token.cancel();
        EXPECT_EQ(ran, (std::vector<std::string>{"A", "C"}));  // done within the first call
        token.cancel();
    });
    // Read before the join, since a joined std::thread reports the empty id.
    const auto cancellerId = canceller.get_id();
    canceller.join();
    EXPECT_EQ(ran, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(threads, (std::vector<std::thread::id>{cancellerId, cancellerId}));
    EXPECT_TRUE(token.isCancelled());
}

TEST(GenerationCancellation, LateActionRunsBeforeOnCancelReturnsAndItsRemoverDoesNothing) {
    GenerationCancellation token;
    token.cancel();
    int runs = 0;
    // On a cancelled token the action runs within onCancel itself, so the count is 1 before the
    // remover exists. Neither the remover nor a second cancel changes it.
    const auto remove = token.onCancel([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    remove();
    token.cancel();
    EXPECT_EQ(runs, 1);
}

TEST(GenerationCancellation, StopActionMayRegisterOnTheSameTokenWithoutDeadlock) {
    GenerationCancellation token;
    bool inner = false;
    bool flagSeen = false;
    token.onCancel([&] {
        // The token already counts as cancelled while its actions run, so the nested registration
        // is a late one and runs at once. If actions ran with the token's lock held, these two
        // calls would deadlock.
        flagSeen = token.isCancelled();
        token.onCancel([&] { inner = true; });
    });
    token.cancel();
    EXPECT_TRUE(flagSeen);
    EXPECT_TRUE(inner);
}

TEST(GenerationCancellation, ThrowingActionDoesNotStopTheOthers) {
    GenerationCancellation token;
    bool second = false;
    token.onCancel([] { throw std::runtime_error("stop failed"); });
    token.onCancel([&] { second = true; });
    // The call is not wrapped, so an exception leaving cancel() would fail the test as well; the
    // throw has to stay inside.
    token.cancel();
    EXPECT_TRUE(second);
}

// The system clock, counting the token's waits; a wait that ends without a
// wake-up is noted, and `frozen` keeps the clock from reaching any deadline.
class CancellationWaitClock final : public WorkClock {
public:
    explicit CancellationWaitClock(bool frozen = false) : frozen_(frozen) {}
    // When frozen, the time stays at the clock's epoch, so a deadline one hour after the epoch is
    // always an hour away.
    TimePoint now() const override { return frozen_ ? TimePoint() : WorkClock::system()->now(); }
    void waitUntil(std::condition_variable& condition, MutexLock<Mutex>& lock, TimePoint deadline) const
        ORVANE_REQUIRES(lock) override {
        // Counted before sleeping and with the token's lock held, which lets a test know when a
        // waiter has got this far.
        ++waits;
        if (!frozen_) return WorkClock::system()->waitUntil(condition, lock, deadline);
        // The 20 seconds only bound a missed wake-up, so that it shows as `unwoken` and not as a
        // hanging test.
        if (lock.waitFor(condition, 20s) == std::cv_status::timeout) unwoken = true;
    }
    // Mutable because waitUntil is const, and atomic because the test thread reads while a waiter
    // writes.
    mutable std::atomic<int> waits{0};
    mutable std::atomic<bool> unwoken{false};

private:
    const bool frozen_;
};

TEST(GenerationCancellation, WaitUntilDeadlines) {
    struct Case {
        const char* name;
        bool cancelFirst;
        bool expected;
    };
    for (const Case& c : {Case{"open token, past deadline", false, false}, Case{"cancelled token", true, true}}) {
        SCOPED_TRACE(c.name);
        const auto clock = std::make_shared<CancellationWaitClock>();
        GenerationCancellation token(clock);
        if (c.cancelFirst) token.cancel();
        const auto started = clock->now();
        EXPECT_EQ(token.wait(started - 1s), c.expected);
        // A cancelled token gets a deadline 60 seconds ahead and must still return true at once.
        // The open token gets one that has just been reached and returns false.
        EXPECT_EQ(token.wait(started + (c.cancelFirst ? 60s : 0s)), c.expected);
        // Neither waits at all.
        EXPECT_EQ(clock->waits.load(), 0);
    }
}

TEST(GenerationCancellation, WaiterWakesPromptlyOnCancel) {
    // The clock never reaches the deadline: only the cancel's wake-up ends the wait.
    const auto clock = std::make_shared<CancellationWaitClock>(true);
    GenerationCancellation token(clock);
    std::atomic<bool> result{false};
    std::thread waiter([&] { result = token.wait(WorkClock::TimePoint(1h)); });
    // The waiter counts its wait under the token's lock, so the cancel comes after it sleeps.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (clock->waits.load() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    EXPECT_GT(clock->waits.load(), 0);
    token.cancel();
    waiter.join();
    EXPECT_TRUE(result);
    // A wait that ended by its time limit would also see the cancelled token and return true, so
    // this check is what proves the wake-up.
    EXPECT_FALSE(clock->unwoken);
}

TEST(GenerationCancellation, WaitEndsOnlyAtTheDeadlineOfItsClock) {
    // A clock whose waits return at once, as early wake-ups would; the token
    // keeps waiting until the clock has reached the deadline.
    class SteppingClock final : public WorkClock {
    public:
        TimePoint now() const override { return TimePoint(std::chrono::milliseconds(ticks_.load())); }
        // Returns without sleeping or touching the lock, and moves the time on by 10 ms.
        void waitUntil(std::condition_variable&, MutexLock<Mutex>&, TimePoint) const override {
            ticks_.fetch_add(10);
            ++waits_;
        }
        mutable std::atomic<int> ticks_{0};
        mutable std::atomic<int> waits_{0};
    };
    const auto clock = std::make_shared<SteppingClock>();
    GenerationCancellation token(clock);
    EXPECT_FALSE(token.wait(WorkClock::TimePoint(std::chrono::milliseconds(100))));
    // The time goes from 0 to 100 ms in steps of 10, so ten waits reach the deadline. Fewer would
    // mean the token took an early return for the end, more that it waited on after the deadline.
    EXPECT_EQ(clock->waits_.load(), 10);
}

TEST(GenerationCancellation, ConcurrentRegistrationRemovalAndCancelRunEachActionAtMostOnce) {
    for (int round = 0; round < 20; ++round) {
        GenerationCancellation token;
        constexpr int perThread = 200;
        // Sized once for 8 threads of 200 actions, as atomics cannot be moved by a growing vector.
        // Action i of thread t has slot t * 200 + i, so thread 2's action 5 uses slot 405.
        std::vector<std::atomic<int>> runs(8 * perThread);
        std::vector<std::atomic<bool>> removedWhileRegistered(8 * perThread);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < perThread; ++i) {
                    const int index = t * perThread + i;
                    auto remove = token.onCancel([&, index] { runs[index].fetch_add(1); });
                    if (i % 2 == 0) {
                        // Tell whether the remover found the action: it is gone
                        // afterwards either way, so it ran before or never runs.
                        const int before = runs[index].load();
                        remove();
                        // True only if the token was still open after the removal. The action was
                        // then taken off before any cancel and its count must stay 0. In the other
                        // cases it may have run, and only the limit of one applies.
                        removedWhileRegistered[index] = before == 0 && !token.isCancelled();
                    }
                }
            });
        }
        threads.emplace_back([&] {
            while (!go) std::this_thread::yield();
            // The cancel moves from 200 to 770 microseconds over the 20 rounds, so it meets the
            // registrations at different points.
            std::this_thread::sleep_for(std::chrono::microseconds(200 + round * 30));
            token.cancel();
        });
        go = true;
        for (auto& thread : threads) thread.join();
        for (int index = 0; index < 8 * perThread; ++index) {
            ASSERT_LE(runs[index].load(), 1) << index;
            if (removedWhileRegistered[index]) {
                EXPECT_EQ(runs[index].load(), 0) << index;
            }
            // Actions never removed must have run once the token is cancelled.
            if ((index % perThread) % 2 == 1) {
                // Odd actions keep their registration. Each runs exactly once, either from
                // cancel() or inside onCancel when it was registered too late for that.
                EXPECT_EQ(runs[index].load(), 1) << index;
            }
        }
    }
}

}  // namespace
}  // namespace orvane
