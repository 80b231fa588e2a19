#include "CorePlatform/Processes/ProcessSpawning.hpp"

#include "CorePlatform/Processes/ChildSpawnThread.hpp"
#include "CorePlatform/Processes/SpawnFailure.hpp"
#include "CoreJS/MutexLock.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <memory>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane::spawning {

namespace {

bool spawnTextHasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// All a child needs between vfork and exec, made before: the child may only
// make system calls, and it shares the memory of the thread that started it.
struct ChildStart {
    const char* executable = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    std::array<int, 3> streams{-1, -1, -1};
    const char* directory = nullptr;
    bool newSession = false;
    unsigned descriptorLimit = 1 << 16;
    pid_t parent = -1;
    // Carries the errno of a failed step to the parent; closed by the exec.
    int report = -1;
    // The child's id, which it sets first thing: the caller that gave up on a
    // child holding the thread learns from it whom to end. A child that sees
    // the caller gone first ends itself.
    std::atomic<pid_t>* child = nullptr;
    const std::atomic<bool>* abandoned = nullptr;
};

// The kernel's whole signal set, the library's own signals included, which
// sigfillset leaves out.
struct KernelSignalSet {
    unsigned long bits = 0;
};

void setKernelSignalMask(const KernelSignalSet& mask, KernelSignalSet* previous) noexcept {
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &mask, previous, sizeof(KernelSignalSet));
}

[[noreturn]] void failChild(const ChildStart& start, int code) noexcept {
    while (::write(start.report, &code, sizeof code) < 0 && errno == EINTR) {
    }
    ::_exit(127);
}

// From `first` to `last` included.
void closeRange(const ChildStart& start, unsigned first, unsigned last) noexcept {
    if (first > last || ::syscall(SYS_close_range, first, last, 0) == 0) return;
    for (unsigned descriptor = first; descriptor <= last && descriptor < start.descriptorLimit; ++descriptor)
        ::close(static_cast<int>(descriptor));
}

// The child's side, every signal blocked: it dies with the core, gets
// default dispositions, its three streams, its folder and nothing else the
// core has open, then its own program with no signal blocked.
[[noreturn]] void startChild(const ChildStart& start) noexcept {
    start.child->store(static_cast<pid_t>(::syscall(SYS_getpid)));
    if (start.abandoned->load()) ::_exit(127);
    // Tied to the starting thread, which lives as long as the core.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(start, errno);
    // The core ended before the line above could take effect.
    if (::getppid() != start.parent) ::_exit(127);

    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&defaultAction.sa_mask);
    for (int number = 1; number < NSIG; ++number) {
        if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &defaultAction, nullptr);
    }
    if (start.newSession && ::setsid() < 0) failChild(start, errno);

    constexpr int nullModes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
    for (int target = 0; target < 3; ++target) {
        const int source = start.streams[static_cast<std::size_t>(target)];
        if (source == target) {
            if (::fcntl(target, F_SETFD, 0) != 0) failChild(start, errno);
        } else if (source >= 0) {
            if (::dup2(source, target) < 0) failChild(start, errno);
        } else {
            const int opened = ::open("/dev/null", nullModes[target]);
            if (opened < 0) failChild(start, errno);
            if (opened != target) {
                if (::dup2(opened, target) < 0) failChild(start, errno);
                ::close(opened);
            }
        }
    }
    // Whatever the core has open, close-on-exec or not, stays with the core;
    // the report closes with the exec. Closed before the chdir, which a hung
    // mount can hold: held there, the child would keep open the reports of
    // the starts made beside it, and their callers would wait on them.
    const auto report = static_cast<unsigned>(start.report);
    closeRange(start, 3, report - 1);
    closeRange(start, report + 1, ~0U);
    if (start.directory != nullptr && ::chdir(start.directory) != 0) failChild(start, errno);

    setKernelSignalMask(KernelSignalSet{}, nullptr);
    ::execve(start.executable, start.argv, start.envp);
    failChild(start, errno);
}

