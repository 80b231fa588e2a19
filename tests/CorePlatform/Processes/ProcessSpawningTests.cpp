#include "CorePlatform/Processes/ChildSpawnThread.hpp"
#include "CorePlatform/Processes/ProcessSpawning.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/BoundedWaits.hpp"
#include "support/BuildPaths.hpp"
#include "support/Gate.hpp"
#include "support/HeldSystemCalls.hpp"
#include "support/TempFiles.hpp"
#include "support/WaitUntil.hpp"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using spawning::ChildSpawnThread;
using spawning::SpawnPlan;
using test::holdSystemCall;
using test::nextHeld;

const std::string spawnTestChild = test::builtPath(ORVANE_TEST_CHILD);

// Until `check` holds or `bound` passed.
template <typename Check>
bool within(Clock::duration bound, Check&& check) {
    const auto deadline = Clock::now() + bound;
    while (!check()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

bool killedAndReaped(pid_t child) {
    return within(testing::generousWait, [child] { return ::kill(child, 0) != 0 && errno == ESRCH; });
}

SpawnPlan childPlan(std::vector<std::string> arguments, std::optional<std::string> directory = std::nullopt) {
    SpawnPlan plan;
    plan.executable = spawnTestChild;
    plan.arguments = std::move(arguments);
    plan.directory = std::move(directory);
    return plan;
}

// Starts the plan on a thread of its own, which the scenario never joins: a
// start that never ends must fail the scenario, not hang it.
struct StartInFlight {
    std::atomic<bool> returned{false};
    std::atomic<int> result{0};
    std::atomic<Clock::rep> tookTicks{0};

    explicit StartInFlight(SpawnPlan plan) {
        std::thread([this, plan = std::move(plan)] {
            const auto began = Clock::now();
            pid_t pid = -1;
            result = spawning::spawn(plan, pid);
            tookTicks = (Clock::now() - began).count();
            returned = true;
        }).detach();
    }
    Clock::duration took() const { return Clock::duration(tookTicks.load()); }
};

// A failed start within the bound's reach: not before it, and not long after
// (`bounds` of them: a start queued behind held threads gets a bound of its
// own once a freed thread takes it).
std::string timedOut(const StartInFlight& start, const std::string& which, int bounds = 1) {
    if (!within(ChildSpawnThread::bound * bounds + testing::generousWait, [&] { return start.returned.load(); }))
        return which + " never ended";
    if (start.result != ETIMEDOUT) return which + " ended with " + std::to_string(start.result.load());
    if (start.took() < ChildSpawnThread::bound) return which + " gave up before the bound";
    if (start.took() > ChildSpawnThread::bound * bounds + 3s) return which + " ended long after the bound";
    return {};
}

std::string exitsWith(pid_t child, int code) {
    int status = 0;
    if (const auto reaped = testing::reapedWithin(child, &status, "the child to end"); !reaped) return reaped.message();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != code)
        return "the child ended with status " + std::to_string(status);
    return {};
}

// A start whose thread makes its child only after the bound, as a fork in
// place of vfork (under the thread sanitizer) does on a loaded machine: not
// held, only slow.
class SlowlyMadeStart final : public ChildSpawnThread::Start {
public:
    int run() noexcept override {
        std::this_thread::sleep_for(ChildSpawnThread::bound + 500ms);
        made_ = true;
        return 0;
    }
    void abandon() noexcept override {}
    bool childMade() const noexcept override { return made_; }
    void settle(int, bool) noexcept override {}

private:
    std::atomic<bool> made_{false};
};

// Each scenario runs in a process of its own (test::runHeldScenario), whose
// spawn threads are made after its calls are held; empty when it went as it
// should.
std::string heldStartFailsAndLeavesTheOthersFree() {
    const int listener = holdSystemCall(__NR_chdir);
    if (listener < 0) return std::string("the kernel refused the filter: ") + std::strerror(errno);
    // Shared with its thread, which a failing scenario leaves behind.
    struct Slow {
        std::atomic<bool> returned{false};
        std::atomic<int> result{-1};
    };
    const auto slow = std::make_shared<Slow>();
    std::thread([slow] {
        slow->result = ChildSpawnThread::run(std::make_shared<SlowlyMadeStart>());
        slow->returned = true;
    }).detach();
    StartInFlight held(childPlan({"--exit", "0"}, "/"));
    const auto call = nextHeld(listener, 20s);
    if (!call) return "the child's chdir was not held";

    pid_t other = -1;
    if (const int failed = spawning::spawn(childPlan({"--exit", "7"}), other); failed != 0)
        return "another start failed with " + std::to_string(failed);
    if (held.returned) return "another start waited for the held one";
    if (auto failure = exitsWith(other, 7); !failure.empty()) return failure;

    if (auto failure = timedOut(held, "the held start"); !failure.empty()) return failure;
    if (!killedAndReaped(static_cast<pid_t>(call->pid))) return "the held child was left alive";

    pid_t later = -1;
    if (const int failed = spawning::spawn(childPlan({"--exit", "3"}), later); failed != 0)
        return "a start after the held one failed with " + std::to_string(failed);
    if (auto failure = exitsWith(later, 3); !failure.empty()) return failure;

    if (!within(ChildSpawnThread::bound + testing::generousWait, [&] { return slow->returned.load(); }))
        return "the start slow to make its child never ended";
    if (slow->result != 0) return "the start slow to make its child ended with " + std::to_string(slow->result.load());
    return {};
}

// Lets a held call go on; whether it could.
bool goesOn(int listener, const seccomp_notif& call) {
    seccomp_notif_resp goOn{};
    goOn.id = call.id;
    goOn.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    return ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &goOn) == 0;
}

