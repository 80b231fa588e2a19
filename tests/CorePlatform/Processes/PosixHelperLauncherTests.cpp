/*
 * Drives PosixHelperLauncher against a real child program whose options script what it writes, how
 * long it sleeps and how it ends. A HelperRecord supplies the line and exit callbacks, which run
 * on another thread, and its awaitExit blocks the test until the exit callback has stored a
 * result. The tests read the record under its lock and after the end of the helper, because the
 * list of lines is complete only then. The last tests cover starts that fail: launch throws
 * SpawnFailure, and startFailureLine takes apart the one log line written about it.
 */
#include "CorePlatform/Processes/PosixHelperLauncher.hpp"
#include "CorePlatform/Processes/SpawnFailure.hpp"
#include "CorePlatform/Processes/ChildSpawnThread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "support/BoundedWaits.hpp"
#include "support/BuildPaths.hpp"
#include "support/CapturedLog.hpp"
#include "support/HeldSystemCalls.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string helperTestChild = test::builtPath(ORVANE_TEST_CHILD);

// What one companion handed to its callbacks.
struct HelperRecord {
    // Guards the fields below, which the callbacks write on the launcher's thread while the test
    // waits or reads.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<std::string> threads;
    std::optional<HelperExit> exit;
    int exits = 0;
    bool linesAfterExit = false;

    // The callbacks capture this, so the record must outlive the last of them. Tests therefore
    // wait for the exit before a record goes out of scope.
    HelperLauncher::LineHandler onLine() {
        return [this](std::vector<std::uint8_t> line) {
            std::lock_guard guard(lock);
            // Noted here because a line delivered after the exit could not be told from the others
            // once it is in the list.
            if (exit) linesAfterExit = true;
            lines.emplace_back(line.begin(), line.end());
            threads.push_back(WorkThread::currentLabel());
        };
    }
    HelperLauncher::ExitHandler onExit() {
        return [this](HelperExit reported) {
            std::lock_guard guard(lock);
            exit = reported;
            ++exits;
            // awaitExit tests the stored value under the same lock, so an exit reported before the
            // wait begins is not missed.
            changed.notify_all();
        };
    }
    // When the limit passes, the expectation fails and a status of -1 is returned. No test expects
    // that value, so the caller's comparison fails as well, and an empty optional is never read.
    HelperExit awaitExit(std::chrono::seconds limit = 30s) {
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, limit, [this] { return exit.has_value(); }));
        return exit.value_or(HelperExit{-1, false});
    }
};

// Encodes bytes for the child's --hex option, so that newlines and blanks survive as a plain
// argument: "a\n" becomes 610a. The loop variable is unsigned because a negative char would shift
// to a negative index.
std::string hexOf(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::vector<std::uint8_t> messageOf(const std::string& text) { return {text.begin(), text.end()}; }

TEST(PosixHelperLauncher, CutsLinesAndReportsTheEnd) {
    constexpr std::int64_t limit = 100;
    const std::string atLimit(limit, 'L');
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> lines;
        // The first value is the exit status, empty when the child was killed. The second is set
        // when the output broke the line rules, by a line over the limit or by a non-blank tail
        // without its newline. A child that exits 0 after such a tail gives {0, true}, and the
        // tail is not delivered.
        HelperExit exit;
    };
    // The limit counts a line's bytes without its newline: 100 pass, 101 end the helper. Lines
    // made only of blanks are dropped, and a CR counts as a blank there, but a CR after text
    // stays. So "a\r\n\r\n\n  \nb\n" yields "a\r" and "b".
    const std::vector<Case> cases = {
        {"blank lines skipped, CR kept", {"--hex", hexOf("a\r\n\r\n\n  \nb\n")}, {"a\r", "b"}, {0, false}},
        {"line of exactly the limit", {"--hex", hexOf("x\n" + atLimit + "\n")}, {"x", atLimit}, {0, false}},
        {"one byte over the limit kills after earlier lines",
         {"--hex", hexOf("x\n" + atLimit + "L\ny\n"), "--sleep-ms", "30000"},
         {"x"},
         {std::nullopt, true}},
        {"over the limit without a newline kills at once",
         {"--stdout", "101", "--sleep-ms", "30000"},
         {},
         {std::nullopt, true}},
        {"pending rest of exactly the limit then more",
         {"--stdout", "100", "--hex", hexOf("\nz\n")},
         {std::string(100, 'o'), "z"},
         {0, false}},
        {"non-blank unterminated tail", {"--hex", hexOf("a\n{\"type\":1}")}, {"a"}, {0, true}},
        {"blank unterminated tail", {"--hex", hexOf("a\n \t\r")}, {"a"}, {0, false}},
        {"exit status", {"--hex", hexOf("a\n"), "--exit", "3"}, {"a"}, {3, false}},
        {"error output drained", {"--stderr", "1000000", "--hex", hexOf("done\n")}, {"done"}, {0, false}},
        {"many lines in one chunk", {"--hex", hexOf(std::string(30000, '\n') + "q\n")}, {"q"}, {0, false}},
    };
    PosixHelperLauncher launcher;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        HelperRecord record;
        const auto started = Clock::now();
        auto helper = launcher.launch(helperTestChild, testCase.arguments, limit, record.onLine(), record.onExit());
        EXPECT_EQ(record.awaitExit(), testCase.exit);
        // Below the 30 s of the helper over the limit: a guard against waiting for it.
        EXPECT_LT(Clock::now() - started, 20s);
        // waitForExit turns true after the exit handler has run, so it may lag a moment behind
        // awaitExit. The five seconds cover that gap.
        EXPECT_TRUE(helper->waitForExit(5));
        // Taken only after both waits: awaitExit and the callbacks lock the same mutex, which is
        // not recursive.
        std::lock_guard guard(record.lock);
        EXPECT_EQ(record.lines, testCase.lines);
        EXPECT_EQ(record.exits, 1);
        EXPECT_FALSE(record.linesAfterExit);
        for (const auto& thread : record.threads) EXPECT_EQ(thread, "orvane.helper.orvane-test-child");
    }
}

