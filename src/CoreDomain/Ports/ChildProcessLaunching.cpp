#include "CoreDomain/Ports/ChildProcessLaunching.hpp"

#include <utility>

namespace orvane {

ChildProcessEvent ChildProcessEvent::standardOutput(std::vector<std::uint8_t> bytes) {
    return {Kind::stdout, std::move(bytes), std::nullopt, std::nullopt};
}

ChildProcessEvent ChildProcessEvent::standardError(std::vector<std::uint8_t> bytes) {
    return {Kind::stderr, std::move(bytes), std::nullopt, std::nullopt};
}

ChildProcessEvent ChildProcessEvent::closedWith(std::optional<std::int32_t> status,
                                                std::optional<std::int32_t> signal) {
    return {Kind::closed, {}, status, signal};
}

ChildProcessEvent ChildProcessEvent::inputFailedEvent() { return {Kind::inputFailed, {}, std::nullopt, std::nullopt}; }

ChildProcess::~ChildProcess() = default;
ChildProcessLaunching::~ChildProcessLaunching() = default;

}  // namespace orvane
