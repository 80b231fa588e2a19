#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "CorePlatform/Processes/ProcessSpawning.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto drainLimit = std::chrono::milliseconds(2000);
constexpr auto exitNoticeLimit = std::chrono::milliseconds(500);
constexpr std::size_t readPiece = 65'536;
// Beyond this many milliseconds (about 31 years) a limit counts as none.
constexpr double longestLimitMs = 1e12;

// Whole milliseconds of a limit, or nothing when it is no limit at all.
std::optional<std::chrono::milliseconds> limitOf(double seconds) {
    if (std::isnan(seconds)) return std::nullopt;
    const double ms = std::trunc(seconds * 1000.0);
    if (ms > longestLimitMs) return std::nullopt;
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::max(ms, 0.0)));
}

using spawning::closeQuietly;
using spawning::Pipe;

// Waits until the descriptor is ready for `events` or the cancel descriptor
// fires. False when cancelled.
bool waitReady(int descriptor, short events, int cancel) {
    for (;;) {
        std::array<pollfd, 2> watched{{{descriptor, events, 0}, {cancel, POLLIN, 0}}};
        const int count = ::poll(watched.data(), watched.size(), -1);
        if (count < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (watched[1].revents != 0) return false;
        if (watched[0].revents != 0) return true;
    }
}

class PosixBoundedRun final : public RunningProcess, public std::enable_shared_from_this<PosixBoundedRun> {
public:
    explicit PosixBoundedRun(ProcessRun run) : run_(std::move(run)) {}
    ~PosixBoundedRun() override { closeQuietly(cancel_); }

    void launch();
    void stop() override;
    ProcessOutcome wait() override;

private:
    enum class Timer { timeout, kill };

    void settleLaunchFailure();
    bool spawn(Pipe& input, Pipe& output, Pipe& error);
    void startThreads(int inputEnd, int outputEnd, int errorEnd);
    void end() ORVANE_EXCLUDES(lock_);
    void signal(int number);
    void addTimer(Clock::duration after, Timer timer) ORVANE_EXCLUDES(lock_);
    void writeInput(int descriptor);
    void readOutput(int descriptor, bool keep);
    void waitForExit();
    void runTimers();

    const ProcessRun run_;
    // Under no lock, unannotated: launch() sets it before the readers and the writer start.
    std::unique_ptr<spawning::ChildReaper> reaper_;
    // Under no lock, unannotated: launch() makes it before the readers and the writer start; readable
    // once the outcome is settled, which releases them.
    int cancel_ = -1;

    Mutex lock_;
    std::condition_variable changed_;
    std::vector<std::uint8_t> stdout_ ORVANE_GUARDED_BY(lock_);
    std::int64_t outputBytes_ ORVANE_GUARDED_BY(lock_) = 0;
    bool timedOut_ ORVANE_GUARDED_BY(lock_) = false;
    bool overflow_ ORVANE_GUARDED_BY(lock_) = false;
    bool stopped_ ORVANE_GUARDED_BY(lock_) = false;
    bool launchFailed_ ORVANE_GUARDED_BY(lock_) = false;
    bool inputFailed_ ORVANE_GUARDED_BY(lock_) = false;
    bool toolExited_ ORVANE_GUARDED_BY(lock_) = false;
    int activeReaders_ ORVANE_GUARDED_BY(lock_) = 0;
    std::multimap<Clock::time_point, Timer> timers_ ORVANE_GUARDED_BY(lock_);
    std::optional<ProcessOutcome> outcome_ ORVANE_GUARDED_BY(lock_);
};

void PosixBoundedRun::settleLaunchFailure() {
    ProcessOutcome outcome;
    outcome.launchFailed = true;
    MutexLock guard(lock_);
    launchFailed_ = true;
    outcome_ = outcome;
    changed_.notify_all();
}

bool PosixBoundedRun::spawn(Pipe& input, Pipe& output, Pipe& error) {
    spawning::SpawnPlan plan;
    plan.executable = run_.executable;
    plan.arguments = run_.arguments;
    plan.environment = run_.environment;
    plan.directory = run_.directory;
    if (run_.input) {
        if (!input.open() || ::fcntl(input.writeEnd, F_SETFL, O_NONBLOCK) != 0) return false;
        plan.standardStreams[0] = input.readEnd;
    }
    if (run_.maximumOutputBytes >= 1) {
        if (!output.open() || !error.open()) return false;
        plan.standardStreams[1] = output.writeEnd;
        plan.standardStreams[2] = error.writeEnd;
    }
    pid_t pid = -1;
    if (spawning::spawn(plan, pid) != 0) return false;
    reaper_ = std::make_unique<spawning::ChildReaper>(pid);
    return true;
}

void PosixBoundedRun::launch() {
    Pipe input, output, error;
    cancel_ = ::eventfd(0, EFD_CLOEXEC);
    bool started = false;
    if (cancel_ >= 0) {
        try {
            started = spawn(input, output, error);
        } catch (const std::bad_alloc&) {
            started = false;
        }
    }
    // The tool's ends belong to the tool now.
    closeQuietly(input.readEnd);
    closeQuietly(output.writeEnd);
    closeQuietly(error.writeEnd);
    if (!started) {
        input.close();
        output.close();
        error.close();
        settleLaunchFailure();
        return;
    }
    startThreads(input.writeEnd, output.readEnd, error.readEnd);
}

void PosixBoundedRun::startThreads(int inputEnd, int outputEnd, int errorEnd) {
    auto self = shared_from_this();
    {
        // Counted before the waiter starts, so a quick exit still waits for the output.
        MutexLock guard(lock_);
        activeReaders_ = (outputEnd >= 0 ? 1 : 0) + (errorEnd >= 0 ? 1 : 0);
    }
    try {
        // Each of these threads shares the run: it may outlive the caller.
        std::thread([self] {
            CoreThreadBoundary::run("core_thread_failed", "orvane.process.wait", [&] { self->waitForExit(); });
        }).detach();
    } catch (const std::system_error&) {
        // Without a waiter nobody would reap the tool: end and reap it here.
        reaper_->signal(SIGKILL);
        reaper_->reap();
        closeQuietly(inputEnd);
        closeQuietly(outputEnd);
        closeQuietly(errorEnd);
        settleLaunchFailure();
        return;
    }
    bool complete = true;
    try {
        // Shares the run: it may outlive the caller.
        std::thread([self] {
            CoreThreadBoundary::run("core_thread_failed", "orvane.process.timers", [&] { self->runTimers(); });
        }).detach();
        if (const auto timeout = limitOf(run_.timeoutSeconds)) addTimer(*timeout, Timer::timeout);
    } catch (const std::system_error&) {
        complete = false;
    }
    if (inputEnd >= 0) {
        try {
            // Shares the run: it may outlive the caller.
            std::thread([self, inputEnd] {
                CoreThreadBoundary::run("core_thread_failed", "orvane.process.input",
                                        [&] { self->writeInput(inputEnd); });
            }).detach();
        } catch (const std::system_error&) {
            closeQuietly(inputEnd);
            complete = false;
        }
    }
    for (auto [descriptor, keep] : {std::pair{outputEnd, true}, std::pair{errorEnd, false}}) {
        if (descriptor < 0) continue;
        try {
            // Captured by copy-initialisation: clang 14 cannot capture a structured binding.
            // Shares the run: it may outlive the caller.
            std::thread([self, descriptor = descriptor, keep = keep] {
                CoreThreadBoundary::run("core_thread_failed", "orvane.process.output",
                                        [&] { self->readOutput(descriptor, keep); });
            }).detach();
        } catch (const std::system_error&) {
            closeQuietly(descriptor);
            MutexLock guard(lock_);
            --activeReaders_;
            complete = false;
        }
    }
    if (!complete) {
        // A run that cannot be watched in full is not run.
        {
            MutexLock guard(lock_);
            launchFailed_ = true;
        }
        signal(SIGKILL);
    }
}

void PosixBoundedRun::end() {
    {
        MutexLock guard(lock_);
        if (toolExited_) return;
    }
    const double grace = run_.terminateGraceSeconds;
    if (grace <= 0) {
        signal(SIGKILL);
        return;
    }
    signal(SIGTERM);
    if (const auto after = limitOf(grace)) addTimer(*after, Timer::kill);
}

void PosixBoundedRun::signal(int number) { reaper_->signal(number); }

void PosixBoundedRun::addTimer(Clock::duration after, Timer timer) {
    MutexLock guard(lock_);
    if (outcome_) return;
    timers_.emplace(Clock::now() + after, timer);
    changed_.notify_all();
}

void PosixBoundedRun::stop() {
    {
        MutexLock guard(lock_);
        if (outcome_ || launchFailed_ || toolExited_) return;
        stopped_ = true;
    }
    end();
}

ProcessOutcome PosixBoundedRun::wait() {
    MutexLock guard(lock_);
    while (!outcome_) guard.wait(changed_);
    return *outcome_;
}

void PosixBoundedRun::writeInput(int descriptor) {
    // A tool that stops reading must come back as a failed write, not as a
    // SIGPIPE for the whole core; the signal stays pending on this thread
    // and goes with it.
    spawning::blockBrokenPipeSignal();

    const auto& bytes = *run_.input;
    std::size_t written = 0;
    bool failed = false;
    while (written < bytes.size()) {
        const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else if (count < 0 && errno == EAGAIN) {
            if (!waitReady(descriptor, POLLOUT, cancel_)) break;
        } else {
            failed = true;
            break;
        }
    }
    closeQuietly(descriptor);
    if (!failed) return;
    {
        MutexLock guard(lock_);
        // A tool that exits without reading breaks the pipe as it goes, a
        // moment before its exit can be seen: that is no input failure.
        const auto deadline = guard.deadlineAfter(exitNoticeLimit);
        while (!toolExited_ && !outcome_)
            if (guard.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
        if (outcome_ || toolExited_) return;
        inputFailed_ = true;
    }
    end();
}

void PosixBoundedRun::readOutput(int descriptor, bool keep) {
    std::vector<std::uint8_t> buffer(readPiece);
    while (waitReady(descriptor, POLLIN, cancel_)) {
        const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
        if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (count <= 0) break;
        bool overflowNow = false;
        {
            MutexLock guard(lock_);
            outputBytes_ += count;
            if (outputBytes_ > run_.maximumOutputBytes && !overflow_) {
                overflow_ = true;
                overflowNow = true;
            } else if (keep && !overflow_) {
                // Grow no further than the cap, so the cap bounds the memory.
                const auto needed = stdout_.size() + static_cast<std::size_t>(count);
                if (stdout_.capacity() < needed) {
                    const auto cap = static_cast<std::size_t>(run_.maximumOutputBytes);
                    stdout_.reserve(std::min(cap, std::max(needed, stdout_.capacity() * 2)));
                }
                stdout_.insert(stdout_.end(), buffer.begin(), buffer.begin() + count);
            }
        }
        // Reading goes on after an overflow so the tool never blocks on a full pipe.
        if (overflowNow) end();
    }
    closeQuietly(descriptor);
    MutexLock guard(lock_);
    --activeReaders_;
    changed_.notify_all();
}

void PosixBoundedRun::waitForExit() {
    // Wait without reaping, so the id cannot be reused while someone may
    // still signal it.
    reaper_->awaitExit();
    {
        MutexLock guard(lock_);
        toolExited_ = true;
        changed_.notify_all();
    }
    const std::optional<int> status = reaper_->reap();
    const bool exitedByItself = status && WIFEXITED(*status);
    MutexLock guard(lock_);
    // A process the tool left behind may hold the pipes open: drain for a
    // bounded time only.
    const auto deadline = guard.deadlineAfter(drainLimit);
    while (activeReaders_ != 0)
        if (guard.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
    ProcessOutcome outcome;
    if (exitedByItself) outcome.status = WEXITSTATUS(*status);
    if (!overflow_) outcome.stdout = std::move(stdout_);
    outcome.timedOut = timedOut_;
    outcome.overflow = overflow_;
    outcome.stopped = stopped_;
    outcome.inputFailed = inputFailed_;
    outcome.launchFailed = launchFailed_;
    outcome_ = std::move(outcome);
    stdout_.clear();
    timers_.clear();
    changed_.notify_all();
    guard.unlock();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(cancel_, &one, sizeof one);
}

void PosixBoundedRun::runTimers() {
    MutexLock guard(lock_);
    while (!outcome_) {
        if (timers_.empty()) {
            guard.wait(changed_);
            continue;
        }
        const auto first = timers_.begin();
        const Clock::time_point due = first->first;
        if (Clock::now() < due) {
            guard.waitUntil(changed_, due);
            continue;
        }
        const Timer timer = first->second;
        timers_.erase(first);
        if (toolExited_) continue;
        if (timer == Timer::timeout) timedOut_ = true;
        guard.unlock();
        if (timer == Timer::timeout) {
            end();
        } else {
            signal(SIGKILL);
        }
        guard.lock();
    }
}

}  // namespace

std::shared_ptr<RunningProcess> PosixProcessRunner::start(const ProcessRun& run) const {
    auto child = std::make_shared<PosixBoundedRun>(run);
    child->launch();
    return child;
}

}  // namespace orvane
