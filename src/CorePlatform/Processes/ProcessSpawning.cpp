#include "CorePlatform/Processes/ProcessSpawning.hpp"

#include "CorePlatform/Processes/SpawnFailure.hpp"
#include "CoreJS/MutexLock.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace orvane::spawning {

namespace {

bool spawnTextHasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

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

SpawnSetup::SpawnSetup() {
    actionsReady_ = ::posix_spawn_file_actions_init(&actions_) == 0;
    attributesReady_ = ::posix_spawnattr_init(&attributes_) == 0;
}

SpawnSetup::~SpawnSetup() {
    if (actionsReady_) ::posix_spawn_file_actions_destroy(&actions_);
    if (attributesReady_) ::posix_spawnattr_destroy(&attributes_);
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
    try {
        SpawnSetup setup;
        if (!setup.ready()) return ENOMEM;
        auto* actions = setup.actions();
        constexpr int nullModes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
        for (int target = 0; target < 3; ++target) {
            const int source = plan.standardStreams[static_cast<std::size_t>(target)];
            const int failed =
                source >= 0 ? ::posix_spawn_file_actions_adddup2(actions, source, target)
                            : ::posix_spawn_file_actions_addopen(actions, target, "/dev/null", nullModes[target], 0);
            if (failed != 0) return failed;
        }
        if (plan.directory) {
            if (::posix_spawn_file_actions_addchdir_np(actions, plan.directory->c_str()) != 0) return EINVAL;
        }
        // Whatever the core has open, close-on-exec or not, stays with the core.
        if (const int failed = ::posix_spawn_file_actions_addclosefrom_np(actions, 3)) return failed;

        // The core ignores SIGPIPE and may block signals on this thread; the
        // child must start with neither.
        sigset_t all, none;
        ::sigfillset(&all);
        ::sigemptyset(&none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (plan.newSession) flags |= POSIX_SPAWN_SETSID;
        auto* attributes = setup.attributes();
        if (int failed = ::posix_spawnattr_setsigdefault(attributes, &all)) return failed;
        if (int failed = ::posix_spawnattr_setsigmask(attributes, &none)) return failed;
        if (int failed = ::posix_spawnattr_setflags(attributes, flags)) return failed;

        std::vector<char*> argv;
        argv.reserve(plan.arguments.size() + 2);
        argv.push_back(const_cast<char*>(plan.executable.c_str()));
        for (const auto& argument : plan.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);

        std::vector<std::string> entries;
        std::vector<char*> envp;
        char** environment = environ;
        if (plan.environment) {
            entries.reserve(plan.environment->size());
            for (const auto& [name, value] : *plan.environment) entries.push_back(name + "=" + value);
            envp.reserve(entries.size() + 1);
            for (auto& entry : entries) envp.push_back(entry.data());
            envp.push_back(nullptr);
            environment = envp.data();
        }
        return ::posix_spawn(&pid, plan.executable.c_str(), actions, attributes, argv.data(), environment);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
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