// vfork rather than posix_spawn, which gives no way to set the child's
// parent-death signal; the memory is shared until the exec, so nothing is
// copied however large the core has grown. 0, or the error number of the
// step that failed; `pid` is the child whenever one was made, left unreaped.
int spawnFromThisThread(ChildStart& start, pid_t& pid) noexcept {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    // Above the three streams, which the child's own steps replace.
    for (int& end : report) {
        if (end >= 3) continue;
        const int moved = ::fcntl(end, F_DUPFD_CLOEXEC, 3);
        const int code = errno;
        ::close(end);
        end = moved;
        if (moved < 0) {
            for (int other : report) {
                if (other >= 0) ::close(other);
            }
            return code;
        }
    }
    start.parent = ::getpid();
    start.report = report[1];

    // No handler of the core may run in the child while it shares the
    // core's memory; the child sets its own mask before the exec.
    KernelSignalSet all{~0UL}, previous;
    setKernelSignalMask(all, &previous);
    const pid_t child = ::vfork();
    if (child == 0) startChild(start);
    const int forkFailure = child < 0 ? errno : 0;
    setKernelSignalMask(previous, nullptr);
    if (child > 0) {
        // Where vfork is a fork (under the thread sanitizer) the child's own
        // store stays in its copy.
        pid = child;
        start.child->store(child);
        if (start.abandoned->load()) ::kill(child, SIGKILL);
    }
    ::close(report[1]);
    if (forkFailure != 0) {
        ::close(report[0]);
        return forkFailure;
    }

    int code = 0;
    ssize_t got;
    while ((got = ::read(report[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (got != static_cast<ssize_t>(sizeof code)) return 0;
    return code != 0 ? code : EIO;
}

// A plan's start with all that its child reads, which lives on while the
// child may: its caller may have given up and returned.
class PlannedStart final : public ChildSpawnThread::Start {
public:
    explicit PlannedStart(const SpawnPlan& plan) : plan_(plan) {
        argv_.reserve(plan_.arguments.size() + 2);
        argv_.push_back(plan_.executable.data());
        for (auto& argument : plan_.arguments) argv_.push_back(argument.data());
        argv_.push_back(nullptr);

        char** environment = environ;
        if (plan_.environment) {
            entries_.reserve(plan_.environment->size());
            for (const auto& [name, value] : *plan_.environment) entries_.push_back(name + "=" + value);
            envp_.reserve(entries_.size() + 1);
            for (auto& entry : entries_) envp_.push_back(entry.data());
            envp_.push_back(nullptr);
            environment = envp_.data();
        }

        start_.executable = plan_.executable.c_str();
        start_.argv = argv_.data();
        start_.envp = environment;
        start_.streams = plan_.standardStreams;
        start_.directory = plan_.directory ? plan_.directory->c_str() : nullptr;
        start_.newSession = plan_.newSession;
        start_.child = &starting_;
        start_.abandoned = &abandoned_;
        rlimit descriptors{};
        if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
            start_.descriptorLimit = static_cast<unsigned>(std::min<rlim_t>(descriptors.rlim_cur, 1 << 20));
    }

    int run() noexcept override { return spawnFromThisThread(start_, child_); }

    void abandon() noexcept override {
        abandoned_.store(true);
        const pid_t child = starting_.load();
        if (child > 0) ::kill(child, SIGKILL);
    }

    bool childMade() const noexcept override { return starting_.load() > 0; }

    void settle(int result, bool abandoned) noexcept override {
        if (child_ <= 0 || (result == 0 && !abandoned)) return;
        if (result == 0) ::kill(child_, SIGKILL);
        while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    // The started child, once run() gave 0.
    pid_t child() const noexcept { return child_; }

private:
    SpawnPlan plan_;
    std::vector<char*> argv_;
    std::vector<std::string> entries_;
    std::vector<char*> envp_;
    std::atomic<pid_t> starting_{0};
    std::atomic<bool> abandoned_{false};
    ChildStart start_;
    pid_t child_ = -1;
};

}  // namespace

void closeQuietly(int& descriptor) noexcept {
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
}

bool Pipe::open() noexcept {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    readEnd = ends[0];
    writeEnd = ends[1];
    return true;
}

void Pipe::close() noexcept {
    closeQuietly(readEnd);
    closeQuietly(writeEnd);
}

void StandardPipes::open() {
    for (Pipe* pipe : {&input, &output, &errors}) {
        if (!pipe->open()) {
            const int code = errno;
            input.close();
            output.close();
            errors.close();
            throw SpawnFailure(code);
        }
    }
}

pid_t StandardPipes::spawn(SpawnPlan& plan) {
    plan.standardStreams = {input.readEnd, output.writeEnd, errors.writeEnd};
    pid_t pid = -1;
    const int failed = spawning::spawn(plan, pid);
    // The child's ends belong to the child now.
    closeQuietly(input.readEnd);
    closeQuietly(output.writeEnd);
    closeQuietly(errors.writeEnd);
    if (failed != 0) {
        input.close();
        output.close();
        errors.close();
        throw SpawnFailure(failed);
    }
    return pid;
}

bool launchable(const SpawnPlan& plan) {
    if (plan.executable.empty() || plan.executable.front() != '/' || spawnTextHasNul(plan.executable)) return false;
    if (std::any_of(plan.arguments.begin(), plan.arguments.end(), spawnTextHasNul)) return false;
    if (plan.environment) {
        for (const auto& [name, value] : *plan.environment) {
            if (name.empty() || name.find('=') != std::string::npos || spawnTextHasNul(name) ||
                spawnTextHasNul(value)) {
                return false;
            }
        }
    }
    return !plan.directory || !spawnTextHasNul(*plan.directory);
}

int spawn(const SpawnPlan& plan, pid_t& pid) noexcept {
    if (!launchable(plan)) return EINVAL;
    std::shared_ptr<PlannedStart> start;
    try {
        start = std::make_shared<PlannedStart>(plan);
    } catch (...) {
        return ENOMEM;
    }
    const int failed = ChildSpawnThread::run(start);
    if (failed == 0) pid = start->child();
    return failed;
}

void ChildReaper::awaitExit() const noexcept {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

std::optional<int> ChildReaper::reap() noexcept {
    MutexLock guard(lock_);
    if (reaped_) return std::nullopt;
    int status = 0;
    pid_t reaped;
    while ((reaped = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (reaped != pid_) return std::nullopt;
    return status;
}

bool ChildReaper::signal(int number) noexcept {
    MutexLock guard(lock_);
    if (reaped_) return false;
    ::kill(pid_, number);
    return true;
}

bool ChildReaper::signalGroup(int number) noexcept {
    MutexLock guard(lock_);
    if (reaped_) return false;
    ::kill(-pid_, number);
    return true;
}

bool ChildReaper::reaped() noexcept {
    MutexLock guard(lock_);
    return reaped_;
}

void blockBrokenPipeSignal() noexcept {
    sigset_t pipeSignal;
    ::sigemptyset(&pipeSignal);
    ::sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
}

int writeFully(int descriptor, const std::uint8_t* bytes, std::size_t size) noexcept {
    sigset_t pipeSignal, previous, pending;
    ::sigemptyset(&pipeSignal);
    ::sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    ::sigpending(&pending);
    const bool wasPending = ::sigismember(&pending, SIGPIPE) == 1;
    int failure = 0;
    while (size > 0) {
        const ssize_t count = ::write(descriptor, bytes, size);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            failure = count < 0 ? errno : EIO;
            break;
        }
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
    if (failure == EPIPE && !wasPending) {
        // Take back the signal this write raised, so it is not delivered
        // once the mask is restored.
        const timespec now{0, 0};
        while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return failure;
}

}  // namespace orvane::spawning
