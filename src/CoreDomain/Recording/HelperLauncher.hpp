#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Recording/HelperExit.hpp"

namespace orvane {

// A running companion that speaks newline-delimited JSON.
class HelperProcess {
public:
    virtual ~HelperProcess() = default;

    // Writes the bytes and one line feed. Throws RecordingError "The helper's
    // input is closed." after closeInput(), or the platform's write error.
    virtual void send(const std::vector<std::uint8_t>& message) = 0;
    // Closes standard input once; later calls do nothing.
    virtual void closeInput() = 0;
    // Nothing once the process ended; grace 0 or less kills at once; otherwise
    // SIGTERM, then SIGKILL after the grace unless the exit was reported.
    virtual void terminate(double graceSeconds) = 0;
    // True once `onExit` has returned; waits at most the time-out for it.
    virtual bool waitForExit(double timeoutSeconds) = 0;
};

// Starts companion executables. Lines reach `onLine` in order on the
// launcher's own reader (blank lines skipped, the line feed removed);
// `onExit` is called once, after the last line and after the process ended.
class HelperLauncher {
public:
    using LineHandler = std::function<void(std::vector<std::uint8_t>)>;
    using ExitHandler = std::function<void(HelperExit)>;

    virtual ~HelperLauncher() = default;

    // Throws when the executable cannot be started; then neither handler is called.
    virtual std::shared_ptr<HelperProcess> launch(const std::string& executable,
                                                  const std::vector<std::string>& arguments,
                                                  std::int64_t maximumLineBytes, LineHandler onLine,
                                                  ExitHandler onExit) const = 0;
};

}  // namespace orvane
