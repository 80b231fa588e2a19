#pragma once

#include <cstdint>
#include <mutex>

#include "CoreDomain/Ports/ChildProcessLaunching.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Byte limits applied on the launcher's threads, before output is queued:
// the chunk that crosses a limit still passes (its receiver stops the run),
// later ones are dropped. `closed` and `inputFailed` always pass.
class ChildOutputGate {
public:
    // With `combined`, both streams count against the standard output limit.
    ChildOutputGate(std::int64_t stdoutLimit, std::int64_t stderrLimit, bool combined) noexcept;

    bool admits(const ChildProcessEvent& event);

private:
    Mutex lock_;
    const std::int64_t stdoutLimit_;
    const std::int64_t stderrLimit_;
    const bool combined_;
    std::int64_t stdoutCount_ ORVANE_GUARDED_BY(lock_) = 0;
    std::int64_t stderrCount_ ORVANE_GUARDED_BY(lock_) = 0;
};

}  // namespace orvane