TEST(PosixHelperLauncher, LongLineInManySmallChunksIsDelivered) {
    // 4 MiB in one line, written in pieces: the reader's cost stays linear.
    constexpr std::int64_t size = 4 << 20;
    PosixHelperLauncher launcher;
    HelperRecord record;
    // The limit equals the line's length, 4 << 20 = 4194304 bytes, so the line is only just
    // admitted. The hex 0a adds the newline that completes it.
    auto helper = launcher.launch(helperTestChild, {"--stdout", std::to_string(size), "--hex", "0a"}, size,
                                  record.onLine(), record.onExit());
    EXPECT_EQ(record.awaitExit(), (HelperExit{0, false}));
    std::lock_guard guard(record.lock);
    ASSERT_EQ(record.lines.size(), 1u);
    EXPECT_EQ(record.lines[0].size(), static_cast<std::size_t>(size));
}

TEST(PosixHelperLauncher, TerminateEndsWithOrWithoutGrace) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        double grace;
        HelperExit exit;
        // Seconds from the terminate call to the reported exit. With a grace of 2 the kill must
        // not come before 1.9. The child that exits by itself may have begun its 300 ms sleep
        // before the clock starts, since its marker comes first, so only 0.2 is asked of it.
        double atLeast;
        double below;
    };
    // The bounds guard against a hang only: far below the companion's own two minutes, and below the long
    // graces, which an end that waited for them would pass.
    const std::vector<Case> cases = {
        {"grace 0 kills at once",
         {"--ignore-term", "--marker", "", "--sleep-ms", "120000"},
         0,
         {std::nullopt, false},
         0,
         30},
        {"SIGTERM ends a plain companion", {"--marker", "", "--sleep-ms", "120000"}, 60, {std::nullopt, false}, 0, 30},
        {"ignored SIGTERM: killed after the grace",
         {"--ignore-term", "--marker", "", "--sleep-ms", "120000"},
         2,
         {std::nullopt, false},
         1.9,
         30},
        {"exit within the grace is its own",
         {"--ignore-term", "--marker", "", "--sleep-ms", "300", "--exit", "5"},
         60,
         {5, false},
         0.2,
         30},
    };
    PosixHelperLauncher launcher;
    // Taken by value, because the arguments are completed below and the table is const.
    for (auto testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string marker =
            (std::filesystem::temp_directory_path() / ("orvane-helper-marker-" + std::to_string(::getpid()))).string();
        // A marker left by an earlier run would make the wait below succeed before this child is
        // ready.
        std::filesystem::remove(marker);
        for (auto& argument : testCase.arguments) {
            if (argument.empty()) argument = marker;
        }
        HelperRecord record;
        auto helper = launcher.launch(helperTestChild, testCase.arguments, 1000, record.onLine(), record.onExit());
        // The marker comes after --ignore-term in the arguments, so once it exists the child
        // already ignores the signal. A SIGTERM sent sooner would end the child and leave the
        // grace untested.
        EXPECT_TRUE(
            testing::cameWithin([&] { return std::filesystem::exists(marker); }, "the helper to write its marker"));
        const auto started = Clock::now();
        helper->terminate(testCase.grace);
        EXPECT_EQ(record.awaitExit(), testCase.exit);
        const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
        EXPECT_GE(elapsed, testCase.atLeast);
        EXPECT_LT(elapsed, testCase.below);
        // After the end: nothing is signalled, nothing fails.
        helper->terminate(0);
        helper->terminate(1);
        std::filesystem::remove(marker);
    }
}

