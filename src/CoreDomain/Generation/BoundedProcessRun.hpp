#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "CoreDomain/Ports/ChildProcessLaunching.hpp"
#include "CoreDomain/Generation/BoundedProcessError.hpp"
#include "CoreDomain/Generation/BoundedProcessResult.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"

namespace orvane {

// How the runs of one command-line tool are bounded: the tool's user
// messages, the largest output cap a caller may ask for, and the stop
// sequence (terminate, kill after killDelaySeconds, give up waiting for the
// child's end reapSeconds later).
struct BoundedProcessRun {
    struct Messages {
        std::string cancelled;
        std::string timeout;
        std::string limits;
        std::string startFailed;
        std::string inputFailed;
        std::string outputLimit;
        std::string invalidOutput;

        friend bool operator==(const Messages&, const Messages&) = default;
    };

    // Receives each piece of decoded standard output, in order, on the run's
    // queue; a throw ends the run as invalid output.
    using OnStdout = std::function<void(const std::string&)>;

    static constexpr std::int64_t maximumInputBytes = 262'144;

    Messages messages;
    std::int64_t maximumOutputLimit = 0;
    double killDelaySeconds = 0.25;
    double reapSeconds = 1.0;
    // The time source of the run's timers.
    std::shared_ptr<const WorkClock> clock = WorkClock::system();

    static const Messages& codexMessages();
    static const Messages& claudeMessages();
    static const BoundedProcessRun& codex();
    static const BoundedProcessRun& claude();

    // Starts the tool, writes the input to it and blocks until the run has
    // settled: the tool ended, or a stop (cancel, time-out, output cap,
    // refused input, onStdout failing) ran its course. Throws
    // BoundedProcessError.
    BoundedProcessResult run(const ChildProcessRequest& request, const ChildProcessLaunching& launcher,
                             std::string_view input, GenerationCancellation& cancellation, double timeoutSeconds,
                             std::int64_t maximumBytes, OnStdout onStdout = nullptr) const;
};

}  // namespace orvane
