/*
 * Exercises the life of a run: hooks fire on abort, the reasons for aborting add up, and waiters
 * are released when the run finishes or their deadline passes. Aborting and finishing are separate
 * steps. The later tests use threads, with atomics for what the threads share and joins before the
 * final checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CoreDomain/Analysis/AnalysisRun.hpp"

namespace orvane {
namespace analysis_run_tests {

TEST(AnalysisRun, TheFirstAbortRunsTheHooksALaterOneOnlyRecordsWhy) {
    AnalysisRun run("m", "a");
    int calls = 0;
    run.onAbort([&] { ++calls; });
    run.onAbort([&] { ++calls; });
    run.abort(true, false);
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(run.isAborted());
    EXPECT_TRUE(run.isTimedOut());
    EXPECT_FALSE(run.isCancelRequested());
    run.abort(false, true);
    EXPECT_EQ(calls, 2) << "no hook runs twice";
    EXPECT_TRUE(run.isTimedOut());
    EXPECT_TRUE(run.isCancelRequested()) << "a cancel after a time-out is still recorded";
}

TEST(AnalysisRun, HooksOnAnAbortedRunRunAtOnceAndUnregisteringIsHarmless) {
    AnalysisRun run("m", "a");
    int early = 0;
    const auto unregister = run.onAbort([&] { ++early; });
    unregister();
    run.abort(false, true);
    EXPECT_EQ(early, 0) << "unregistered before the abort";
    int late = 0;
    const auto nothing = run.onAbort([&] { ++late; });
    EXPECT_EQ(late, 1) << "called before onAbort returns";
    nothing();
    unregister();
    EXPECT_EQ(late, 1);
}

TEST(AnalysisRun, AHookMayCallBackIntoItsRun) {
    AnalysisRun run("m", "a");
    std::function<void()> unregister;
    int inner = 0;
    // The hook captures the variable by reference because it is assigned only after onAbort
    // returns. Calling back into the run from here would hang if abort held a non-recursive lock
    // while running hooks.
    unregister = run.onAbort([&] {
        unregister();
        run.abort(false, true);
        // The run is already aborted, so this hook runs at once, which makes inner 1.
        run.onAbort([&] { ++inner; });
    });
    run.abort(true, false);
    EXPECT_EQ(inner, 1);
    EXPECT_TRUE(run.isCancelRequested());
}

TEST(AnalysisRun, WaitingEndsWithTheRunOrAtTheDeadline) {
    AnalysisRun run("m", "a");
    const auto start = AnalysisRun::Clock::now();
    // A deadline already past must return without waiting for a finish.
    run.waitUntilFinished(start - std::chrono::seconds(1));
    run.waitUntilFinished(start + std::chrono::milliseconds(50));
    EXPECT_GE(AnalysisRun::Clock::now() - start, std::chrono::milliseconds(50));
    std::atomic<bool> woke = false;
    std::thread waiter([&] {
        run.waitUntilFinished();
        woke = true;
    });
    // Gives the waiter time to block; a slow thread start cannot make the next check fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke);
    run.finish();
    waiter.join();
    EXPECT_TRUE(woke);
    EXPECT_TRUE(run.isFinished());
    run.waitUntilFinished();  // a finished run does not wait
}

TEST(AnalysisRun, ConcurrentAbortsRunEachHookOnce) {
    for (int round = 0; round < 50; ++round) {
        AnalysisRun run("m", "a");
        std::atomic<int> calls = 0;
        for (int hook = 0; hook < 4; ++hook) run.onAbort([&] { ++calls; });
        std::vector<std::thread> threads;
        for (int thread = 0; thread < 4; ++thread)
            threads.emplace_back([&, thread] {
                // Threads 0 and 2 report a time-out, 1 and 3 a cancel, so both reasons must
                // survive whichever abort comes first.
                run.abort(thread % 2 == 0, thread % 2 == 1);
                run.onAbort([&] { ++calls; });
            });
        for (std::thread& thread : threads) thread.join();
        // Four hooks registered beforehand run once each, and four added after an abort run
        // immediately: 4 + 4 = 8.
        EXPECT_EQ(calls, 8);
        EXPECT_TRUE(run.isTimedOut() && run.isCancelRequested());
    }
}

}  // namespace analysis_run_tests
}  // namespace orvane
