#pragma once

namespace orvane {

// SIGTERM, SIGINT and SIGHUP end the core as the end of its input does: a
// logout, a system shutdown and the shell's launcher send the first, and a
// recording must then be saved, not cut. The signals are blocked in every
// thread and taken by one watcher thread of their own, which writes a byte
// into a pipe whose other end the server's run watches; a second signal
// while the core is stopping ends the process at once, and the next start
// recovers what it was recording. Children start with no signal blocked, as
// the process spawner sets their mask.
class CoreStopSignals {
public:
    // Blocks the signals in the calling thread, so that every thread started
    // afterwards inherits the block. The executable's first initialiser calls
    // it, before any library's: a signal that comes while the libraries start
    // or the core reads its options stays pending for the watcher instead of
    // ending the process.
    static void block() noexcept;
    // Gives the signals their default action back, a pending one included:
    // for a run that serves nothing and has no watcher.
    static void unblock() noexcept;
    // Blocks the signals as block() does and starts the watcher once; the
    // descriptor that turns readable on the first signal. Call before any
    // other thread starts. Throws std::system_error when the pipe or the
    // watcher cannot be made.
    static int install();
};

}  // namespace orvane