// More starts than threads, all held at the child's chdir: one held start let
// go on moves the queue, so the start that takes its thread runs with a bound
// of its own and succeeds after the others' bound passed; every start held
// to its end fails by its bound, one queued by the bound it got when a thread
// freed took it.
std::string moreHeldStartsThanThreadsAllEndByTheBound() {
    const int listener = holdSystemCall(__NR_chdir);
    if (listener < 0) return std::string("the kernel refused the filter: ") + std::strerror(errno);
    const auto began = Clock::now();
    std::vector<std::unique_ptr<StartInFlight>> starts;
    for (int index = 0; index < 8; ++index) starts.push_back(std::make_unique<StartInFlight>(childPlan({}, "/")));
    std::vector<seccomp_notif> held;
    while (const auto call = nextHeld(listener, 1s)) held.push_back(*call);
    if (held.empty() || held.size() == starts.size())
        return "held " + std::to_string(held.size()) + " of " + std::to_string(starts.size()) + " at once";
    if (!goesOn(listener, held.front())) return "the first held call could not go on";
    const auto next = nextHeld(listener, 20s);
    if (!next) return "no queued start took the thread let go";
    // Past the bound of the starts that came with it, and within its own.
    std::this_thread::sleep_until(began + ChildSpawnThread::bound + 300ms);
    if (!goesOn(listener, *next)) return "the queued start's call could not go on";
    int succeeded = 0;
    bool lateSucceeded = false;
    for (std::size_t index = 0; index < starts.size(); ++index) {
        const StartInFlight& start = *starts[index];
        if (!within(ChildSpawnThread::bound * 2 + testing::generousWait, [&] { return start.returned.load(); }))
            return "start " + std::to_string(index) + " never ended";
        if (start.result == 0) {
            ++succeeded;
            lateSucceeded = lateSucceeded || start.took() > ChildSpawnThread::bound;
        } else if (auto failure = timedOut(start, "start " + std::to_string(index), 2); !failure.empty()) {
            return failure;
        }
    }
    if (succeeded != 2) return std::to_string(succeeded) + " starts succeeded where the two let go on should";
    if (!lateSucceeded) return "the start queued behind a moving queue did not outlast the bound";
    for (std::size_t index = 1; index < held.size(); ++index) {
        if (!killedAndReaped(static_cast<pid_t>(held[index].pid))) return "a held child was left alive";
    }
    return {};
}

// A start whose child is made at once and stays at its folder, as on a hung
// disk, until its caller gives up and ends it.
class StuckStart final : public ChildSpawnThread::Start {
public:
    explicit StuckStart(std::shared_ptr<std::atomic<int>> running) : running_(std::move(running)) {}
    int run() noexcept override {
        ++*running_;
        gate_.pass();
        return 0;
    }
    void abandon() noexcept override { gate_.release(); }
    bool childMade() const noexcept override { return true; }
    void settle(int, bool) noexcept override {}

private:
    const std::shared_ptr<std::atomic<int>> running_;
    test::Gate gate_;
};

// An ordinary start whose child reaches its program once the test lets it,
// or ends when its caller gives up.
class OrdinaryStart final : public ChildSpawnThread::Start {
public:
    int run() noexcept override {
        running_ = true;
        gate_.pass();
        return abandoned_ ? ECHILD : 0;
    }
    void abandon() noexcept override {
        abandoned_ = true;
        gate_.release();
    }
    bool childMade() const noexcept override { return true; }
    void settle(int, bool) noexcept override {}
    bool running() const { return running_; }
    void reachesItsProgram() { gate_.release(); }

private:
    std::atomic<bool> running_{false};
    std::atomic<bool> abandoned_{false};
    test::Gate gate_;
};

// Runs the start on a thread of its own, which the scenario never joins.
struct RunInFlight {
    std::atomic<bool> returned{false};
    std::atomic<int> result{-1};

    static std::shared_ptr<RunInFlight> of(std::shared_ptr<ChildSpawnThread::Start> start) {
        auto outcome = std::make_shared<RunInFlight>();
        std::thread([outcome, start = std::move(start)] {
            outcome->result = ChildSpawnThread::run(start);
            outcome->returned = true;
        }).detach();
        return outcome;
    }
};

