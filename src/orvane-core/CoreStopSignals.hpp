#pragma once

namespace orvane {

// SIGTERM, SIGINT and SIGHUP end the core as the end of its input does: a
// logout, a system shutdown and the shell's launcher send the first, and a
// recording must then be saved, not cut. The handler only writes a byte into
// a pipe whose other end the server's run watches; a second signal while the
// core is stopping ends the process at once, and the next start recovers
// what it was recording.
class CoreStopSignals {
public:
    // Installs the handlers once; the descriptor that turns readable on the
    // first signal. Throws std::system_error when the pipe or a handler cannot
    // be made.
    static int install();
};

}  // namespace orvane
