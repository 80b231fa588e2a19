/*
 * Decides, under one lock, whether each chunk still passes, from running byte counts per stream.
 */
#include "CoreDomain/Generation/ChildOutputGate.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

ChildOutputGate::ChildOutputGate(std::int64_t stdoutLimit, std::int64_t stderrLimit, bool combined) noexcept
    : stdoutLimit_(stdoutLimit), stderrLimit_(stderrLimit), combined_(combined) {}

bool ChildOutputGate::admits(const ChildProcessEvent& event) {
    using Kind = ChildProcessEvent::Kind;
    if (event.kind != Kind::stdout && event.kind != Kind::stderr) return true;
    MutexLock guard(lock_);
    const bool onStdout = combined_ || event.kind == Kind::stdout;
    std::int64_t& count = onStdout ? stdoutCount_ : stderrCount_;
    // Compared before this chunk is counted: with a limit of 10, chunks of 6, 6 and 1 bytes see 0,
    // 6 and 12.
    const bool admitted = (onStdout ? stdoutLimit_ : stderrLimit_) >= count;
    count += static_cast<std::int64_t>(event.bytes.size());
    return admitted;
}

}  // namespace orvane
