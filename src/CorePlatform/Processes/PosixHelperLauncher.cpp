/*
 * Runs a companion process and exchanges newline-ended messages with it. PipedHelper::start gives
 * the process its threads: one waits for its end, one discards error output and one cuts standard
 * output into lines for the line handler. The reader also reports the exit, once the output has
 * ended and the waiter has stored the status, so the lines come before that report. The end passes
 * through two flags under lock_: terminated_ when the process has been reaped, then done_ when the
 * exit handler has returned, which is what waitForExit waits for.
 */
#include "CorePlatform/Processes/PosixHelperLauncher.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>

#include <sys/wait.h>
#include <unistd.h>

#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CorePlatform/Processes/ChildSpawnThread.hpp"
#include "CorePlatform/Processes/ProcessSpawning.hpp"
#include "CorePlatform/Processes/SpawnFailure.hpp"

namespace orvane {

namespace {

constexpr std::size_t pipedHelperReadPiece = 65'536;
constexpr std::size_t pipedHelperStack = 512 * 1024;

bool pipedHelperBlank(std::uint8_t byte) { return byte == ' ' || byte == '\t' || byte == '\r'; }

void pipedHelperLogFailure(const char* event, const std::exception* error) noexcept {
    JSONValue::Object details;
    try {
        if (error != nullptr) details.emplace("message", JSONValue(std::string(error->what())));
    } catch (...) {
    }
    CoreLog::log(event, "error", std::move(details));
}

class PipedHelper final : public HelperProcess, public std::enable_shared_from_this<PipedHelper> {
public:
    PipedHelper(pid_t pid, int input, std::int64_t maximumLineBytes, HelperLauncher::LineHandler onLine,
                HelperLauncher::ExitHandler onExit)
        : reaper_(pid),
          input_(input),
          maximumLineBytes_(std::max<std::int64_t>(maximumLineBytes, 0)),
          onLine_(std::move(onLine)),
          onExit_(std::move(onExit)) {}
    ~PipedHelper() override { spawning::closeQuietly(input_); }

    void start(const std::string& name, int output, int errors);

    void send(const std::vector<std::uint8_t>& message) override;
    void closeInput() override;
    void terminate(double graceSeconds) override;
    bool waitForExit(double timeoutSeconds) override;

private:
    void readLines(int output) noexcept;
    void drain(int errors) noexcept;
    void awaitEnd() noexcept;
    void killAfter(std::chrono::milliseconds grace) noexcept;
    void deliver(std::vector<std::uint8_t> line) noexcept;
    void report(HelperExit exit) noexcept ORVANE_EXCLUDES(lock_);

    // Under its own lock, unannotated: a ChildReaper locks itself.
    spawning::ChildReaper reaper_;
    int input_ ORVANE_GUARDED_BY(inputLock_);
    // Never negative: the constructor raises lower values to 0, where a line of even one byte is
    // too long.
    const std::int64_t maximumLineBytes_;
    const HelperLauncher::LineHandler onLine_;
    const HelperLauncher::ExitHandler onExit_;

    // Separate from lock_ because send can block on a full pipe while holding it; the waiter, the
    // kill timer and waitForExit use lock_ and go on meanwhile.
    Mutex inputLock_;
    bool inputOpen_ ORVANE_GUARDED_BY(inputLock_) = true;

