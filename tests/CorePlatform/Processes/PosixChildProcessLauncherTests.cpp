/*
 * Starts a small test program through the POSIX launcher and checks its output, its input, its
 * signals and the way its end is reported. Command-line flags tell the child what to do. The
 * launcher reports through a callback on its own threads; an EventLog gathers those events under a
 * lock, and tests that start a child wait for its closed event, expected last, before they judge
 * the rest. Launches that cannot start are expected to throw a SpawnFailure with an errno code and
 * send no event.
 */
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"
#include "CorePlatform/Processes/SpawnFailure.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support/TempFiles.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include "support/BuildPaths.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Kind = ChildProcessEvent::Kind;
using test::TempFolder;

// Has to be an absolute path: the launcher refuses a relative program with EINVAL, as a case below
// shows.
const std::string launcherTestChild = test::builtPath(ORVANE_TEST_CHILD);

// Collects the events of one child from the launcher's threads.
class EventLog {
public:
    // The callback holds a plain pointer to this log, so the log must outlive the child's events.
    // Waiting for closed before the log goes out of scope ensures that.
    ChildProcessLaunching::Events sink() {
        return [this](ChildProcessEvent event) {
            std::lock_guard guard(lock_);
            events_.push_back(std::move(event));
            changed_.notify_all();
        };
    }

    // Waits for `closed`; the events in arrival order.
    std::vector<ChildProcessEvent> untilClosed(std::chrono::seconds limit = 30s) {
        std::unique_lock guard(lock_);
        // The predicate is checked before sleeping, so a child that has already closed costs no
        // wait.
        const bool closed =
            changed_.wait_for(guard, limit, [this] { return !events_.empty() && events_.back().kind == Kind::closed; });
        EXPECT_TRUE(closed) << "no closed event";
        // A copy made under the lock, so callers can walk it while the launcher's threads go on.
        return events_;
    }

    // A snapshot without waiting, for tests that expect silence.
    std::vector<ChildProcessEvent> now() {
        std::lock_guard guard(lock_);
        return events_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<ChildProcessEvent> events_;
};

// Pieces are joined because the split between events is not fixed: 200000 bytes at no more than
// 65536 an event take at least four.
std::string joined(const std::vector<ChildProcessEvent>& events, Kind kind) {
    std::string text;
    for (const auto& event : events) {
        if (event.kind == kind) text.append(event.bytes.begin(), event.bytes.end());
    }
    return text;
}

long countOf(const std::vector<ChildProcessEvent>& events, Kind kind) {
    return std::count_if(events.begin(), events.end(), [kind](const auto& event) { return event.kind == kind; });
}

// The map is the child's whole environment, not an addition to this process's own, so PATH is
// given here.
ChildProcessRequest childRequest(std::vector<std::string> arguments) {
    return {launcherTestChild, std::move(arguments), "/", {{"PATH", "/usr/bin:/bin"}}};
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Gone, or a zombie left for its reaper.
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No readable stat entry means the process is gone and already reaped.
    if (!std::getline(stat, line)) return true;
    // The state letter comes two places after the parenthesis that ends the command name. The name
    // may itself contain one, so the last is sought: in "41 (a) b) Z 1" the first would lead to b,
    // the last leads to Z.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(PosixChildProcessLauncher, ReportsOutputAndEndInOrder) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::string stdout;
        std::size_t stderrBytes;
        std::optional<std::int32_t> status;
    };
    // The large outputs exceed the 64 KiB a Linux pipe holds by default, so the child can finish
    // only if the launcher keeps reading, and from both streams.
    const std::vector<Case> cases = {
        {"exit 2 after output", {"--stdout", "200000", "--exit", "2"}, std::string(200000, 'o'), 0, 2},
        {"both streams", {"--stderr", "70000", "--stdout", "3"}, "ooo", 70000, 0},
        {"no output", {}, "", 0, 0},
    };
    PosixChildProcessLauncher launcher;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EventLog log;
        launcher.launch(childRequest(testCase.arguments), log.sink());
        const auto events = log.untilClosed();
        EXPECT_EQ(joined(events, Kind::stdout), testCase.stdout);
        EXPECT_EQ(joined(events, Kind::stderr).size(), testCase.stderrBytes);
        EXPECT_EQ(countOf(events, Kind::closed), 1);
        // The first argument is the exit status, the second the signal; an ordinary exit carries
        // only the first.
        EXPECT_EQ(events.back(), ChildProcessEvent::closedWith(testCase.status, std::nullopt));
        for (const auto& event : events) {
            if (event.kind == Kind::stdout || event.kind == Kind::stderr) {
                EXPECT_FALSE(event.bytes.empty());
                EXPECT_LE(event.bytes.size(), 65536u);
            }
        }
    }
}

