#pragma once

#include "CoreDomain/Ports/ProcessRunning.hpp"

namespace orvane {

// Runs one bounded tool to completion (no shell, no search path). The child
// gets default signal dispositions, an empty signal mask and only descriptors
// 0, 1 and 2, and dies with the core. Starting never fails: every way a run can
// go wrong is a flag of its outcome.
class PosixProcessRunner final : public ProcessRunning {
public:
    std::shared_ptr<RunningProcess> start(const ProcessRun& run) const override;
};

}  // namespace orvane
