#pragma once

#include <chrono>
#include <memory>

namespace orvane::spawning {

// The threads every child is started from. A child's parent-death signal
// follows the thread that started it, not the process: started from a call's
// own thread, a child would be killed as soon as that thread ended. These
// start with the first children and never end, so a child dies with the core
// and only with it. A child that never reaches its program (a folder or a
// program on a hung network mount, a child stopped by a signal) holds its
// thread, which vfork suspends until then: later starts go to another thread,
// and the start it holds fails after a bound. Internal to the process adapters.
class ChildSpawnThread {
public:
    // One start, shared by its caller and the thread that runs it: a caller
    // that gave up returns while the thread may still be held.
    class Start {
    public:
        virtual ~Start() = default;
        // On a spawn thread: 0 or the error number.
        virtual int run() noexcept = 0;
        // By the caller that gave up, while run() has not returned and never
        // after: ends the child that holds the thread.
        virtual void abandon() noexcept = 0;
        // Whether the child exists: until then its thread is making it, which
        // a fork in place of vfork (under the thread sanitizer) makes slow on
        // a loaded machine, and it cannot be held at its program yet.
        virtual bool childMade() const noexcept = 0;
        // On the thread once run() returned, before the caller has the
        // result: reaps a child that failed, ends one whose caller gave up.
        virtual void settle(int result, bool abandoned) noexcept = 0;
    };

    // How long a caller waits for its start, queued and run; a start queued
    // behind others that still end waits on, each end (also that of a start
    // given up, which frees its thread) giving it the bound again, and one
    // whose child is still being made gets the bound from when it is.
    static constexpr std::chrono::seconds bound{5};

    // Runs `start` on one of the threads and returns its result; ETIMEDOUT
    // when the bound passed first, EAGAIN when no thread can be made, ENOMEM
    // when memory ran out.
    static int run(const std::shared_ptr<Start>& start) noexcept;
};

}  // namespace orvane::spawning
