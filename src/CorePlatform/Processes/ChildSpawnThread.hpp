#pragma once

#include <functional>

namespace orvane::spawning {

// The one thread every child is started from. A child's parent-death signal
// follows the thread that started it, not the process: started from a call's
// own thread, a child would be killed as soon as that thread ended. This one
// starts with the first child and never ends, so a child dies with the core
// and only with it. Internal to the process adapters.
class ChildSpawnThread {
public:
    // Runs `start` on that thread and returns its result; EAGAIN when the
    // thread cannot be made, ENOMEM when memory ran out.
    static int run(const std::function<int()>& start) noexcept;
};

}  // namespace orvane::spawning
