#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "orvane-core/CoreEntry.hpp"
#include "orvane-core/CoreHeap.hpp"
#include "orvane-core/CoreStopSignals.hpp"

namespace {

// Runs before the initialisers of every library the core loads, which take
// tens of milliseconds before main: a stop signal in that time stays pending
// for the watcher instead of ending the process, and only the loader's own
// work is left unguarded.
void blockStopSignalsAtLoad(int, char**, char**) { orvane::CoreStopSignals::block(); }

[[gnu::section(".preinit_array"), gnu::used]] void (*const stopSignalsAtLoad)(int, char**,
                                                                              char**) = blockStopSignalsAtLoad;

}  // namespace

int main(int argc, char** argv) {
    orvane::CoreHeap::configure();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    int code = orvane::CoreEntry::run(arguments);
    std::fflush(nullptr);
    // Handler threads may still run; no static destructor may run under them.
    _exit(code);
}
