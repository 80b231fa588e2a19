#pragma once

#include <cstdint>
#include <functional>

namespace orvane {

// The own process id and whether a process id still runs, as the leased job
// folder needs them to tell a live owner from a dead one.
struct AnalysisJobProcesses {
    std::int32_t pid = 0;
    std::function<bool(std::int32_t)> exists;
};

}  // namespace orvane
