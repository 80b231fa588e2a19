#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "CoreDomain/Threads/CoreForeground.hpp"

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

}  // namespace
}  // namespace orvane
