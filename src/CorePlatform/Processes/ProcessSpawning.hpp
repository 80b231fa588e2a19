#pragma once

// Spawning, descriptors and reaping shared by the process runner and the two
// launchers. Internal to the process adapters.

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <csignal>
#include <sys/types.h>

#include "CoreJS/Mutex.hpp"

namespace orvane::spawning {

void closeQuietly(int& descriptor) noexcept;

// Both ends close-on-exec, so no other child inherits them.
struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;

    // False with errno set when the pipe cannot be made.
    bool open() noexcept;
    void close() noexcept;
};

struct SpawnPlan;

// A child's standard input, output and error pipes. `open` makes all three or
// none; `spawn` starts the plan on them and keeps only the parent's ends. Both
// throw SpawnFailure with the system's code.
struct StandardPipes {
    Pipe input, output, errors;

    void open();
    pid_t spawn(SpawnPlan& plan);
};

// What one spawn starts. The child gets default signal dispositions, an empty
// signal mask and only descriptors 0, 1 and 2, whatever the core has open,
// and it is killed when the core ends, however the core ends.
struct SpawnPlan {
    // Absolute path; started directly, no shell and no search path.
    std::string executable;
    std::vector<std::string> arguments;
    // The child's whole environment, in key order; nothing gives the core's own.
    std::optional<std::map<std::string, std::string>> environment;
    // Nothing keeps the core's working folder.
    std::optional<std::string> directory;
    // Descriptors for the child's 0, 1 and 2; -1 gives the null device.
    std::array<int, 3> standardStreams{-1, -1, -1};
    // The child leads a new session and process group.
    bool newSession = false;
};

// Plans that cannot be handed to the system exactly as given are refused
// rather than silently changed (a NUL would cut a text short, a "=" in a
// name would set a different variable, a relative program would depend on
// the core's own folder).
bool launchable(const SpawnPlan& plan);

// Starts the plan, from the threads that start every child (see
// ChildSpawnThread). Returns 0 with `pid` set, or the error number (EINVAL
// for a plan that is not launchable, ENOMEM when memory ran out, ETIMEDOUT
// for a child that did not reach its program within the threads' bound, then
// killed, the exec's or a failed step's own, such as ENOENT, the child then
// reaped).
int spawn(const SpawnPlan& plan, pid_t& pid) noexcept;

// The id of one spawned child until it is reaped. Every signal and the reap
// take one lock, so no signal ever reaches another process that was given
// the same id after the reap.
class ChildReaper {
public:
    explicit ChildReaper(pid_t pid) : pid_(pid) {}
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    pid_t pid() const { return pid_; }
    // Blocks until the child has ended, leaving it unreaped.
    void awaitExit() const noexcept;
    // Reaps the ended child; returns its wait status, or nothing when it was
    // reaped already or cannot be.
    std::optional<int> reap() noexcept;
    // To the child alone; false once it was reaped.
    bool signal(int number) noexcept;
    // To the child's process group (it must lead one); false once reaped.
    bool signalGroup(int number) noexcept;
    bool reaped() noexcept;

private:
    const pid_t pid_;
    Mutex lock_;
    bool reaped_ ORVANE_GUARDED_BY(lock_) = false;
};

// Blocks SIGPIPE for the calling thread for good: a reader that went away is
// an EPIPE error of the write, never a signal for the whole core.
void blockBrokenPipeSignal() noexcept;

// Writes all bytes to a blocking descriptor, retrying on EINTR, with SIGPIPE
// held off for the calling thread only while writing. Returns 0 or the
// error number (EPIPE when the reader is gone).
int writeFully(int descriptor, const std::uint8_t* bytes, std::size_t size) noexcept;

}  // namespace orvane::spawning
