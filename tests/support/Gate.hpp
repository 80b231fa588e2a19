#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvane::test {

// A gate that a thread of the code under test waits on, so the test decides
// when it goes on. Share it (std::make_shared) with a thread that may outlive
// the test's own scope.
//
// A gate that goes while threads wait in it lets them go first and waits until
// they have left, so a test that fails before its release still ends: a
// waiter held for ever would keep the owner of its thread from joining it.
// Declare the gate after that owner, so it goes first.
class Gate {
public:
    ~Gate() {
        std::unique_lock guard(lock_);
        open_ = true;
        changed_.notify_all();
        changed_.wait(guard, [this] { return inside_ == 0; });
    }

    // Counts this arrival, then waits until the gate is released.
    void pass() {
        std::unique_lock guard(lock_);
        ++waiting_;
        wait(guard);
    }
    // As pass, for the first caller only: later callers go straight on, so a
    // hook that runs on every step holds just the first.
    void passOnce() {
        std::unique_lock guard(lock_);
        if (used_) return;
        used_ = true;
        ++waiting_;
        wait(guard);
    }
    // Whether `count` callers have arrived within `limit`.
    [[nodiscard]] bool awaitWaiting(int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, limit, [&] { return waiting_ >= count; });
    }
    void release() {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }

private:
    void wait(std::unique_lock<std::mutex>& guard) {
        ++inside_;
        changed_.notify_all();
        changed_.wait(guard, [this] { return open_; });
        // The last to leave wakes a destructor that waits for it.
        if (--inside_ == 0) changed_.notify_all();
    }

    std::mutex lock_;
    std::condition_variable changed_;
    bool open_ = false;
    bool used_ = false;
    int waiting_ = 0;
    // Threads in pass() or passOnce() now.
    int inside_ = 0;
};

}  // namespace orvane::test
