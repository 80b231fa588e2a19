#pragma once

#include <cstdint>
#include <memory>

#include "CoreDomain/Ports/ChildProcessLaunching.hpp"
#include "CoreDomain/Work/WorkClock.hpp"

namespace orvane {

// How Codex app-server runs start and stop: the launcher and the grace
// periods of the stop sequence (input closed, terminate, kill, give up).
struct CodexAppServerTransport {
    std::shared_ptr<const ChildProcessLaunching> launcher;
    double successGraceSeconds = 2.0;
    double failureGraceSeconds = 1.0;
    double terminateGraceSeconds = 1.0;
    double reapSeconds = 1.0;
    // The time source of the run's timers.
    std::shared_ptr<const WorkClock> clock = WorkClock::system();

    static constexpr std::int64_t maximumStdoutLimit = 8'388'608;
    static constexpr std::int64_t maximumStderrLimit = 1'048'576;

    // The command line, time-out and caps are within the run's safety limits.
    static bool valid(const ChildProcessRequest& request, double timeoutSeconds, std::int64_t maximumStdoutBytes,
                      std::int64_t maximumStderrBytes);
};

}  // namespace orvane
