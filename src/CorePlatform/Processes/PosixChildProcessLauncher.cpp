/*
 * Runs a child process and turns its life into events, through one object shared by two reader
 * threads, a writer and a waiter. Chunks given to write pass through a locked queue to the writer,
 * while each reader hands what it reads straight to the event handler. The waiter sends the
 * closing event only after the readers and the writer have finished, so that event comes last.
 * lock_ guards the queue and the flags by which the threads wait for each other.
 */
#include "CorePlatform/Processes/PosixChildProcessLauncher.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>

#include <sys/wait.h>
#include <unistd.h>

#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CorePlatform/Processes/ProcessSpawning.hpp"
#include "CorePlatform/Processes/SpawnFailure.hpp"

namespace orvane {

namespace {

constexpr std::size_t spawnedChildReadPiece = 65'536;
constexpr std::size_t spawnedChildStack = 512 * 1024;

// Each thread's lambda holds a shared_ptr to this object, so it outlives the caller's handle, and
// the destructor closes input_ only when no thread can still use it. start therefore needs an
// object that a shared_ptr already owns.
class SpawnedChild final : public ChildProcess, public std::enable_shared_from_this<SpawnedChild> {
public:
    SpawnedChild(pid_t pid, int input, ChildProcessLaunching::Events events)
        : reaper_(pid), input_(input), events_(std::move(events)) {}
    ~SpawnedChild() override { spawning::closeQuietly(input_); }

    // Starts the four threads; the child's ends are already closed.
    void start(int output, int error);

    bool write(std::vector<std::uint8_t> bytes) override;
    void closeInput() override;
    void signal(std::int32_t number) override { reaper_.signalGroup(number); }

private:
    void send(ChildProcessEvent event) noexcept;
    void readStream(int descriptor, bool isOutput) noexcept;
    void writeInput() noexcept;
    void awaitEnd() noexcept;
    void readerFinished() noexcept ORVANE_EXCLUDES(lock_);

    // Under its own lock, unannotated: a ChildReaper locks itself.
    spawning::ChildReaper reaper_;
    // Under lock_ once the writer runs, unannotated: before that only the launch touches it, and after it
    // only the writer, which closes it under lock_.
    int input_;
    // Called without lock_ held, possibly by both readers and the writer at once, so the handler
    // must cope with concurrent calls.
    const ChildProcessLaunching::Events events_;