    Mutex lock_;
    std::condition_variable changed_;
    bool terminated_ ORVANE_GUARDED_BY(lock_) = false;
    std::optional<int> waitStatus_ ORVANE_GUARDED_BY(lock_);
    bool done_ ORVANE_GUARDED_BY(lock_) = false;
};

void PipedHelper::start(const std::string& name, int output, int errors) {
    auto self = shared_from_this();
    // The waiter first: without it nobody would reap the companion.
    try {
        WorkThread::start("orvane.helper.wait", pipedHelperStack, [self] { self->awaitEnd(); });
    } catch (const std::system_error&) {
        reaper_.signal(SIGKILL);
        reaper_.reap();
        spawning::closeQuietly(output);
        spawning::closeQuietly(errors);
        throw SpawnFailure(EAGAIN);
    }
    try {
        WorkThread::start("orvane.helper.drain", pipedHelperStack, [self, errors] { self->drain(errors); });
    } catch (const std::system_error&) {
        // Nobody drains the error pipe: the companion would block on it.
        spawning::closeQuietly(errors);
    }
    try {
        WorkThread::start("orvane.helper." + name, pipedHelperStack, [self, output] { self->readLines(output); });
    } catch (const std::system_error&) {
        // Without a reader no exit could be reported: end the companion and
        // report from here once it is gone.
        spawning::closeQuietly(output);
        reaper_.signal(SIGKILL);
        {
            MutexLock guard(lock_);
            while (!terminated_) guard.wait(changed_);
        }
        // Runs the exit handler on the launching thread, before launch has returned the object.
        // The status is left empty even though the process was reaped.
        report(HelperExit{std::nullopt, false});
    }
}

// The newline added here ends the message for the companion, so one inside message would split it
// in two. Throws RecordingError once closeInput has run, and std::system_error when the write
// fails.
void PipedHelper::send(const std::vector<std::uint8_t>& message) {
    std::vector<std::uint8_t> line;
    line.reserve(message.size() + 1);
    line.insert(line.end(), message.begin(), message.end());
    line.push_back('\n');
    // Held for the whole write, so messages from different threads can't mix. It also makes
    // closeInput wait for a write in progress instead of closing the descriptor under it.
    MutexLock guard(inputLock_);
    if (!inputOpen_) throw RecordingError("The helper's input is closed.", -32000);
    if (const int failure = spawning::writeFully(input_, line.data(), line.size())) {
        throw std::system_error(failure, std::generic_category(), "write to the helper");
    }
}

void PipedHelper::closeInput() {
    MutexLock guard(inputLock_);
    if (!inputOpen_) return;
    inputOpen_ = false;
    spawning::closeQuietly(input_);
}

// Doesn't wait for the process to end; waitForExit does that. terminate(0) sends SIGKILL at once,
// while terminate(2) sends SIGTERM now and SIGKILL about two seconds later from a thread of its
// own, unless the process was reaped by then.
void PipedHelper::terminate(double graceSeconds) {
    if (reaper_.reaped()) return;
    if (graceSeconds <= 0) {
        reaper_.signal(SIGKILL);
        return;
    }
    if (!reaper_.signal(SIGTERM)) return;
    const auto grace = wholeMilliseconds(graceSeconds);
    auto self = shared_from_this();
    try {
        WorkThread::start("orvane.helper.kill", 128 * 1024, [self, grace] { self->killAfter(grace); });
    } catch (const std::system_error&) {
        // No timer: the companion was asked to stop and may not; end it now.
        reaper_.signal(SIGKILL);
    }
}

void PipedHelper::killAfter(std::chrono::milliseconds grace) noexcept {
    {
        MutexLock guard(lock_);
        const auto deadline = guard.deadlineAfter(grace);
        while (!done_ && !terminated_)
            if (guard.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
        if (done_ || terminated_) return;
    }
    // The reaper refuses once the id was reaped, so a reused id is never hit.
    reaper_.signal(SIGKILL);
}

// True means that the exit handler has returned, not just that the process has ended. Called from
// inside that handler or a line handler it can only run into its timeout, because the same thread
// sets done_ afterwards.
bool PipedHelper::waitForExit(double timeoutSeconds) {
    MutexLock guard(lock_);
    const auto deadline = guard.deadlineAfter(wholeMilliseconds(timeoutSeconds));
    while (!done_)
        if (guard.waitUntil(changed_, deadline) == std::cv_status::timeout) return done_;
    return true;
}

void PipedHelper::deliver(std::vector<std::uint8_t> line) noexcept {
    try {
        onLine_(std::move(line));
    } catch (const std::exception& error) {
        pipedHelperLogFailure("helper_line_failed", &error);
    } catch (...) {
        pipedHelperLogFailure("helper_line_failed", nullptr);
    }
}

void PipedHelper::report(HelperExit exit) noexcept {
    try {
        onExit_(exit);
    } catch (const std::exception& error) {
        pipedHelperLogFailure("helper_exit_failed", &error);
    } catch (...) {
        pipedHelperLogFailure("helper_exit_failed", nullptr);
    }
    MutexLock guard(lock_);
    done_ = true;
    changed_.notify_all();
}

// Hands over each non-blank line without its newline. With a limit of 10, the chunk "ab\ncd"
// delivers "ab" and leaves start at 3 and scanned at 5. When "e\n" follows, the first three bytes
// are erased, the search resumes at index 2 and "cde" is delivered.
void PipedHelper::readLines(int output) noexcept {
    const auto limit = static_cast<std::size_t>(maximumLineBytes_);
    bool malformed = false;
    bool discarding = false;
    try {
        std::vector<std::uint8_t> chunk(pipedHelperReadPiece);
        // Bytes before `start` are consumed; bytes from `start` to `scanned`
        // hold no newline.
        std::vector<std::uint8_t> buffer;
        std::size_t start = 0;
        std::size_t scanned = 0;
        for (;;) {
            const ssize_t count = ::read(output, chunk.data(), chunk.size());
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            // After an overlong line the pipe is still read to its end, so that nobody blocks
            // writing to it, but the bytes are dropped.
            if (discarding) continue;
            // Consumed bytes go before the buffer grows, so it never holds
            // more than one pending line and one chunk.
            if (start > 0) {
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
                scanned -= start;
                start = 0;
            }
            buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + count);
            for (;;) {
                const auto* found = static_cast<const std::uint8_t*>(
                    std::memchr(buffer.data() + scanned, '\n', buffer.size() - scanned));
                if (found == nullptr) {
                    // Tested without waiting for a newline, or an endless line would grow the
                    // buffer without bound. A line of exactly limit bytes still passes.
                    if (buffer.size() - start > limit) discarding = true;
                    scanned = buffer.size();
                    break;
                }
                const auto end = static_cast<std::size_t>(found - buffer.data());
                if (end - start > limit) {
                    discarding = true;
                    break;
                }
                const auto first = buffer.begin() + static_cast<std::ptrdiff_t>(start);
                const auto last = buffer.begin() + static_cast<std::ptrdiff_t>(end);
                // A carriage return before the newline stays in the delivered line, while a line
                // of only spaces, tabs and carriage returns is skipped.
                if (!std::all_of(first, last, pipedHelperBlank)) deliver(std::vector<std::uint8_t>(first, last));
                start = end + 1;
                scanned = start;
            }
            // Lines ahead of the overlong one in this chunk were already delivered; nothing after
            // it will be, and the process is killed without grace.
            if (discarding) {
                buffer.clear();
                buffer.shrink_to_fit();
                start = scanned = 0;
                malformed = true;
                terminate(0);
            }
        }
        // Output has to end with a newline: an unfinished last line isn't delivered but marks the
        // output as malformed, unless it is blank.
        if (!discarding) {
            const auto rest = buffer.begin() + static_cast<std::ptrdiff_t>(start);
            if (!std::all_of(rest, buffer.end(),
                             [](std::uint8_t byte) { return pipedHelperBlank(byte) || byte == '\n'; })) {
                malformed = true;
            }
        }
    } catch (const std::exception& error) {
        // Out of memory: nothing more can be read safely; end the companion.
        pipedHelperLogFailure("helper_read_failed", &error);
        malformed = true;
        terminate(0);
        char sink[4096];
        while (::read(output, sink, sizeof sink) > 0 || errno == EINTR) {
        }
    }
    spawning::closeQuietly(output);
    std::optional<int> status;
    {
        // The output and the process can end in either order, so the report waits here for the
        // waiter to store the status.
        MutexLock guard(lock_);
        while (!terminated_) guard.wait(changed_);
        status = waitStatus_;
    }
    HelperExit exit;
    // Exit code 2 gives status 2; after death by a signal no status is set here.
    if (status && WIFEXITED(*status)) exit.status = WEXITSTATUS(*status);
    exit.malformedOutput = malformed;
    report(exit);
}

void PipedHelper::drain(int errors) noexcept {
    // Takes 64 KiB of the thread's 512 KiB stack, so raising pipedHelperReadPiece means checking
    // pipedHelperStack too.
    char sink[pipedHelperReadPiece];
    for (;;) {
        const ssize_t count = ::read(errors, sink, sizeof sink);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) break;
    }
    spawning::closeQuietly(errors);
}

// Reaps as soon as the process ends, without waiting for its output, and then wakes whoever waits
// for terminated_: the reader, a kill timer or start.
void PipedHelper::awaitEnd() noexcept {
    reaper_.awaitExit();
    const std::optional<int> status = reaper_.reap();
    MutexLock guard(lock_);
    waitStatus_ = status;
    terminated_ = true;
    changed_.notify_all();
}

// "/a/b" gives "b", a name without a slash is kept, and "a/" leaves nothing and so gives "helper".
// The result goes into the reader thread's name and the log line for a failed start.
std::string pipedHelperName(const std::string& executable) {
    const auto slash = executable.find_last_of('/');
    std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
    return name.empty() ? "helper" : name;
}

// The caller's answer is as general as "Recording failed.": the line says
// which companion it was and why.
void pipedHelperLogStartFailure(const std::string& name, int code) noexcept {
    try {
        JSONValue::Object details{{"helper", JSONValue(name)}};
        // A timeout gets its own text together with the limit in seconds; other codes are worded
        // by strerror.
        if (code == ETIMEDOUT) {
            details.emplace("reason", JSONValue(std::string("did not reach its program in time")));
            details.emplace("limitSeconds", JSONValue(static_cast<double>(spawning::ChildSpawnThread::bound.count())));
        } else {
            details.emplace("reason", JSONValue(std::string(std::strerror(code))));
        }
        CoreLog::log("helper_start_failed", "error", std::move(details));
    } catch (...) {
        CoreLog::log("helper_start_failed", "error");
    }
}

}  // namespace

