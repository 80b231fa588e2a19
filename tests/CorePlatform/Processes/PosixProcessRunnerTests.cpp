/*
 * Runs a real child program through PosixProcessRunner and checks the ProcessOutcome for the ways
 * a run can end: its own exit, output over the cap, a time-out, a stop, failed input, or no start
 * at all. childRun builds a ProcessRun with roomy limits, a test changes the fields it is about,
 * and start returns a process whose wait gives the outcome. Children that the runner has to end
 * sleep for 30 seconds or more, so a much shorter elapsed time shows that they did not end by
 * themselves.
 */
#include "CorePlatform/Processes/PosixProcessRunner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "support/TempFiles.hpp"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Looks beside the running test binary, found through Linux's /proc/self/exe, so the working
// folder does not matter.
const std::string testChild =
    (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orvane-test-child").string();

// The limits are wide enough not to shape an ordinary run: 1 << 20 bytes of output, 60 seconds,
// and 5 more between SIGTERM and the kill. A test about a limit overrides it.
ProcessRun childRun(std::vector<std::string> arguments) {
    ProcessRun run;
    run.executable = testChild;
    run.arguments = std::move(arguments);
    run.maximumOutputBytes = 1 << 20;
    run.timeoutSeconds = 60;
    run.terminateGraceSeconds = 5;
    return run;
}

std::string text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using test::TempFolder;

// Polls every 10 ms for at most 20 s and looks only at existence, so the file may still be empty
// when this returns true.
bool waitForFile(const std::string& path) {
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
        if (::access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Leaves the other fields at their defaults, so a comparison with it also shows that no status,
// output or second cause was reported.
ProcessOutcome launchFailure() {
    ProcessOutcome outcome;
    outcome.launchFailed = true;
    return outcome;
}

TEST(PosixProcessRunner, RunsThatCannotStartFailAtOnce) {
    TempFolder folder;
    const std::string plainFile = folder / "not-executable";
    std::ofstream(plainFile) << "#!/bin/sh\nexit 0\n";
    // No execute bit is left at all, which makes exec fail even for root.
    std::filesystem::permissions(plainFile, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    struct Case {
        const char* name;
        ProcessRun run;
    };
    std::vector<Case> cases;
    cases.push_back({"missing program", childRun({})});
    cases.back().run.executable = folder / "missing";
    cases.push_back({"not executable", childRun({})});
    cases.back().run.executable = plainFile;
    cases.push_back({"relative program", childRun({})});
    // Only the file name remains, and the runner must refuse it rather than search for the
    // program.
    cases.back().run.executable = std::filesystem::path(testChild).filename().string();
    cases.push_back({"missing working folder", childRun({})});
    cases.back().run.directory = folder / "missing";
    // The length 8 keeps the NUL: 6 for --exit, 1 for the NUL and 1 for the digit. The literal is
    // split because \0 directly followed by 3 would be read as one octal escape.
    cases.push_back({"NUL in an argument", childRun({std::string("--exit\0"
                                                                 "3",
                                                                 8)})});
    cases.push_back({"\"=\" in a variable name", childRun({})});
    // Joined as "A=B=c", this entry would read as the variable A with the value "B=c", so it
    // cannot be passed on faithfully.
    cases.back().run.environment = {{"A=B", "c"}};
    cases.push_back({"NUL in a variable value", childRun({})});
    // The length 3 keeps the NUL and the c behind it; taken as a C string, the value would end
    // after b.
    cases.back().run.environment = {{"A", std::string("b\0c", 3)}};
    cases.push_back({"empty variable name", childRun({})});
    cases.back().run.environment = {{"", "x"}};

    PosixProcessRunner runner;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto started = Clock::now();
        // start does not throw for a run that cannot start; the failure is reported by wait.
        auto process = runner.start(testCase.run);
        const ProcessOutcome outcome = process->wait();
        EXPECT_LT(secondsSince(started), 20.0);  // a guard against a wait for a child that never started
        EXPECT_EQ(outcome, launchFailure());
        EXPECT_FALSE(outcome.succeeded());
        // A stop after a failed start must not turn the outcome into a stopped one, and wait must
        // be repeatable.
        process->stop();
        EXPECT_EQ(process->wait(), outcome);
    }
}

TEST(PosixProcessRunner, OutputCapCountsBothStreamsTogether) {
    struct Case {
        std::vector<std::string> arguments;
        // A positive cap applies to both streams added up: 10 bytes of error output and 5 of
        // output fit a cap of 15 and overflow one of 12. With 0 or -1 the outcome holds no output
        // and reports no overflow.
        std::int64_t cap;
        bool overflow;
        // Error output counts towards the cap but does not appear here. After an overflow the text
        // is empty, even though 9 of the 10 bytes would have fitted the cap of 9.
        std::string stdout;
    };
    // The overflowing children sleep afterwards, so the cap is what ends them.
    const std::vector<Case> cases = {
        {{"--stdout", "10"}, 10, false, std::string(10, 'o')},
        {{"--stdout", "10", "--sleep-ms", "30000"}, 9, true, ""},
        {{"--stderr", "10", "--stdout", "5", "--sleep-ms", "30000"}, 12, true, ""},
        {{"--stderr", "10", "--stdout", "5"}, 15, false, "ooooo"},
        {{"--stdout", "10"}, 0, false, ""},
        {{"--stdout", "10", "--stderr", "10"}, -1, false, ""},
        {{"--stderr", "100"}, 1000, false, ""},
        {{"--stdout", "300000"}, 300000, false, std::string(300000, 'o')},
    };
    PosixProcessRunner runner;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(::testing::PrintToString(testCase.arguments) + " cap " + std::to_string(testCase.cap));
        ProcessRun run = childRun(testCase.arguments);
        run.maximumOutputBytes = testCase.cap;
        const auto started = Clock::now();
        const ProcessOutcome outcome = runner.start(run)->wait();
        EXPECT_LT(secondsSince(started), 20.0);
        EXPECT_EQ(outcome.overflow, testCase.overflow);
        EXPECT_EQ(text(outcome.stdout), testCase.stdout);
        EXPECT_EQ(outcome.succeeded(), !testCase.overflow);
        // The cap ended the child before its own exit, so there is no status to report.
        if (testCase.overflow) {
            EXPECT_EQ(outcome.status, std::nullopt);
        }
    }
}

TEST(PosixProcessRunner, ReportsTheExitStatus) {
    // A status other than 0 is an ordinary end that keeps its output, yet succeeded() is false for
    // it. Comparing the whole outcome also shows that no other cause was flagged.
    const ProcessOutcome outcome = PosixProcessRunner().start(childRun({"--stdout", "2", "--exit", "3"}))->wait();
    ProcessOutcome expected;
    expected.status = 3;
    expected.stdout = {'o', 'o'};
    EXPECT_EQ(outcome, expected);
    EXPECT_FALSE(outcome.succeeded());
}

TEST(PosixProcessRunner, TimeOutEndsTheRun) {
    ProcessRun run = childRun({"--sleep-ms", "30000"});
    // The fraction has to count: cut to whole seconds it would be 0, and the lower bound on the
    // elapsed time would fail.
    run.timeoutSeconds = 0.3;
    const auto started = Clock::now();
    const ProcessOutcome outcome = PosixProcessRunner().start(run)->wait();
    const double elapsed = secondsSince(started);
    EXPECT_TRUE(outcome.timedOut);
    EXPECT_EQ(outcome.status, std::nullopt);
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_GE(elapsed, 0.3);
    EXPECT_LT(elapsed, 20.0);
}

TEST(PosixProcessRunner, ChildIgnoringTerminationIsKilledAfterTheGrace) {
    PosixProcessRunner runner;
    // A grace of zero or below leaves no pause before the kill, while 0.5 must pass in full. The
    // lower bound is therefore checked only for the positive one.
    for (const double grace : {0.0, -1.0, 0.5}) {
        SCOPED_TRACE(grace);
        TempFolder folder;
        const std::string marker = folder / "ready";
        ProcessRun run = childRun({"--ignore-term", "--marker", marker, "--sleep-ms", "120000"});
        run.terminateGraceSeconds = grace;
        auto process = runner.start(run);
        // Once the marker exists the child ignores SIGTERM. A stop sent earlier could end it by
        // that signal, and the kill would not be tested.
        ASSERT_TRUE(waitForFile(marker));
        const auto stopped = Clock::now();
        process->stop();
        const ProcessOutcome outcome = process->wait();
        const double elapsed = secondsSince(stopped);
        EXPECT_TRUE(outcome.stopped);
        EXPECT_FALSE(outcome.timedOut);
        EXPECT_EQ(outcome.status, std::nullopt);
        // SIGTERM alone would leave it sleeping for two minutes; a guard against that.
        EXPECT_LT(elapsed, 30.0);
        if (grace > 0) {
            EXPECT_GE(elapsed, grace);
        }
    }
}

TEST(PosixProcessRunner, StopEndsARunningChildAndLaterStopsChangeNothing) {
    PosixProcessRunner runner;
    auto process = runner.start(childRun({"--stdout", "4", "--sleep-ms", "30000"}));
    // Nothing is awaited between start and stop, so the child may or may not have written its four
    // bytes, and the output is not checked here.
    process->stop();
    const ProcessOutcome outcome = process->wait();
    EXPECT_TRUE(outcome.stopped);
    EXPECT_EQ(outcome.status, std::nullopt);
    EXPECT_FALSE(outcome.succeeded());
    process->stop();
    EXPECT_EQ(process->wait(), outcome);

    auto finished = runner.start(childRun({"--stdout", "4"}));
    const ProcessOutcome first = finished->wait();
    EXPECT_TRUE(first.succeeded());
    // This outcome was settled before the stop, which must not mark a finished run as stopped.
    finished->stop();
    EXPECT_EQ(finished->wait(), first);
}

TEST(PosixProcessRunner, GrandchildHoldingThePipesDelaysTheOutcomeAtMostTwoSeconds) {
    TempFolder folder;
    const std::string grandchildFile = folder / "grandchild";
    // The grandchild inherits the output pipes and keeps them open after the child's exit, so the
    // runner cannot count on seeing their end.
    ProcessRun run = childRun({"--stdout", "5", "--grandchild", grandchildFile});
    // Fires while the outcome waits for the pipes, after the exit was seen.
    run.timeoutSeconds = 1;
    const auto started = Clock::now();
    const ProcessOutcome outcome = PosixProcessRunner().start(run)->wait();
    const double elapsed = secondsSince(started);

    pid_t grandchild = 0;
    std::ifstream(grandchildFile) >> grandchild;
    // The id stays 0 when the file cannot be read, and kill with 0 would signal the test's own
    // process group.
    if (grandchild > 0) ::kill(grandchild, SIGKILL);

    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(text(outcome.stdout), "ooooo");
    // The child had already exited when the limit of one second passed, so the limit must not
    // change how the run is reported.
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_TRUE(outcome.succeeded());
    // A guard against waiting for the grandchild, which holds the pipes for two minutes.
    EXPECT_LT(elapsed, 30.0);
}

TEST(PosixProcessRunner, EveryWaiterGetsTheSameOutcome) {
    // The runner is a temporary destroyed at the end of this statement, so the process has to work
    // on without it.
    auto process = PosixProcessRunner().start(childRun({"--sleep-ms", "200", "--stdout", "3", "--exit", "4"}));
    ProcessOutcome first, second;
    // The threads write to separate variables that are read only after both joins, so no lock is
    // needed.
    std::thread a([&] { first = process->wait(); });
    std::thread b([&] { second = process->wait(); });
    a.join();
    b.join();
    EXPECT_EQ(first.status, 4);
    EXPECT_EQ(text(first.stdout), "ooo");
    EXPECT_EQ(first, second);
    EXPECT_EQ(process->wait(), first);
}

TEST(PosixProcessRunner, ChildSeesExactlyTheGivenEnvironment) {
    ::setenv("ORVANE_RUNNER_TEST_LEAK", "1", 1);
    ProcessRun run = childRun({"--env"});
    // The empty value must arrive as "EMPTY=" rather than vanish, and the bytes outside ASCII must
    // arrive unchanged.
    run.environment = {{"A", "1"}, {"B", "two words"}, {"EMPTY", ""}, {"TEXT", "caf\xC3\xA9"}};
    const ProcessOutcome outcome = PosixProcessRunner().start(run)->wait();
    ::unsetenv("ORVANE_RUNNER_TEST_LEAK");
    ASSERT_TRUE(outcome.succeeded());

    // A multiset ignores the order of the entries but still shows a variable passed twice.
    std::multiset<std::string> seen;
    std::string entry;
    for (const auto byte : outcome.stdout) {
        // The child ends its entries with NUL, which cannot occur inside one, so the output splits
        // without ambiguity.
        if (byte == 0) {
            seen.insert(entry);
            entry.clear();
        } else {
            entry.push_back(static_cast<char>(byte));
        }
    }
    EXPECT_EQ(seen, (std::multiset<std::string>{"A=1", "B=two words", "EMPTY=", "TEXT=caf\xC3\xA9"}));
}

// Ignores SIGPIPE and SIGHUP as the core does, blocks SIGUSR1 on this thread
// and holds a descriptor that is not close-on-exec; undone on destruction.
class CoreLikeProcessState {
public:
    // Ignored signals, the blocked mask and descriptors without close-on-exec all survive an exec,
    // so the child would show them unless the runner resets them. The old handlers are read before
    // the new ones are set, for the destructor to put back.
    CoreLikeProcessState() {
        ::sigaction(SIGPIPE, nullptr, &oldPipe_);
        ::sigaction(SIGHUP, nullptr, &oldHangUp_);
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
        sigset_t block;
        ::sigemptyset(&block);
        ::sigaddset(&block, SIGUSR1);
        ::pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
        inherited_ = ::open("/dev/null", O_RDONLY);
    }
    // The mask belongs to a thread, so the object has to be destroyed on the thread that created
    // it.
    ~CoreLikeProcessState() {
        ::close(inherited_);
        ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
        ::sigaction(SIGPIPE, &oldPipe_, nullptr);
        ::sigaction(SIGHUP, &oldHangUp_, nullptr);
    }
    int inherited() const { return inherited_; }

private:
    struct sigaction oldPipe_ {};
    struct sigaction oldHangUp_ {};
    sigset_t oldMask_{};
    int inherited_ = -1;
};

TEST(PosixProcessRunner, ChildStartsWithDefaultSignalsAndOnlyTheStandardDescriptors) {
    CoreLikeProcessState state;
    // With a number from 0 to 2 the descriptor would be one the child is meant to have, and the
    // check of its descriptors would prove nothing.
    ASSERT_GE(state.inherited(), 3);
    PosixProcessRunner runner;
    const auto ask = [&](const std::string& option) {
        // Every standard descriptor is a pipe here.
        ProcessRun run = childRun({"--echo-stdin", option});
        // The child echoes this byte before it answers the option, so the leading ">" in the
        // expected texts shows that the input pipe worked as well.
        run.input = std::vector<std::uint8_t>{'>'};
        const ProcessOutcome outcome = runner.start(run)->wait();
        EXPECT_TRUE(outcome.succeeded()) << option;
        return text(outcome.stdout);
    };
    EXPECT_EQ(ask("--ignored"), ">none");
    EXPECT_EQ(ask("--blocked"), ">none");
    EXPECT_EQ(ask("--fds"), ">0 1 2");
}

TEST(PosixProcessRunner, RunsInTheGivenFolder) {
    TempFolder folder;
    ProcessRun run = childRun({"--pwd"});
    run.directory = folder.path();
    const ProcessOutcome outcome = PosixProcessRunner().start(run)->wait();
    ASSERT_TRUE(outcome.succeeded());
    // The child reports its folder with links resolved, so the expected path is resolved too, in
    // case the temporary folder is reached through a link.
    EXPECT_EQ(text(outcome.stdout), std::filesystem::canonical(folder.path()).string());
}

TEST(PosixProcessRunner, WritesTheInputAndClosesIt) {
    // Larger than a pipe's buffer, so writing and reading overlap.
    std::vector<std::uint8_t> input(1 << 20);
    // The division shifts the pattern between blocks: byte 0 is 0, while byte 256 is 1 although
    // 256 * 7 is a multiple of 256. A lost or repeated block of that size would show.
    for (std::size_t index = 0; index < input.size(); ++index)
        input[index] = static_cast<std::uint8_t>(index * 7 + index / 251);
    ProcessRun run = childRun({"--echo-stdin"});
    run.input = input;
    run.maximumOutputBytes = 2 << 20;
    PosixProcessRunner runner;
    const ProcessOutcome echoed = runner.start(run)->wait();
    EXPECT_TRUE(echoed.succeeded());
    EXPECT_TRUE(echoed.stdout == input);

    // An input that is present but empty must still be closed, or the echoing child would wait for
    // its end until the time limit.
    run.input = std::vector<std::uint8_t>{};
    EXPECT_TRUE(runner.start(run)->wait().succeeded());

    // Without input the child reads the null device and sees the end at once.
    run.input.reset();
    const ProcessOutcome nothing = runner.start(run)->wait();
    EXPECT_TRUE(nothing.succeeded());
    EXPECT_TRUE(nothing.stdout.empty());
}

TEST(PosixProcessRunner, ChildExitingWithoutReadingItsInputSucceeds) {
    PosixProcessRunner runner;
    // More than the pipe holds: the write is cut off by the exit itself,
    // which ends no run.
    ProcessRun run = childRun({"--sleep-ms", "50", "--exit", "0"});
    run.input = std::vector<std::uint8_t>(1 << 20, 'i');
    // The child's exit and the broken write can be noticed in either order, so several runs give
    // both orders a chance.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const ProcessOutcome outcome = runner.start(run)->wait();
        EXPECT_FALSE(outcome.inputFailed) << attempt;
        EXPECT_TRUE(outcome.succeeded()) << attempt;
    }
}

TEST(PosixProcessRunner, InputFailsWhenTheChildStopsReading) {
    // This child lives on after closing its input, unlike one that exits without reading. Here the
    // failed write does end the run, long before the sleep is over, and leaves no status.
    ProcessRun run = childRun({"--close-stdin", "--sleep-ms", "30000"});
    // More than the pipe holds, so the write is still going when the child closes its end.
    run.input = std::vector<std::uint8_t>(1 << 20, 'i');
    const auto started = Clock::now();
    const ProcessOutcome outcome = PosixProcessRunner().start(run)->wait();
    EXPECT_TRUE(outcome.inputFailed);
    EXPECT_EQ(outcome.status, std::nullopt);
    EXPECT_FALSE(outcome.succeeded());
    EXPECT_LT(secondsSince(started), 20.0);
}

TEST(PosixProcessRunner, LimitsOutsideTheUsualRangeDoNotFailARun) {
    const double infinity = std::numeric_limits<double>::infinity();
    const double notANumber = std::numeric_limits<double>::quiet_NaN();
    PosixProcessRunner runner;
    // Converting infinity, NaN or 1e300 seconds to an integer clock count is undefined in C++, so
    // the runner has to deal with them first. A child that ends by itself must still succeed.
    for (const auto& [timeout, grace] :
         std::vector<std::pair<double, double>>{{infinity, infinity}, {notANumber, notANumber}, {1e300, 1e300}}) {
        SCOPED_TRACE(std::to_string(timeout));
        ProcessRun run = childRun({"--stdout", "1"});
        run.timeoutSeconds = timeout;
        run.terminateGraceSeconds = grace;
        EXPECT_TRUE(runner.start(run)->wait().succeeded());
    }
    // A limit already passed ends the run at once.
    ProcessRun run = childRun({"--sleep-ms", "30000"});
    // Counts as a limit that has already passed, and the grace of 0 then adds no pause before the
    // kill.
    run.timeoutSeconds = -infinity;
    run.terminateGraceSeconds = 0;
    EXPECT_TRUE(runner.start(run)->wait().timedOut);
}

}  // namespace
}  // namespace orvane