TEST(PosixChildProcessLauncher, ChildStartsCleanInItsOwnSessionFolderAndEnvironment) {
    TempFolder folder;
    // Inheritable descriptor and hostile signal state of the core must not reach the tool.
    const int leaked = ::open("/dev/null", O_RDONLY);
    // A descriptor below 3 would be hidden among the standard ones in the expected "0 1 2", and
    // the case would prove nothing.
    ASSERT_GE(leaked, 3);
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    // A blocked mask and ignored signals both survive exec, so without a reset by the launcher the
    // child would report SIGUSR1 and SIGPIPE.
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    const auto previousPipe = ::signal(SIGPIPE, SIG_IGN);
    ::setenv("ORVANE_CORE_ONLY", "1", 1);

    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        std::string expected;
    };
    // The child reports its folder with symbolic links resolved, so the expected path is resolved
    // as well.
    const std::string folderPath = std::filesystem::canonical(folder.path()).string();
    // The expected environment contains NUL bytes, so its length is passed: "A=1" and "B=2" with a
    // NUL each make 8. Without it the string would stop after "A=1".
    const std::vector<Case> cases = {
        {"descriptors", {"--fds"}, {}, "0 1 2"},
        {"blocked signals", {"--blocked"}, {}, "none"},
        {"ignored signals", {"--ignored"}, {}, "none"},
        {"environment in key order, nothing of the core's",
         {"--env"},
         {{"B", "2"}, {"A", "1"}},
         std::string("A=1\0B=2\0", 8)},
        {"empty environment", {"--env"}, {}, ""},
        {"working folder", {"--pwd"}, {}, folderPath},
    };
    PosixChildProcessLauncher launcher;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EventLog log;
        launcher.launch({launcherTestChild, testCase.arguments, folderPath, testCase.environment}, log.sink());
        const auto events = log.untilClosed();
        EXPECT_EQ(joined(events, Kind::stdout), testCase.expected);
        EXPECT_EQ(events.back(), ChildProcessEvent::closedWith(0, std::nullopt));
    }
    {
        EventLog log;
        launcher.launch(childRequest({"--ids"}), log.sink());
        const auto events = log.untilClosed();
        std::istringstream ids(joined(events, Kind::stdout));
        long pid = 0, group = 0, session = 0;
        ids >> pid >> group >> session;
        EXPECT_GT(pid, 0);
        // A process that starts its own session leads both the session and its group, so all three
        // ids are equal.
        EXPECT_EQ(group, pid);
        EXPECT_EQ(session, pid);
    }

    ::unsetenv("ORVANE_CORE_ONLY");
    ::signal(SIGPIPE, previousPipe);
    // Mask, SIGPIPE handling and variable are put back, since later tests run in this same
    // process.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(leaked);
}