std::shared_ptr<HelperProcess> PosixHelperLauncher::launch(const std::string& executable,
                                                           const std::vector<std::string>& arguments,
                                                           std::int64_t maximumLineBytes, LineHandler onLine,
                                                           ExitHandler onExit) const {
    spawning::StandardPipes pipes;
    spawning::Pipe& input = pipes.input;
    spawning::Pipe& output = pipes.output;
    spawning::Pipe& errors = pipes.errors;
    spawning::SpawnPlan plan;
    plan.executable = executable;
    plan.arguments = arguments;
    pid_t pid = -1;
    try {
        pipes.open();
        pid = pipes.spawn(plan);
    } catch (const SpawnFailure& failure) {
        pipedHelperLogStartFailure(pipedHelperName(executable), failure.code);
        throw;
    }
    std::shared_ptr<PipedHelper> helper;
    // Without the object there is no waiter thread, so the process is killed and reaped here, or
    // it would run on and later remain a zombie.
    try {
        helper =
            std::make_shared<PipedHelper>(pid, input.writeEnd, maximumLineBytes, std::move(onLine), std::move(onExit));
    } catch (...) {
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        input.close();
        output.close();
        errors.close();
        throw SpawnFailure(ENOMEM);
    }
    helper->start(pipedHelperName(executable), output.readEnd, errors.readEnd);
    return helper;
}

}  // namespace orvane