    Mutex lock_;
    std::condition_variable changed_;
    std::deque<std::vector<std::uint8_t>> queued_ ORVANE_GUARDED_BY(lock_);
    bool inputClosing_ ORVANE_GUARDED_BY(lock_) = false;
    bool inputDone_ ORVANE_GUARDED_BY(lock_) = false;
    bool inputDropped_ ORVANE_GUARDED_BY(lock_) = false;
    int activeReaders_ ORVANE_GUARDED_BY(lock_) = 0;
};

// An exception from the handler is logged and ends here, since leaving a noexcept function would
// terminate the whole program. The handler runs on the calling thread, so a slow one delays the
// next read.
void SpawnedChild::send(ChildProcessEvent event) noexcept {
    try {
        events_(std::move(event));
    } catch (const std::exception& error) {
        CoreLog::log("child_process_event_failed", "error", {{"message", JSONValue(std::string(error.what()))}});
    } catch (...) {
        CoreLog::log("child_process_event_failed", "error");
    }
}

void SpawnedChild::start(int output, int error) {
    auto self = shared_from_this();
    {
        MutexLock guard(lock_);
        // Counted before any thread starts: a waiter that saw 0 would reap the child while its
        // output was still unread.
        activeReaders_ = 2;
    }
    // The waiter first: without it nobody would reap the tool, so a launch
    // that cannot have one ends the tool here and fails.
    try {
        WorkThread::start("orvane.child.wait", spawnedChildStack, [self] { self->awaitEnd(); });
    } catch (const std::system_error&) {
        reaper_.signalGroup(SIGKILL);
        reaper_.reap();
        spawning::closeQuietly(output);
        spawning::closeQuietly(error);
        throw SpawnFailure(EAGAIN);
    }
    bool complete = true;
    try {
        WorkThread::start("orvane.child.write", spawnedChildStack, [self] { self->writeInput(); });
    } catch (const std::system_error&) {
        complete = false;
        // With no writer thread, its closing work is done here, or awaitEnd would wait for
        // inputDone_ without end.
        MutexLock guard(lock_);
        spawning::closeQuietly(input_);
        inputClosing_ = true;
        inputDone_ = true;
        changed_.notify_all();
    }
    for (auto [descriptor, isOutput] : {std::pair{output, true}, std::pair{error, false}}) {
        try {
            // Captured by copy-initialisation: clang 14 cannot capture a structured binding.
            WorkThread::start(
                "orvane.child.read", spawnedChildStack,
                [self, descriptor = descriptor, isOutput = isOutput] { self->readStream(descriptor, isOutput); });
        } catch (const std::system_error&) {
            complete = false;
            spawning::closeQuietly(descriptor);
            readerFinished();
        }
    }
    // A tool that cannot be watched in full is not left running.
    if (!complete) reaper_.signalGroup(SIGKILL);
}

// True means queued, not delivered: a write error shows up later as an event. An empty chunk
// succeeds even after the input was closed, because it is checked first.
bool SpawnedChild::write(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return true;
    MutexLock guard(lock_);
    if (inputClosing_ || inputDone_) return false;
    queued_.push_back(std::move(bytes));
    changed_.notify_all();
    return true;
}

// The writer stops only when the queue is empty as well, so chunks queued before this call are
// still written first.
void SpawnedChild::closeInput() {
    MutexLock guard(lock_);
    inputClosing_ = true;
    changed_.notify_all();
}

void SpawnedChild::readerFinished() noexcept {
    MutexLock guard(lock_);
    --activeReaders_;
    changed_.notify_all();
}

void SpawnedChild::readStream(int descriptor, bool isOutput) noexcept {
    try {
        std::vector<std::uint8_t> buffer(spawnedChildReadPiece);
        for (;;) {
            const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            std::vector<std::uint8_t> bytes(buffer.begin(), buffer.begin() + count);
            send(isOutput ? ChildProcessEvent::standardOutput(std::move(bytes))
                          : ChildProcessEvent::standardError(std::move(bytes)));
        }
    } catch (const std::exception& error) {
        CoreLog::log("child_process_read_failed", "error", {{"message", JSONValue(std::string(error.what()))}});
    }
    spawning::closeQuietly(descriptor);
    readerFinished();
}

void SpawnedChild::writeInput() noexcept {
    spawning::blockBrokenPipeSignal();
    bool failed = false;
    for (;;) {
        std::vector<std::uint8_t> chunk;
        {
            MutexLock guard(lock_);
            while (queued_.empty() && !inputClosing_) guard.wait(changed_);
            if (queued_.empty()) break;
            chunk = std::move(queued_.front());
            queued_.pop_front();
        }
        // After a failure the remaining chunks are taken and thrown away, so the loop still
        // reaches its end and the failure is sent once.
        if (failed) continue;
        if (spawning::writeFully(input_, chunk.data(), chunk.size()) != 0) {
            failed = true;
            send(ChildProcessEvent::inputFailedEvent());
        }
    }
    bool dropped;
    {
        MutexLock guard(lock_);
        dropped = inputDropped_;
    }
    // Sent before inputDone_ is set, so it can't arrive after the closing event. A failure already
    // reported isn't repeated.
    if (!failed && dropped) send(ChildProcessEvent::inputFailedEvent());
    MutexLock guard(lock_);
    spawning::closeQuietly(input_);
    inputDone_ = true;
    changed_.notify_all();
}

void SpawnedChild::awaitEnd() noexcept {
    // The leader stays unreaped until both outputs ended, so signals to its
    // group reach whatever it left behind on the pipes and never a stranger.
    reaper_.awaitExit();
    {
        MutexLock guard(lock_);
        while (activeReaders_ != 0) guard.wait(changed_);
    }
    const std::optional<int> status = reaper_.reap();
    {
        MutexLock guard(lock_);
        // Wakes a writer that is idle with an empty queue. Without this, a caller that never calls
        // closeInput would keep the writer, and so this thread, waiting forever.
        inputClosing_ = true;
        if (!queued_.empty()) inputDropped_ = true;
        queued_.clear();
        changed_.notify_all();
        while (!inputDone_) guard.wait(changed_);
    }
    std::optional<std::int32_t> exitStatus;
    std::optional<std::int32_t> exitSignal;
    // At most one of the two is set: exit code 3 gives exitStatus 3 and no signal, death by
    // SIGKILL gives exitSignal 9 and no status. Both stay empty if reap returned nothing.
    if (status && WIFEXITED(*status)) exitStatus = WEXITSTATUS(*status);
    if (status && WIFSIGNALED(*status)) exitSignal = WTERMSIG(*status);
    send(ChildProcessEvent::closedWith(exitStatus, exitSignal));
}

}  // namespace

std::shared_ptr<ChildProcess> PosixChildProcessLauncher::launch(const ChildProcessRequest& request,
                                                                Events events) const {
    spawning::StandardPipes pipes;
    pipes.open();
    spawning::Pipe& input = pipes.input;
    spawning::Pipe& output = pipes.output;
    spawning::Pipe& error = pipes.errors;
    spawning::SpawnPlan plan;
    plan.executable = request.executable;
    plan.arguments = request.arguments;
    plan.environment = request.environment;
    plan.directory = request.directory;
    plan.newSession = true;
    const pid_t pid = pipes.spawn(plan);
    std::shared_ptr<SpawnedChild> child;
    // Until the object exists nobody else would end or reap the child, so the handler does both.
    // The negative pid reaches the whole group, which the child leads because of newSession.
    try {
        child = std::make_shared<SpawnedChild>(pid, input.writeEnd, std::move(events));
    } catch (...) {
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        input.close();
        output.close();
        error.close();
        throw SpawnFailure(ENOMEM);
    }
    // From here start sees to closing the read ends and the child object closes the write end,
    // also when start throws.
    child->start(output.readEnd, error.readEnd);
    return child;
}

}  // namespace orvane
