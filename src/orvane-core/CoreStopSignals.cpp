#include "orvane-core/CoreStopSignals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>

namespace orvane {

namespace {

int stopPipe[2] = {-1, -1};
volatile std::sig_atomic_t stopSignalled = 0;

extern "C" void coreStopSignal(int signal) {
    if (stopSignalled != 0) _exit(128 + signal);
    stopSignalled = 1;
    const int saved = errno;
    const char byte = 1;
    // The pipe holds the one byte the run needs; nothing else may happen here.
    [[maybe_unused]] const auto written = ::write(stopPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

int CoreStopSignals::install() {
    if (stopPipe[0] >= 0) return stopPipe[0];
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    struct sigaction action {};
    action.sa_handler = coreStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        if (::sigaction(signal, &action, nullptr) != 0) {
            throw std::system_error(errno, std::generic_category(), "sigaction");
        }
    }
    return stopPipe[0];
}

}  // namespace orvane