TEST(PosixHelperLauncher, WaitForExitAcrossThreads) {
    PosixHelperLauncher launcher;
    HelperRecord record;
    auto helper = launcher.launch(helperTestChild, {"--sleep-ms", "500"}, 1000, record.onLine(), record.onExit());
    // The child sleeps for 500 ms, so a wait of 50 ms runs out. A wait that failed must not spoil
    // the later ones.
    EXPECT_FALSE(helper->waitForExit(0.05));
    std::atomic<int> passed{0};
    // Both threads wait for the same exit, and both must be released by it. The sum reaches 2 only
    // if neither wait used it up for the other.
    std::thread first([&] { passed += helper->waitForExit(30) ? 1 : 0; });
    std::thread second([&] { passed += helper->waitForExit(30) ? 1 : 0; });
    first.join();
    second.join();
    EXPECT_EQ(passed.load(), 2);
    // True means the exit handler has already run.
    {
        std::lock_guard guard(record.lock);
        EXPECT_EQ(record.exits, 1);
    }
    // Known already: no wait at all.
    EXPECT_TRUE(helper->waitForExit(0));
}

TEST(PosixHelperLauncher, InputLinesThenClose) {
    PosixHelperLauncher launcher;
    HelperRecord record;
    auto helper = launcher.launch(helperTestChild, {"--echo-stdin"}, 1000, record.onLine(), record.onExit());
    // The child echoes its input, so the received lines show what send wrote. The messages carry
    // no newline and still come back as two lines, which means that send ends each one itself.
    helper->send(messageOf("first"));
    helper->send(messageOf("{\"type\":\"stop\"}"));
    helper->closeInput();
    helper->closeInput();
    // Caught by hand rather than with EXPECT_THROW, so that the error's message and code can be
    // compared too.
    try {
        helper->send(messageOf("late"));
        ADD_FAILURE() << "sent after close";
    } catch (const RecordingError& error) {
        EXPECT_EQ(error, RecordingError("The helper's input is closed.", -32000));
    }
    EXPECT_EQ(record.awaitExit(), (HelperExit{0, false}));
    std::lock_guard guard(record.lock);
    EXPECT_EQ(record.lines, (std::vector<std::string>{"first", "{\"type\":\"stop\"}"}));
}

TEST(PosixHelperLauncher, SendToAnEndedCompanionFailsWithTheWriteError) {
    PosixHelperLauncher launcher;
    HelperRecord record;
    auto helper = launcher.launch(helperTestChild, {"--close-stdin"}, 1000, record.onLine(), record.onExit());
    // Once the child has ended, nothing reads the pipe and the write itself fails. The error is
    // then a system_error, unlike the RecordingError that a send after closeInput gives.
    record.awaitExit();
    EXPECT_THROW(helper->send(std::vector<std::uint8_t>(1 << 17, 'x')), std::system_error);
}

