/*
 * Runs the relay program as a child process and carries bytes to and from it. launch spawns it and
 * hands its id and the two read ends to a Shared, which the object and the three detached threads
 * of start own together; the write end stays with the object under inputLock_. Output and exit are
 * reported from different threads, so ended and exited may come in either order. Once started, the
 * exit thread reaps the child; before that, the destructor does.
 */
#include "CorePlatform/Processes/ProcessRelayChild.hpp"

#include <cerrno>
#include <csignal>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CorePlatform/Processes/ProcessSpawning.hpp"
#include "CorePlatform/Processes/SpawnFailure.hpp"

namespace orvane {

// What the child's threads keep alive after the relay side has gone.
struct ProcessRelayChild::Shared {
    explicit Shared(pid_t pid, int output, int errors) : reaper(pid), output(output), errors(errors) {}
    // Runs when the object and the threads have all let go, so no thread reads a descriptor closed
    // under it.
    ~Shared() {
        spawning::closeQuietly(output);
        spawning::closeQuietly(errors);
    }
    spawning::ChildReaper reaper;
    int output;
    int errors;
};

namespace process_relay_child_detail {

// Reads until end of file, handing each non-empty chunk on; false on a read error.
void readAll(int descriptor, const std::function<void(std::string_view)>& chunk) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        // End of file and a failed read both end the loop, and the caller is not told which.
        if (count <= 0) return;
        // Without a callback the bytes are dropped, yet still read: a full pipe would block the
        // child's writes.
        if (chunk) chunk(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
    }
}

}  // namespace process_relay_child_detail

std::shared_ptr<MeetChromeRelayChild> ProcessRelayChild::launch(const std::string& path) {
    spawning::StandardPipes pipes;
    pipes.open();
    spawning::Pipe& input = pipes.input;
    spawning::Pipe& output = pipes.output;
    spawning::Pipe& errors = pipes.errors;
    spawning::SpawnPlan plan;
    plan.executable = path;
    plan.arguments = {"--app-relay"};
    plan.environment = std::map<std::string, std::string>{{"LANG", "en_US.UTF-8"}, {"PATH", "/usr/bin:/bin"}};
    const pid_t pid = pipes.spawn(plan);
    auto shared = std::make_shared<Shared>(pid, output.readEnd, errors.readEnd);
    return std::make_shared<ProcessRelayChild>(Token{}, std::move(shared), input.writeEnd);
}

ProcessRelayChild::ProcessRelayChild(Token, std::shared_ptr<Shared> shared, int input)
    : shared_(std::move(shared)), input_(input) {}

ProcessRelayChild::~ProcessRelayChild() {
    closeInput();
    // Never started: nothing waits for the child, so it is ended and reaped here.
    if (!started_ && shared_->reaper.signal(SIGKILL)) {
        // Waiting first keeps the reaper's lock free until the child has ended; reap holds it
        // during its own wait.
        shared_->reaper.awaitExit();
        shared_->reaper.reap();
    }
}

std::int32_t ProcessRelayChild::processId() const { return shared_->reaper.pid(); }

void ProcessRelayChild::start(std::function<void(std::string_view)> output, std::function<void()> ended,
                              std::function<void()> exited) {
    using process_relay_child_detail::readAll;
    started_ = true;
    auto shared = shared_;
    // These three own only `shared` and callbacks that hold the relay weakly: they may outlive the child.
    WorkThread::start("meet-relay-exit", threadStackBytes, [shared, exited = std::move(exited)] {
        // The child stays unreaped until exited has returned, so its id cannot pass to another
        // process meanwhile.
        shared->reaper.awaitExit();
        CoreThreadBoundary::run("meet_relay_child_failed", "meet-relay-exit", [&] {
            if (exited) exited();
        });
        shared->reaper.reap();
    }).detach();
    WorkThread::start("meet-relay-output", threadStackBytes,
                      [shared, output = std::move(output), ended = std::move(ended)] {
                          CoreThreadBoundary::run("meet_relay_child_failed", "meet-relay-output", [&] {
                              readAll(shared->output, output);
                              if (ended) ended();
                          });
                      })
        .detach();
    WorkThread::start("meet-relay-errors", threadStackBytes, [shared] { readAll(shared->errors, nullptr); }).detach();
}

void ProcessRelayChild::write(std::string_view bytes) {
    MutexLock guard(inputLock_);
    if (input_ < 0) throw std::system_error(EPIPE, std::generic_category(), "relay input closed");
    // The lock spans the whole write, so two callers' bytes do not mix and closeInput cannot free
    // the descriptor number midway.
    int failed = spawning::writeFully(input_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (failed != 0) throw std::system_error(failed, std::generic_category(), "relay input write failed");
}

void ProcessRelayChild::closeInput() noexcept {
    MutexLock guard(inputLock_);
    // Sets input_ to -1, so a second call does nothing and later writes fail with EPIPE.
    spawning::closeQuietly(input_);
}

void ProcessRelayChild::terminate() { shared_->reaper.signal(SIGTERM); }

}  // namespace orvane
