#pragma once

#include "CoreDomain/Recording/HelperLauncher.hpp"

namespace orvane {

// Starts companion executables that speak newline-delimited JSON. The
// companion inherits the core's environment and working folder and stays in
// its session; it gets default signal dispositions, an empty signal mask and
// only descriptors 0, 1 and 2. Its output is cut into lines on a reader
// thread "orvane.helper.<name>", its error output is drained and dropped,
// and a waiter thread observes the end.
class PosixHelperLauncher final : public HelperLauncher {
public:
    // Throws SpawnFailure when the executable cannot be started.
    std::shared_ptr<HelperProcess> launch(const std::string& executable, const std::vector<std::string>& arguments,
                                          std::int64_t maximumLineBytes, LineHandler onLine,
                                          ExitHandler onExit) const override;
};

}  // namespace orvane
