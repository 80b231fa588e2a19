#pragma once

#include <cstdint>
#include <memory>

#include "CoreDomain/Work/WorkClock.hpp"

namespace orvane {

// Time and size limits of reprocessing and echo measurement, in seconds
// unless named otherwise.
struct TranscriptReprocessingLimits {
    double operationSeconds = 30;  // start-up readiness and each audio flush
    double jobSeconds = 1800;
    double storageSeconds = 5;             // the final write is awaited twice this
    double checkpointIntervalSeconds = 1;  // clamped to 0.1 ... 5
    double speechStopSeconds = 15;
    double echoSeconds = 300;
    std::int64_t echoBatchSamples = 33'554'432;
    // Times the job limit and the checkpoint spacing.
    std::shared_ptr<const WorkClock> clock = WorkClock::system();
};

}  // namespace orvane