TEST(PosixChildProcessLauncher, SignalReachesTheWholeGroup) {
    TempFolder folder;
    const std::string grandchildFile = folder / "grandchild";
    const std::string marker = folder / "ready";
    PosixChildProcessLauncher launcher;
    EventLog log;
    auto child = launcher.launch(
        childRequest({"--grandchild", grandchildFile, "--marker", marker, "--sleep-ms", "30000"}), log.sink());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // Signalling before the marker appears could hit a child that has not yet started its
    // grandchild or written its id.
    while (::access(marker.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    std::ifstream file(grandchildFile);
    pid_t grandchild = 0;
    file >> grandchild;
    // Stops here if no id was read, because the later check on process 0 would mean nothing.
    ASSERT_GT(grandchild, 0);
    child->signal(SIGTERM);
    const auto events = log.untilClosed();
    // Ended by a signal, so there is no exit status.
    EXPECT_EQ(events.back(), ChildProcessEvent::closedWith(std::nullopt, SIGTERM));
    // The grandchild held the pipes: closed came only after it was gone too.
    EXPECT_TRUE(processEnded(grandchild));
    // After closed the id may belong to someone else: nothing more is sent.
    child->signal(SIGKILL);
}

// A child dies with the process that started it, not with the thread: a
// call's thread that starts a tool and ends leaves the tool running.
TEST(PosixChildProcessLauncher, ChildOutlivesTheThreadThatStartedIt) {
    PosixChildProcessLauncher launcher;
    EventLog log;
    std::shared_ptr<ChildProcess> child;
    std::thread caller([&] {
        child = launcher.launch(childRequest({"--sleep-ms", "1500", "--exit", "4"}), log.sink());
    });
    // After the join the starting thread is gone while the child still sleeps. On Linux a
    // parent-death signal follows the thread that forked, not the process, so a child forked on
    // this thread with such a signal would die here instead of exiting with 4.
    caller.join();
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(log.untilClosed().back(), ChildProcessEvent::closedWith(4, std::nullopt));
}

TEST(PosixChildProcessLauncher, InputIsWrittenInOrderThenClosed) {
    PosixChildProcessLauncher launcher;
    EventLog log;
    auto child = launcher.launch(childRequest({"--echo-stdin", "--exit", "4"}), log.sink());
    std::string expected;
    for (int index = 0; index < 5; ++index) {
        // The chunks are 1, 40001, 80001, 120001 and 160001 bytes, each of its own letter, so a
        // lost, repeated or swapped chunk changes the echo. Together they exceed what a pipe
        // holds, so partial writes have to be carried on.
        const std::string chunk = std::string(1 + index * 40000, static_cast<char>('a' + index));
        expected += chunk;
        EXPECT_TRUE(child->write(bytesOf(chunk)));
    }
    // An empty write succeeds and sends nothing, even after the input is closed, as the repeat
    // below shows.
    EXPECT_TRUE(child->write({}));
    child->closeInput();
    // Closing twice is allowed.
    child->closeInput();
    EXPECT_FALSE(child->write(bytesOf("late")));
    EXPECT_TRUE(child->write({}));
    const auto events = log.untilClosed();
    // The child's echo ended only at end of file, so its exit proves the close.
    EXPECT_EQ(joined(events, Kind::stdout), expected);
    EXPECT_EQ(countOf(events, Kind::inputFailed), 0);
    EXPECT_EQ(events.back(), ChildProcessEvent::closedWith(4, std::nullopt));
    EXPECT_FALSE(child->write(bytesOf("after the end")));
}

TEST(PosixChildProcessLauncher, InputLeftWhenTheToolEndsFailsOnceBeforeClosed) {
    PosixChildProcessLauncher launcher;
    for (const char* readsFirst : {"no", "yes"}) {
        SCOPED_TRACE(readsFirst);
        EventLog log;
        std::vector<std::string> arguments = {"--sleep-ms", "1000", "--exit", "0"};
        // One child never reads, the other takes the first line and then stops; both leave input
        // behind.
        if (std::string(readsFirst) == "yes") arguments.insert(arguments.begin(), "--read-line");
        auto child = launcher.launch(childRequest(arguments), log.sink());
        EXPECT_TRUE(child->write(bytesOf("line\n")));
        const std::vector<std::uint8_t> chunk(1 << 20, 'x');
        // Four chunks of 1 MiB are far more than a pipe holds and the child does not read them, so
        // write must accept them without waiting for the reader.
        for (int index = 0; index < 4; ++index) EXPECT_TRUE(child->write(chunk));
        const auto events = log.untilClosed();
        // Five writes were accepted, yet the loss is reported once, not for each write.
        EXPECT_EQ(countOf(events, Kind::inputFailed), 1);
        EXPECT_EQ(events.back(), ChildProcessEvent::closedWith(0, std::nullopt));
        EXPECT_FALSE(child->write(bytesOf("after the end")));
    }
}

TEST(PosixChildProcessLauncher, ToolsThatCannotStartThrowAndSendNothing) {
    TempFolder folder;
    const std::string plainFile = folder / "plain";
    std::ofstream(plainFile) << "not a program";
    struct Case {
        const char* name;
        ChildProcessRequest request;
        int code;
    };
    // The cases mix what the system refuses, such as a missing file or one without execute
    // permission, with requests malformed in themselves, which give EINVAL. The NUL case passes
    // its length, or the string would end at "a".
    const std::vector<Case> cases = {
        {"missing executable", {folder / "missing", {}, "/", {}}, ENOENT},
        {"not executable", {plainFile, {}, "/", {}}, EACCES},
        {"missing folder", {launcherTestChild, {}, folder / "missing", {}}, ENOENT},
        {"relative program", {"orvane-test-child", {}, "/", {}}, EINVAL},
        {"variable name with =", {launcherTestChild, {}, "/", {{"A=B", "c"}}}, EINVAL},
        {"NUL in an argument", {launcherTestChild, {std::string("a\0b", 3)}, "/", {}}, EINVAL},
    };
    PosixChildProcessLauncher launcher;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        EventLog log;
        try {
            launcher.launch(testCase.request, log.sink());
            ADD_FAILURE() << "launched";
        } catch (const SpawnFailure& failure) {
            EXPECT_EQ(failure.code, testCase.code);
        }
        // Gives a stray event from a launcher thread time to arrive before the log is checked.
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(log.now().empty());
    }
}

TEST(PosixChildProcessLauncher, ThrowingCallbackDoesNotStopTheEvents) {
    PosixChildProcessLauncher launcher;
    EventLog log;
    auto sink = log.sink();
    std::atomic<int> calls{0};
    launcher.launch(childRequest({"--stdout", "10", "--exit", "1"}), [&](ChildProcessEvent event) {
        ++calls;
        // Read before the event is moved into the sink.
        const bool output = event.kind == Kind::stdout;
        sink(std::move(event));
        // Thrown after the event was logged, so only the launcher's handling is tested: it must
        // catch this on its own thread and still deliver closed.
        if (output) throw std::runtime_error("listener failed");
    });
    const auto events = log.untilClosed();
    EXPECT_EQ(events.back(), ChildProcessEvent::closedWith(1, std::nullopt));
}

}  // namespace
}  // namespace orvane
