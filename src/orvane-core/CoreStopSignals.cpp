/*
 * Turns stop signals into one byte on a pipe: install() blocks them, makes the pipe and starts a
 * detached thread that takes them with sigwait. Blocking, unblocking and waiting all build their
 * set from the same list, since a signal that is waited for but not blocked could still end the
 * process by its default action.
 */
#include "orvane-core/CoreStopSignals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

#include "CoreDomain/Work/WorkThread.hpp"

namespace orvane {

namespace {

constexpr int stopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr std::size_t watcherStackBytes = 64 * 1024;

sigset_t stopSet() noexcept {
    sigset_t signals;
    ::sigemptyset(&signals);
    for (const int signal : stopSignals) ::sigaddset(&signals, signal);
    return signals;
}

// Waits for the signals: the first is told through the pipe, the second
// ends the process.
void watchStopSignals(int writer) {
    const sigset_t signals = stopSet();
    for (bool first = true;; first = false) {
        int signal = 0;
        while (::sigwait(&signals, &signal) != 0) {
        }
        // The status follows the shell's convention for a death by signal: SIGTERM is 15, so the
        // process ends with 143.
        if (!first) _exit(128 + signal);
        const char byte = 1;
        while (::write(writer, &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace

void CoreStopSignals::block() noexcept {
    const sigset_t signals = stopSet();
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void CoreStopSignals::unblock() noexcept {
    const sigset_t signals = stopSet();
    ::pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
}

int CoreStopSignals::install() {
    // A static's initialiser runs once even under concurrent calls, so later calls return the same
    // read end; after a throw the next call tries again.
    static const int reader = [] {
        const sigset_t signals = stopSet();
        if (const int failed = ::pthread_sigmask(SIG_BLOCK, &signals, nullptr))
            throw std::system_error(failed, std::generic_category(), "pthread_sigmask");
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        // Lives as long as the process, which ends with _exit, not by joining it.
        WorkThread::start("orvane.stop-signals", watcherStackBytes, [writer = ends[1]] {
            watchStopSignals(writer);
        }).detach();
        return ends[0];
    }();
    return reader;
}

}  // namespace orvane