TEST(PosixHelperLauncher, CompanionInheritsTheCoreSetting) {
    ::setenv("ORVANE_HELPER_TEST_VALUE", "kept", 1);
    const std::string folder = std::filesystem::current_path().string();
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    PosixHelperLauncher launcher;
    // The options print their answer without a newline, and the hex 0a completes the line. Without
    // it the answer would be an unterminated tail and would never reach onLine.
    for (const auto& testCase : std::vector<Case>{{{"--fds", "--hex", "0a"}, "0 1 2"},
                                                  {{"--pwd", "--hex", "0a"}, folder},
                                                  {{"--blocked", "--hex", "0a"}, "none"}}) {
        HelperRecord record;
        // The returned handle is dropped at once, and the helper must still run to its end and
        // report its lines and exit.
        launcher.launch(helperTestChild, testCase.arguments, 100000, record.onLine(), record.onExit());
        record.awaitExit();
        std::lock_guard guard(record.lock);
        EXPECT_EQ(record.lines, std::vector<std::string>{testCase.line});
    }
    HelperRecord record;
    // The child ends its entries with NUL and not with a newline, so the whole environment arrives
    // as one line, which needs the larger limit. A newline inside an inherited variable would
    // split it.
    launcher.launch(helperTestChild, {"--env", "--hex", "0a"}, 1 << 20, record.onLine(), record.onExit());
    record.awaitExit();
    std::lock_guard guard(record.lock);
    ASSERT_EQ(record.lines.size(), 1u);
    // The length 30 keeps the closing NUL in the search text: 24 for the name, 1 for the equals
    // sign, 4 for the value and 1 for the NUL. A longer value that only begins with "kept" does
    // not match.
    EXPECT_NE(record.lines[0].find(std::string("ORVANE_HELPER_TEST_VALUE=kept\0", 30)), std::string::npos);
    ::unsetenv("ORVANE_HELPER_TEST_VALUE");
}

// The failed start's line names the companion and why it failed.
std::string startFailureLine(const testing::CapturedLog& log, const std::string& reason,
                             std::optional<double> limitSeconds) {
    // Returns the helper's name when the line fits, and otherwise a phrase naming the check that
    // failed, so the caller's single comparison also shows the cause.
    const auto lines = log.events("helper_start_failed");
    if (lines.size() != 1) return std::to_string(lines.size()) + " start failures logged";
    const JSONValue line(lines.front());
    const JSONValue* helper = line["helper"];
    if (helper == nullptr || helper->string() == nullptr) return "no helper named";
    const std::string name = *helper->string();
    const JSONValue* said = line["reason"];
    const JSONValue* limit = line["limitSeconds"];
    if (said == nullptr || said->string() == nullptr || *said->string() != reason) return "another reason";
    // With an expected limit the field must be present and equal; without one it must be absent.
    if (limitSeconds ? limit == nullptr || limit->number() != *limitSeconds : limit != nullptr) return "another limit";
    return name;
}

TEST(PosixHelperLauncher, MissingExecutableThrowsAndCallsNothing) {
    testing::CapturedLog log;
    PosixHelperLauncher launcher;
    HelperRecord record;
    EXPECT_THROW(launcher.launch("/nonexistent/orvane-capture", {"record"}, 100, record.onLine(), record.onExit()),
                 SpawnFailure);
    EXPECT_EQ(startFailureLine(log, "No such file or directory", std::nullopt), "orvane-capture");
    // Gives a stray callback time to arrive, since there is no event to wait for when nothing
    // should happen.
    std::this_thread::sleep_for(50ms);
    std::lock_guard guard(record.lock);
    EXPECT_EQ(record.exits, 0);
}

// A companion held before its program, as by an exec on a hung mount: the
// start fails once the spawn bound passes, and the line says which companion
// and that it did not reach its program within the bound. Empty when it went
// as it should; run in a process of its own, which the hold lasts.
std::string heldCompanionIsNamedWithTheBound() {
    testing::CapturedLog log;
    // Must be in place before the launch, so that the new child is stopped at its execve.
    if (test::holdSystemCall(__NR_execve) < 0)
        return std::string("the kernel refused the filter: ") + std::strerror(errno);
    PosixHelperLauncher launcher;
    HelperRecord record;
    try {
        launcher.launch(helperTestChild, {}, 100, record.onLine(), record.onExit());
        return "the held companion started";
    } catch (const SpawnFailure& failure) {
        // Tells the passed bound from an exec that failed for a reason of its own, which would
        // carry another code.
        if (failure.code != ETIMEDOUT) return "failed with " + std::to_string(failure.code);
    }
    const std::string named = startFailureLine(log, "did not reach its program in time",
                                               static_cast<double>(spawning::ChildSpawnThread::bound.count()));
    return named == "orvane-test-child" ? std::string() : named;
}

TEST(PosixHelperLauncher, ACompanionHeldBeforeItsProgramIsLoggedByNameWithTheBound) {
    // This style runs the test binary anew for the scenario instead of continuing from a bare
    // fork, so threads of earlier tests cannot disturb it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(test::runHeldScenario(heldCompanionIsNamedWithTheBound), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane
