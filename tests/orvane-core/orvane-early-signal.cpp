// A library the core's tests preload into the executable: its initialiser
// sends the process the signal numbered in ORVANE_EARLY_SIGNAL, as a signal
// that comes while the libraries start, long before main.

#include <cstdlib>

#include <signal.h>
#include <unistd.h>

namespace {

[[gnu::constructor]] void sendEarlySignal() {
    if (const char* number = std::getenv("ORVANE_EARLY_SIGNAL")) ::kill(::getpid(), std::atoi(number));
}

}  // namespace
