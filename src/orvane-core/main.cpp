#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "orvane-core/CoreEntry.hpp"
#include "orvane-core/CoreHeap.hpp"
#include "orvane-core/CoreStopSignals.hpp"

int main(int argc, char** argv) {
    orvane::CoreStopSignals::block();
    orvane::CoreHeap::configure();
    std::vector<std::string> arguments(argv + 1, argv + argc);
    int code = orvane::CoreEntry::run(arguments);
    std::fflush(nullptr);
    // Handler threads may still run; no static destructor may run under them.
    _exit(code);
}
