/*
 * Judges a finished run: success needs status 0, which an absent status never equals, and no flag
 * set.
 */
#include "CoreDomain/Ports/ProcessRunning.hpp"

namespace orvane {

bool ProcessOutcome::succeeded() const noexcept {
    return status == 0 && !timedOut && !overflow && !launchFailed && !stopped && !inputFailed;
}

RunningProcess::~RunningProcess() = default;
ProcessRunning::~ProcessRunning() = default;

}  // namespace orvane