// Every thread held by a stuck child, and an ordinary start queued beside
// them: the threads their given-up starts free take it with a bound of its
// own, so it succeeds though it reaches its program past the bound it came
// with.
std::string aThreadFreedByAStartGivenUpGivesTheQueueANewBound() {
    const auto running = std::make_shared<std::atomic<int>>(0);
    std::vector<std::shared_ptr<RunInFlight>> stuck;
    for (int index = 0; index < 4; ++index) stuck.push_back(RunInFlight::of(std::make_shared<StuckStart>(running)));
    if (!within(testing::generousWait, [&] { return running->load() == 4; }))
        return "the stuck starts never held the four threads";
    const auto heldSince = Clock::now();
    // Queued well after the stuck starts, so that their threads are freed well within its own bound.
    std::this_thread::sleep_until(heldSince + 1500ms);
    const auto ordinary = std::make_shared<OrdinaryStart>();
    const auto queuedAt = Clock::now();
    const auto outcome = RunInFlight::of(ordinary);
    if (!within(ChildSpawnThread::bound + testing::generousWait, [&] { return ordinary->running(); }))
        return "no thread freed by a start given up took the queued one";
    std::this_thread::sleep_until(queuedAt + ChildSpawnThread::bound + 300ms);
    if (outcome->returned)
        return "the queued start was given up at the bound it came with, though a freed thread had just taken it";
    ordinary->reachesItsProgram();
    if (!within(testing::generousWait, [&] { return outcome->returned.load(); })) return "the queued start never ended";
    if (outcome->result != 0) return "the queued start ended with " + std::to_string(outcome->result.load());
    for (const auto& start : stuck) {
        if (!within(testing::generousWait, [&] { return start->returned.load(); })) return "a stuck start never ended";
        if (start->result != ETIMEDOUT) return "a stuck start ended with " + std::to_string(start->result.load());
    }
    return {};
}

// One byte with room for one descriptor beside it, as sent over a socket.
struct DescriptorMessage {
    char byte = 'd';
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};

    DescriptorMessage() {
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    DescriptorMessage(const DescriptorMessage&) = delete;
    DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// Ends the core while its child waits just before it asks for its death
// signal, then lets the child ask: the core is gone, so no signal would come.
std::string childOfAnEndedCoreRunsNothing() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return "cannot adopt orphans";
    test::TempFolder folder("orvane-spawn");
    const std::string marker = (folder / "ran").string();
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, channel) != 0) return "no socket pair";
    const pid_t core = ::fork();
    if (core < 0) return "cannot fork";
    if (core == 0) {
        const int listener = holdSystemCall(__NR_prctl, PR_SET_PDEATHSIG);
        DescriptorMessage sent;
        cmsghdr* header = CMSG_FIRSTHDR(&sent.message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
        if (listener < 0 || ::sendmsg(channel[1], &sent.message, 0) != 1) std::_Exit(2);
        pid_t pid = -1;
        spawning::spawn(childPlan({"--marker", marker, "--exit", "0"}), pid);
        std::_Exit(3);
    }
    ::close(channel[1]);
    DescriptorMessage received;
    pollfd ready{channel[0], POLLIN, 0};
    int listener = -1;
    if (::poll(&ready, 1, 20'000) == 1 && ::recvmsg(channel[0], &received.message, 0) == 1 &&
        CMSG_FIRSTHDR(&received.message))
        std::memcpy(&listener, CMSG_DATA(CMSG_FIRSTHDR(&received.message)), sizeof listener);
    const auto call = listener >= 0 ? nextHeld(listener, 20s) : std::nullopt;
    ::kill(core, SIGKILL);
    ::waitpid(core, nullptr, 0);
    if (!call) return "the child's death signal was not held";

    if (!goesOn(listener, *call)) return "the held call could not go on";
    int status = 0;
    const auto child = static_cast<pid_t>(call->pid);
    if (!within(20s, [&] { return ::waitpid(child, &status, WNOHANG) == child; })) return "the orphan never ended";
    if (::access(marker.c_str(), F_OK) == 0) return "the orphan ran its program";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 127) return "the orphan ended with " + std::to_string(status);
    return {};
}

class ProcessSpawning : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessSpawning, AHeldChildFailsItsStartAfterTheBoundWithoutHoldingUpOthersOrOneSlowToBeMade) {
    EXPECT_EXIT(test::runHeldScenario(heldStartFailsAndLeavesTheOthersFree), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessSpawning, StartsHeldBeyondTheThreadsEndByTheBoundAndQueuedOnesWaitWhileTheQueueMoves) {
    EXPECT_EXIT(test::runHeldScenario(moreHeldStartsThanThreadsAllEndByTheBound), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessSpawning, StartsQueuedBesideThreadsHeldByStuckChildrenGetABoundOfTheirOwnOnceFreed) {
    EXPECT_EXIT(test::runHeldScenario(aThreadFreedByAStartGivenUpGivesTheQueueANewBound), ::testing::ExitedWithCode(0),
                "");
}

TEST_F(ProcessSpawning, ChildWhoseCoreEndedBeforeItsDeathSignalWasSetRunsNothing) {
    EXPECT_EXIT(test::runHeldScenario(childOfAnEndedCoreRunsNothing), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace orvane
