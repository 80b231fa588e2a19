/*
 * Thin wrappers over getpid, kill and signal, each a single call.
 */
#include "CorePlatform/Processes/PlatformProcess.hpp"

#include <cerrno>
#include <csignal>

#include <unistd.h>

namespace orvane {

pid_t PlatformProcess::currentID() { return ::getpid(); }

// A process that may not be signalled (EPERM) still counts as running.
bool PlatformProcess::isRunning(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

void PlatformProcess::end(pid_t pid) { ::kill(pid, SIGKILL); }

void PlatformProcess::requestStop(pid_t pid) { ::kill(pid, SIGTERM); }

void PlatformProcess::ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace orvane
