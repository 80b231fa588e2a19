/*
 * Runs a companion program to its end and returns its standard output as valid UTF-8. The calling
 * thread blocks in wait, while an abort may stop the process through the callback registered on
 * the run. Every unsuccessful outcome becomes the same Failed exception, so callers cannot tell a
 * timeout from a bad exit status.
 */
#include "CoreDomain/Analysis/AnalysisHelperRunner.hpp"

#include "CoreDomain/Analysis/AnalysisRun.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace analysis_helper_runner_detail {

std::string repairedUTF8(const std::vector<std::uint8_t>& bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (isValidUTF8(text)) return std::string(text);
    std::string repaired;
    repaired.reserve(text.size());
    // Each pass advances by the length the decoder reports, so the loop relies on that being at
    // least 1 even for a malformed byte.
    for (std::size_t at = 0; at < text.size();) {
        const DecodedScalar decoded = decodeScalar(text, at);
        appendUTF8(repaired, decoded.scalar);
        at += decoded.length;
    }
    return repaired;
}

}  // namespace analysis_helper_runner_detail

std::string AnalysisHelperRunner::run(const std::string& executable, const std::vector<std::string>& arguments,
                                      std::string_view input, double timeoutSeconds, AnalysisRun* cancel) const {
    // An attempt that is already aborted starts no process.
    if (cancel != nullptr && cancel->isAborted()) throw Failed();
    ProcessRun run;
    run.executable = executable;
    run.arguments = arguments;
    run.environment = environment_;
    run.input = std::vector<std::uint8_t>(input.begin(), input.end());
    run.maximumOutputBytes = maximumOutputBytes;
    run.timeoutSeconds = timeoutSeconds;
    run.terminateGraceSeconds = terminateGraceSeconds;
    const std::shared_ptr<RunningProcess> process = runner_->start(run);
    std::function<void()> unregister;
    // The callback holds its own shared pointer, so the process object stays alive for as long as
    // the callback is registered.
    if (cancel != nullptr) unregister = cancel->onAbort([process] { process->stop(); });
    const ProcessOutcome outcome = process->wait();
    if (unregister) unregister();
    // A missing status compares unequal to 0 and so fails too. The flags are tested as well, so an
    // exit status of 0 does not hide output that was cut off or input that was not delivered.
    if (outcome.status != std::optional<std::int32_t>(0) || outcome.timedOut || outcome.overflow ||
        outcome.launchFailed || outcome.stopped || outcome.inputFailed)
        throw Failed();
    return analysis_helper_runner_detail::repairedUTF8(outcome.stdout);
}

}  // namespace orvane
