#pragma once

#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Ports/ProcessRunning.hpp"

namespace orvane {

class AnalysisRun;

// Runs one analysis companion to its end: one argument, the request on
// standard input, bounded in time and output, stopped when the attempt aborts.
class AnalysisHelperRunner {
public:
    // The companion run did not end cleanly.
    struct Failed : std::exception {
        const char* what() const noexcept override { return "analysis companion failed"; }
    };

    static constexpr std::int64_t maximumOutputBytes = 65'536;
    static constexpr double terminateGraceSeconds = 1;

    AnalysisHelperRunner(std::shared_ptr<const ProcessRunning> runner, std::map<std::string, std::string> environment)
        : runner_(std::move(runner)), environment_(std::move(environment)) {}

    // Standard output with invalid UTF-8 replaced; throws Failed unless the
    // process exited by itself with status 0 within both limits. An aborted
    // run starts nothing.
    std::string run(const std::string& executable, const std::vector<std::string>& arguments, std::string_view input,
                    double timeoutSeconds, AnalysisRun* cancel) const;

private:
    std::shared_ptr<const ProcessRunning> runner_;
    std::map<std::string, std::string> environment_;
};

}  // namespace orvane
