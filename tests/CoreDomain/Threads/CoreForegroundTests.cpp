#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "CoreDomain/Threads/CoreForeground.hpp"
#include "support/WaitUntil.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace {

// Work a call starts may pass over that call while it runs, and over no
// other: not one on another thread, nor one made later on its own.
TEST(CoreForegroundTest, WorkAsideOfTheCallThatStartedItWaitsForEveryOther) {
    EXPECT_EQ(CoreForeground::current(), nullptr);
    std::shared_ptr<const std::atomic<bool>> starter;
    {
        const CoreForeground::Call open;
        starter = CoreForeground::current();
        ASSERT_NE(starter, nullptr);
        EXPECT_EQ(CoreForeground::current(), starter);
        EXPECT_TRUE(CoreForeground::busy());
        EXPECT_FALSE(CoreForeground::busy(starter.get()));
        {
            // A call within it is one more.
            const CoreForeground::Call inner;
            EXPECT_NE(CoreForeground::current(), starter);
            EXPECT_TRUE(CoreForeground::busy(starter.get()));
        }
        EXPECT_EQ(CoreForeground::current(), starter);
        std::atomic<bool> otherBusy{false};
        std::thread([&] {
            const CoreForeground::Call other;
            otherBusy = CoreForeground::busy(starter.get());
        }).join();
        EXPECT_TRUE(otherBusy.load());
        EXPECT_FALSE(CoreForeground::busy(starter.get()));
    }
    EXPECT_FALSE(starter->load());
    EXPECT_EQ(CoreForeground::current(), nullptr);
    EXPECT_FALSE(CoreForeground::busy(starter.get()));
    // Once it has ended, a later call on the same thread counts.
    const CoreForeground::Call later;
    EXPECT_TRUE(CoreForeground::busy(starter.get()));
}

// A part of a call that only waits is not counted, and work the call starts
// meanwhile passes over no call; the call counts again once it is over.
TEST(CoreForegroundTest, APartThatOnlyWaitsIsNotCountedTheCallAroundItIs) {
    const CoreForeground::Call open;
    const std::shared_ptr<const std::atomic<bool>> starter = CoreForeground::current();
    {
        const CoreForeground::Aside waiting;
        EXPECT_FALSE(CoreForeground::busy());
        EXPECT_EQ(CoreForeground::current(), nullptr);
        // Passed over only while it counts: another call is seen meanwhile.
        bool otherBusy = false;
        std::thread([&] {
            const CoreForeground::Call other;
            otherBusy = CoreForeground::busy(starter.get());
        }).join();
        EXPECT_TRUE(otherBusy);
        {
            const CoreForeground::Aside nested;
            EXPECT_FALSE(CoreForeground::busy());
        }
        EXPECT_FALSE(CoreForeground::busy());
    }
    EXPECT_TRUE(CoreForeground::busy());
    EXPECT_TRUE(starter->load());
    EXPECT_EQ(CoreForeground::current(), starter);
    EXPECT_FALSE(CoreForeground::busy(starter.get()));
}

// A bound the test moves by hand.
class HandBound final : public CoreForeground::Bound {
public:
    std::atomic<bool> come{false};
    bool passed() const override { return come.load(); }
    void wait(std::condition_variable& changed, MutexLock<Mutex>& lock) const ORVANE_REQUIRES(lock) override {
        lock.wait(changed);
    }
};

// A waiter looks again only when it is rung: as the last call ends, or the
// last but the one it passes over, as its owner cancels it, or as its bound
// comes; no timer wakes it in between.
TEST(CoreForegroundTest, AWaiterLooksAgainOnlyWhenItIsRung) {
    struct Case {
        const char* name;
        bool cancels;
        bool bounds;
        bool idle;
        // The waiter passes over a call that goes on running.
        bool besides = false;
    };
    for (const Case& c : {Case{"the last call ends", false, false, true}, Case{"its owner cancels", true, false, false},
                          Case{"its bound comes", false, true, true},
                          Case{"the last call but the one it passes over ends", false, false, true, true}}) {
        SCOPED_TRACE(c.name);
        std::optional<CoreForeground::Call> starterCall;
        std::shared_ptr<const std::atomic<bool>> starter;
        if (c.besides) {
            starterCall.emplace();
            starter = CoreForeground::current();
        }
        std::optional<CoreForeground::Call> call;
        call.emplace();
        std::atomic<int> looks{0};
        std::atomic<bool> cancelled{false};
        HandBound bound;
        std::promise<bool> ended;
        std::future<bool> outcome = ended.get_future();
        std::thread waiter([&] {
            ended.set_value(CoreForeground::waitIdle(
                [&] {
                    looks.fetch_add(1);
                    looks.notify_all();
                    return cancelled.load();
                },
                starter.get(), c.bounds ? &bound : nullptr));
        });
        EXPECT_TRUE(testing::waitUntil([&] { return looks.load() > 0; }))
            << "waited " << testing::generousWait.count() << " s for the waiter's first look";
        // Long enough for a waiter on a timer of milliseconds to look dozens of times.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_LE(looks.load(), 2);
        if (c.cancels) cancelled = true;
        if (c.bounds) bound.come = true;
        if (c.cancels || c.bounds)
            CoreForeground::ring();
        else
            call.reset();
        const bool woke = outcome.wait_for(testing::generousWait) == std::future_status::ready;
        EXPECT_TRUE(woke) << "waited " << testing::generousWait.count() << " s for the waiter to be rung";
        if (!woke) {
            // Lets the waiter go, so that the test ends.
            cancelled = true;
            CoreForeground::ring();
        }
        waiter.join();
        if (woke) {
            ASSERT_TRUE(testing::readyWithin(outcome, "`outcome` to end"));
            EXPECT_EQ(outcome.get(), c.idle);
        }
    }
}

}  // namespace
}  // namespace orvane
