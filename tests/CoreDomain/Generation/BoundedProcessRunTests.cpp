/*
 * Runs real child processes through the bounded run and checks how each one ends: with a result,
 * or with an error that carries a reason, a message and whether the cleanup was confirmed. A stop
 * goes through fixed stages, from the terminate to the kill after the kill delay and to giving up
 * after the reap time. The table of stops checks these against real time with wide margins, and a
 * later test steps a manual clock through them exactly. The counting launcher shows whether a
 * child was started at all, and the gate that limits output is tested on its own without a
 * process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "CoreDomain/Generation/BoundedProcessRun.hpp"
#include "CoreDomain/Generation/ChildOutputGate.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "support/BuildPaths.hpp"
#include "support/ManualClock.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Reason = BoundedProcessError::Reason;
using Clock = std::chrono::steady_clock;

// The real launcher, counting its launches.
class CountingLauncher final : public ChildProcessLaunching {
public:
    std::shared_ptr<ChildProcess> launch(const ChildProcessRequest& request, Events events) const override {
        // Counted before the real launch, so an attempt that fails is counted too. `launched` is
        // set only after the launch has returned, which is what the delayed cancel further down
        // waits for.
        ++launches;
        auto child = real_.launch(request, std::move(events));
        launched = true;
        return child;
    }
    // Mutable because `launch` is const in the interface, and atomic because another thread polls
    // the flag during a run.
    mutable std::atomic<int> launches{0};
    // Set once a launch has returned, when the run's own clock starts.
    mutable std::atomic<bool> launched{false};

private:
    PosixChildProcessLauncher real_;
};

// The test child carries out its options in the order given, so a sleep between two outputs
// separates them in time. Its environment is empty.
ChildProcessRequest testChild(std::vector<std::string> arguments) {
    return ChildProcessRequest{test::builtPath(ORVANE_TEST_CHILD), std::move(arguments), "/tmp", {}};
}

// PATH is passed explicitly so that the script finds `setsid` and `sleep`.
ChildProcessRequest shellScript(std::string script) {
    return ChildProcessRequest{"/bin/sh", {"-c", std::move(script)}, "/tmp", {{"PATH", "/usr/bin:/bin"}}};
}

// Runs and returns the error, failing the test when the run succeeds.
BoundedProcessError failureOf(const std::function<BoundedProcessResult()>& body) {
    try {
        const auto result = body();
        ADD_FAILURE() << "the run succeeded with status " << result.status.value_or(-1);
    } catch (const BoundedProcessError& error) {
        // Checked here once, so every failure that passes through this helper is held to the same
        // RPC code.
        EXPECT_EQ(error.rpcCode(), -32000);
        return error;
    }
    // Reached only after the unexpected success was recorded. The placeholder lets the caller go
    // on to its own comparisons instead of ending the test here.
    return BoundedProcessError(Reason::unavailable, "(none)");
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(BoundedProcessRun, Presets) {
    EXPECT_EQ(BoundedProcessRun::codex().maximumOutputLimit, 1'048'576);
    EXPECT_EQ(BoundedProcessRun::claude().maximumOutputLimit, 2'097'152);
    for (const auto* preset : {&BoundedProcessRun::codex(), &BoundedProcessRun::claude()}) {
        // The planned moments in the later tests rest on these two values: a time-out at 0.2 s
        // puts the kill at 0.45 s and the give-up at 1.45 s.
        EXPECT_EQ(preset->killDelaySeconds, 0.25);
        EXPECT_EQ(preset->reapSeconds, 1.0);
    }
    EXPECT_EQ(BoundedProcessRun::codex().messages, BoundedProcessRun::codexMessages());
    EXPECT_EQ(BoundedProcessRun::claude().messages.limits, "The Claude request exceeds its supported limits.");
    EXPECT_EQ(BoundedProcessError::rawValue(Reason::invalidOutput), "invalid-output");
    EXPECT_EQ(BoundedProcessError::rawValue(Reason::timeout), "timeout");
}

// Each case breaks one limit, or starts with a cancelled token, and must be refused without a
// launch. The not-a-number time-out has its own case because every ordered comparison with it is
// false, so a plain "too small or too large" test would let it through. The cap of 1,048,577 is
// one over what codex allows but within claude's 2,097,152, so the limit has to come from the
// preset.
TEST(BoundedProcessRun, RefusedBeforeAnyLaunch) {
    struct Case {
        const char* name;
        const BoundedProcessRun* preset;
        double timeout;
        std::int64_t cap;
        std::size_t inputBytes;
        bool cancelled;
    };
    const auto& codex = BoundedProcessRun::codex();
    const auto& claude = BoundedProcessRun::claude();
    const Case cases[] = {
        {"time-out 0.0005", &codex, 0.0005, 1000, 0, false},
        {"time-out 601", &codex, 601, 1000, 0, false},
        {"time-out not a number", &codex, std::numeric_limits<double>::quiet_NaN(), 1000, 0, false},
        {"cap 0", &claude, 10, 0, 0, false},
        {"codex cap one over", &codex, 10, 1'048'577, 0, false},
        {"claude cap one over", &claude, 10, 2'097'153, 0, false},
        {"input of 262,145 bytes", &codex, 10, 1000, 262'145, false},
        {"cancelled before the start", &codex, 10, 1000, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingLauncher launcher;
        GenerationCancellation token;
        if (c.cancelled) token.cancel();
        const std::string input(c.inputBytes, 'i');
        const auto error = failureOf([&] {
            return c.preset->run(testChild({"--exit", "0"}), launcher, input, token, c.timeout, c.cap);
        });
        EXPECT_EQ(error.reason(), c.cancelled ? Reason::cancelled : Reason::unavailable);
        EXPECT_EQ(error.message(), c.cancelled ? c.preset->messages.cancelled : c.preset->messages.limits);
        // With no child started there is nothing left to clean up, so the cleanup counts as
        // confirmed.
        EXPECT_TRUE(error.cleanupConfirmed());
        EXPECT_EQ(launcher.launches.load(), 0);
    }
}

TEST(BoundedProcessRun, ResultsOfChildrenThatEndByThemselves) {
    CountingLauncher launcher;
    GenerationCancellation token;
    const auto& codex = BoundedProcessRun::codex();

    const auto exited =
        codex.run(testChild({"--stdout", "5", "--stderr", "3", "--exit", "3"}), launcher, "", token, 10, 1000);
    // A non-zero exit status is a result and not an error: the caller gets the 3 together with
    // both streams, kept apart.
    EXPECT_EQ(exited, (BoundedProcessResult{3, "ooooo", "eee"}));

    // The whole input reaches the child, which echoes it; the cap admits exactly its size.
    std::string input;
    // Each line has 11 bytes (5 + 2 + 3 + 1), so the input has 220,000, under the limit for input.
    // That is more than a pipe holds by default on Linux, so the run has to read the echo while it
    // is still writing, or both sides would block.
    for (int i = 0; i < 20'000; ++i) input += "line \u00e9\u20ac\n";
    const auto echoed =
        codex.run(testChild({"--echo-stdin"}), launcher, input, token, 10, static_cast<std::int64_t>(input.size()));
    EXPECT_EQ(echoed.status, 0);
    EXPECT_EQ(echoed.stdout, input);

    // A cancel after the run settled changes nothing and finds no stop left.
    token.cancel();
    EXPECT_EQ(launcher.launches.load(), 2);
}

TEST(BoundedProcessRun, StandardOutputIsDecodedAcrossChunks) {
    CountingLauncher launcher;
    GenerationCancellation token;
    std::vector<std::string> pieces;
    std::vector<std::string> labels;
    // Appends without a lock, as the vectors are read only after the run has returned. The
    // thread's label is noted to show where the callback is called.
    const auto collect = [&](const std::string& text) {
        pieces.push_back(text);
        labels.push_back(WorkThread::currentLabel());
    };
    // The three bytes of the euro sign are split as E2 82 and AC, with 300 ms between them. The
    // first piece must be just "a", with the two open bytes held back until the third arrives, so
    // the callback never sees half a character.
    const auto split = BoundedProcessRun::codex().run(
        testChild({"--hex", "61E282", "--sleep-ms", "300", "--hex", "AC62"}), launcher, "", token, 10, 1000, collect);
    EXPECT_EQ(split.stdout, "a\u20acb");
    // An assertion and not an expectation, because the next lines index into the vector.
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], "a");
    EXPECT_EQ(pieces[1],
              "\u20ac"
              "b");
    EXPECT_EQ(labels, std::vector<std::string>(2, "orvane.cli.run"));

    pieces.clear();
    // Here the output ends inside the character. The bytes held back cannot be completed any more
    // and come out as one replacement character, both in the result and as a last piece for the
    // callback.
    const auto cut =
        BoundedProcessRun::codex().run(testChild({"--hex", "61E282"}), launcher, "", token, 10, 1000, collect);
    EXPECT_EQ(cut.stdout, "a\uFFFD");
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "\uFFFD"}));

    // An exception from the callback does not reach the caller as it is. It stops the child, which
    // would otherwise sleep for 20 s, and is reported as invalid output.
    const auto error = failureOf([&] {
        return BoundedProcessRun::codex().run(testChild({"--stdout", "10", "--sleep-ms", "20000"}), launcher, "", token,
                                              30, 1000, [](const std::string&) { throw std::runtime_error("bad"); });
    });
    EXPECT_EQ(error.reason(), Reason::invalidOutput);
    EXPECT_EQ(error.message(), "Codex returned an unsupported or unsafe response. No brief was accepted.");
    EXPECT_TRUE(error.cleanupConfirmed());
}

// Each case names what stops the run. In the first, 600,000 bytes on each stream stay below the
// cap of 1,048,576, but their sum of 1,200,000 does not, so the cap covers both streams together.
// In the case of unread input, 200,000 bytes are within the input limit, but the child exits
// without reading them.
TEST(BoundedProcessRun, StopsTable) {
    struct Case {
        const char* name;
        const BoundedProcessRun* preset;
        ChildProcessRequest request;
        std::size_t inputBytes;
        double timeout;
        // Seconds from the launch to the cancel, or empty for none. In the case with both stops
        // the time-out comes at 0.1 s and the cancel at 0.2 s, while the child is still ignoring
        // the terminate and the kill is not due before 0.35 s.
        std::optional<double> cancelAfter;
        Reason reason;
        std::string message;
        // False only for the grandchild case: the process in its own session survives the stop and
        // keeps the output open, so the run cannot see the streams close.
        bool cleanupConfirmed;
        // Set slightly below the planned moment to allow for rounding: 0.2 + 0.25 = 0.45 s for an
        // ignored terminate becomes 0.44, and 0.2 + 0.25 + 1.0 = 1.45 s for the give-up becomes
        // 1.4.
        double atLeast;  // seconds from the start
        double below;
    };
    const auto& codex = BoundedProcessRun::codex();
    const auto& claude = BoundedProcessRun::claude();
    // The upper bounds guard against a hang: far above a slow machine and below the two minutes the children
    // sleep, the time-outs of a minute or more and the grandchild's minute.
    const Case cases[] = {
        {"output over the cap across both streams", &codex, testChild({"--stdout", "600000", "--stderr", "600000"}), 0,
         120, std::nullopt, Reason::invalidOutput, "Codex output exceeded the supported size limit.", true, 0, 30},
        {"time-out", &codex, testChild({"--sleep-ms", "120000"}), 0, 0.2, std::nullopt, Reason::timeout,
         codex.messages.timeout, true, 0.19, 30},
        {"terminate ignored: killed 0.25 s later", &codex, testChild({"--ignore-term", "--sleep-ms", "120000"}), 0, 0.2,
         std::nullopt, Reason::timeout, codex.messages.timeout, true, 0.44, 30},
        {"cancel during the run", &codex, testChild({"--sleep-ms", "120000"}), 0, 120, 0.2, Reason::cancelled,
         "Codex request was cancelled.", true, 0.19, 30},
        {"time-out, then a cancel: the first stop wins", &codex, testChild({"--ignore-term", "--sleep-ms", "120000"}),
         0, 0.1, 0.2, Reason::timeout, codex.messages.timeout, true, 0.34, 30},
        {"missing executable", &claude, ChildProcessRequest{"/nonexistent/claude", {}, "/tmp", {}}, 0, 60, std::nullopt,
         Reason::unavailable, "Claude could not be started. Check the CLI installation, then try again.", true, 0, 30},
        {"input not read", &codex, testChild({"--exit", "0"}), 200'000, 60, std::nullopt, Reason::unavailable,
         "Codex could not receive the request.", true, 0, 30},
        {"a grandchild in its own session holds the output", &codex, shellScript("setsid sleep 60 & exec sleep 90"), 0,
         0.2, std::nullopt, Reason::timeout, codex.messages.timeout, false, 1.4, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CountingLauncher launcher;
        GenerationCancellation token;
        std::thread canceller;
        // Taken before the launch, so the measured time includes the start and cannot come out
        // shorter than the run's own waits.
        const auto start = Clock::now();
        if (c.cancelAfter) {
            // Counted from the launch, as the run's time-out is: a start slowed
            // by a busy machine must not move the cancel ahead of it.
            canceller = std::thread([&token, &launcher, delay = *c.cancelAfter] {
                // Bounded to 20,000 naps of at least a millisecond, so the thread ends and can be
                // joined even when no launch ever returns.
                for (int waited = 0; !launcher.launched && waited < 20'000; ++waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::sleep_for(std::chrono::duration<double>(delay));
                token.cancel();
            });
        }
        const std::string input(c.inputBytes, 'i');
        const auto error = failureOf(
            [&] { return c.preset->run(c.request, launcher, input, token, c.timeout, c.preset->maximumOutputLimit); });
        // Measured before the join, which could otherwise add the canceller's remaining sleep to
        // the run's time.
        const double elapsed = secondsSince(start);
        if (canceller.joinable()) canceller.join();
        EXPECT_EQ(BoundedProcessError::rawValue(error.reason()), BoundedProcessError::rawValue(c.reason));
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.cleanupConfirmed(), c.cleanupConfirmed);
        EXPECT_GE(elapsed, c.atLeast);
        EXPECT_LT(elapsed, c.below);
        EXPECT_EQ(launcher.launches.load(), 1);
    }
}

// The stop sequence on the run's own clock, driven by the test; the child is
// real and says "ready" once it is set up. A child that ignores the terminate
// is killed exactly the kill delay after it, and one whose output a
// grandchild keeps open is given up exactly the reap time after the kill.
TEST(BoundedProcessRun, TheKillAndTheGiveUpComeAtTheirPlannedMoments) {
    struct Case {
        const char* name;
        ChildProcessRequest request;
        bool cleanupConfirmed;
        // Time on the manual clock, which starts at zero: 200 ms time-out + 250 ms kill delay =
        // 450 ms, and another 1000 ms of reap time = 1450 ms.
        std::chrono::milliseconds endsAt;
    };
    const Case cases[] = {
        {"terminate ignored", testChild({"--ignore-term", "--hex", "7265616479", "--sleep-ms", "20000"}), true, 450ms},
        {"a grandchild in its own session holds the output",
         shellScript("setsid sh -c 'echo ready; exec sleep 20' & exec sleep 30"), false, 1450ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto clock = std::make_shared<testing::ManualClock>();
        // A copy, because `codex()` hands out a shared preset and the clock is replaced only for
        // this run.
        BoundedProcessRun run = BoundedProcessRun::codex();
        run.clock = clock;
        CountingLauncher launcher;
        GenerationCancellation token;
        // Guards `output`, `ended` and `error`, which the run's callback, the runner thread and
        // the test share.
        std::mutex lock;
        std::condition_variable changed;
        bool ended = false;
        std::string output;
        std::optional<BoundedProcessError> error;
        const BoundedProcessRun::OnStdout collect = [&](const std::string& text) {
            std::lock_guard guard(lock);
            output += text;
            changed.notify_all();
        };
        // The run blocks until the child is dealt with, so it needs its own thread while the test
        // moves the clock. Nothing may escape from this thread, as that would terminate the
        // process, and `ended` is set on every path so that the test does not wait in vain.
        std::thread runner([&] {
            std::optional<BoundedProcessError> got;
            try {
                got = failureOf(
                    [&] { return run.run(c.request, launcher, "", token, 0.2, run.maximumOutputLimit, collect); });
            } catch (...) {
                ADD_FAILURE() << "the run threw something else";
            }
            std::lock_guard guard(lock);
            error = got;
            ended = true;
            changed.notify_all();
        });
        const auto hasEnded = [&] {
            std::lock_guard guard(lock);
            return ended;
        };
        const std::string label = "orvane.cli.run";
        // Waits until the run's thread sleeps on the clock, and gives the deadline it sleeps for.
        // Doing this before each step makes sure that the next timer is set before time moves on.
        EXPECT_EQ(clock->waitForIdle(label), std::optional(200ms)) << "the time-out";
        {
            // The terminate must not come before the child is set up: a child not yet ignoring it
            // would die at once, and the grandchild might not exist yet. The text is searched in
            // the collected output, as it may arrive in pieces.
            std::unique_lock guard(lock);
            EXPECT_TRUE(changed.wait_for(guard, testing::generousWait,
                                         [&] { return output.find("ready") != std::string::npos; }));
        }
        clock->advanceTo(200ms);
        EXPECT_EQ(clock->waitForIdle(label), std::optional(450ms)) << "the kill, after the terminate";
        clock->advanceTo(449ms);
        // One millisecond early the run must go back to waiting for the same deadline, neither
        // ending nor planning a new one.
        EXPECT_EQ(clock->waitForIdle(label), std::optional(450ms));
        EXPECT_FALSE(hasEnded()) << "the terminate ended the run";
        clock->advanceTo(450ms);
        // Only the grandchild case goes on past the kill. For the other, the kill at 450 ms closes
        // the output and ends the run.
        if (c.endsAt > 450ms) {
            EXPECT_EQ(clock->waitForIdle(label), std::optional(c.endsAt)) << "the give-up, after the kill";
            clock->advanceTo(c.endsAt - 1ms);
            EXPECT_EQ(clock->waitForIdle(label), std::optional(c.endsAt));
            EXPECT_FALSE(hasEnded()) << "the run ended before it gave up";
            clock->advanceTo(c.endsAt);
        }
        {
            std::unique_lock guard(lock);
            // Past all its timers only when it did not end: the test ends whatever went wrong above.
            if (!changed.wait_for(guard, testing::generousWait, [&] { return ended; })) {
                ADD_FAILURE() << "the run did not end at its planned moment";
                // Moves past every remaining timer, so that the join below does not hang after a
                // failure.
                clock->advanceTo(60s);
            }
        }
        runner.join();
        // Read without the lock, since the join has already ended the one thread that writes it.
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(BoundedProcessError::rawValue(error->reason()), "timeout");
        EXPECT_EQ(error->cleanupConfirmed(), c.cleanupConfirmed);
    }
}

TEST(ChildOutputGate, AdmitsTheCrossingChunkAndDropsLaterOnes) {
    const auto out = [](std::size_t size) {
        return ChildProcessEvent::standardOutput(std::vector<std::uint8_t>(size, 'o'));
    };
    const auto err = [](std::size_t size) {
        return ChildProcessEvent::standardError(std::vector<std::uint8_t>(size, 'e'));
    };
    // With the last argument true both streams share one count. A chunk is judged by what was seen
    // before it and not by its own size: 0 and 6 are within 10, so the count reaches 12 and later
    // output of either stream is refused.
    ChildOutputGate combined(10, 10, true);
    EXPECT_TRUE(combined.admits(out(6)));
    EXPECT_TRUE(combined.admits(err(6)));   // 6 seen before it: within the limit
    EXPECT_FALSE(combined.admits(out(1)));  // 12 seen
    EXPECT_FALSE(combined.admits(err(1)));
    // Events that carry no output still pass a gate that has closed, so the run can learn of a
    // failed input and of the child's end.
    EXPECT_TRUE(combined.admits(ChildProcessEvent::inputFailedEvent()));
    EXPECT_TRUE(combined.admits(ChildProcessEvent::closedWith(0, std::nullopt)));

    // With the last argument false each stream has its own count and limit, 10 for output and 4
    // for errors. The 5 error bytes pass because none came before them, and do not use up any of
    // the output's allowance.
    ChildOutputGate apart(10, 4, false);
    EXPECT_TRUE(apart.admits(out(10)));
    EXPECT_TRUE(apart.admits(err(5)));
    EXPECT_TRUE(apart.admits(out(1)));  // exactly at the limit before it
    // The output count is 11 after the chunk admitted at exactly 10, and the error count is 5
    // against its limit of 4, so both streams are now refused.
    EXPECT_FALSE(apart.admits(out(1)));
    EXPECT_FALSE(apart.admits(err(1)));
}

}  // namespace
}  // namespace orvane
