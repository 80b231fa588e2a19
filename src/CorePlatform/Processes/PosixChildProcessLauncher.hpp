#pragma once

#include "CoreDomain/Ports/ChildProcessLaunching.hpp"

namespace orvane {

// Starts a command-line tool as the leader of a new session and process
// group, with exactly the given environment and working folder, default
// signal dispositions, an empty signal mask and only descriptors 0, 1 and 2.
// Output arrives as events from two reader threads, input is written by a
// writer thread, and a waiter thread sends `closed` once the tool has ended,
// both outputs reached end of file and the input is done.
class PosixChildProcessLauncher final : public ChildProcessLaunching {
public:
    // Throws SpawnFailure when the tool cannot be started.
    std::shared_ptr<ChildProcess> launch(const ChildProcessRequest& request, Events events) const override;
};

}  // namespace orvane
