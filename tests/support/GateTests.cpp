#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "support/Gate.hpp"

namespace orvane::test {
namespace {

// A test that fails before it releases its gate still ends: the gate lets its
// waiters go when it goes, so the threads that waited in it can be joined.
TEST(GateTest, AGateThatGoesLetsItsWaitersGo) {
    struct Seen {
        std::mutex lock;
        std::condition_variable changed;
        int returned = 0;
        bool gone = false;
    };
    auto seen = std::make_shared<Seen>();
    constexpr int waiters = 3;
    // Nothing here waits for a thread without a limit, and the gate is left
    // behind if it never goes: a gate that held its waiters fails this test
    // instead of hanging it.
    auto* gate = new Gate;
    for (int i = 0; i < waiters; ++i) {
        std::thread([gate, seen, i] {
            if (i == 0) {
                gate->passOnce();
            } else {
                gate->pass();
            }
            std::lock_guard guard(seen->lock);
            ++seen->returned;
            seen->changed.notify_all();
        }).detach();
    }
    ASSERT_TRUE(gate->awaitWaiting(waiters));
    std::thread([gate, seen] {
        delete gate;
        std::lock_guard guard(seen->lock);
        seen->gone = true;
        seen->changed.notify_all();
    }).detach();
    std::unique_lock guard(seen->lock);
    const bool ended = seen->changed.wait_for(guard, std::chrono::seconds(10),
                                              [&] { return seen->gone && seen->returned == waiters; });
    EXPECT_TRUE(ended) << seen->returned << " of " << waiters << " waiters returned, and the gate "
                       << (seen->gone ? "went" : "never went");
}

}  // namespace
}  // namespace orvane::test
