#include "CoreDomain/Library/LibraryRecoveryTimer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "support/ManualClock.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

constexpr double baseMs = 1'772'370'000'000;

// A timer over the manual clock, the file clock moving with it, whose looks
// are recorded and settle the folders named "settles".
class LibraryRecoveryTimerTest : public ::testing::Test {
protected:
    std::vector<std::string> looked() {
        std::lock_guard hold(lock);
        return looks;
    }
    std::vector<std::string> announcedSoFar() {
        std::lock_guard hold(lock);
        return announced;
    }
    // Waits until `count` looks were made.
    void waitForLooks(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + testing::generousWait;
        while (looked().size() < count && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    }
    // Waits until `count` folders were announced: the timer announces a
    // settled folder after its look has returned.
    void waitForAnnounced(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + testing::generousWait;
        while (announcedSoFar().size() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    double fileNow() const { return baseMs + static_cast<double>(clock->elapsed().count()); }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::mutex lock;
    std::vector<std::string> looks;
    std::vector<std::string> announced;
    LibraryRecoveryTimer timer{[this](const std::string& root, const std::string& meetingId) {
                                   std::lock_guard hold(lock);
                                   looks.push_back(root + "/" + meetingId);
                                   return meetingId == "settles";
                               },
                               [this](const std::string& root, const std::string& meetingId) {
                                   std::lock_guard hold(lock);
                                   announced.push_back(root + "/" + meetingId);
                               },
                               clock, [this] { return fileNow(); }};
};

TEST_F(LibraryRecoveryTimerTest, AFolderIsLookedAtOnceWhenItsQuietTimeComesAndOnlyASettledOneIsAnnounced) {
    timer.arm("/lib", "settles", fileNow() + 5'000);
    // Seen again by a later listing: it keeps the time it waits for.
    timer.arm("/lib", "settles", fileNow() + 2'000);
    timer.arm("/lib", "stays", fileNow() + 2'000);
    EXPECT_EQ(clock->waitForWaiter(2'050ms), "orvane.library.recovery");
    EXPECT_TRUE(looked().empty());
    clock->advanceTo(2'050ms);
    waitForLooks(1);
    EXPECT_EQ(looked(), std::vector<std::string>{"/lib/stays"});
    clock->advanceTo(5'050ms);
    waitForLooks(2);
    EXPECT_EQ(looked(), (std::vector<std::string>{"/lib/stays", "/lib/settles"}));
    waitForAnnounced(1);
    EXPECT_EQ(announcedSoFar(), std::vector<std::string>{"/lib/settles"});
}

TEST_F(LibraryRecoveryTimerTest, NothingWaitsForATimeAheadOfTheClockOrPastTheBound) {
    // Dated further ahead than the recovery counts: the next listing looks.
    timer.arm("/lib", "ahead", fileNow() + LibraryRecoveryTimer::longestWaitMs + 1'000);
    for (std::size_t n = 0; n <= LibraryRecoveryTimer::maximumFolders; ++n)
        timer.arm("/lib", "folder-" + std::to_string(n), fileNow());
    clock->advanceTo(20s);
    waitForLooks(LibraryRecoveryTimer::maximumFolders);
    // Due after every folder armed above, so it runs once they have.
    timer.arm("/lib", "last", fileNow());
    clock->advanceTo(21s);
    waitForLooks(LibraryRecoveryTimer::maximumFolders + 1);
    const std::vector<std::string> all = looked();
    ASSERT_EQ(all.size(), LibraryRecoveryTimer::maximumFolders + 1);
    EXPECT_EQ(all.back(), "/lib/last");
    EXPECT_EQ(std::count(all.begin(), all.end(), "/lib/ahead"), 0);
    EXPECT_EQ(std::count(all.begin(), all.end(), "/lib/folder-" + std::to_string(LibraryRecoveryTimer::maximumFolders)),
              0);
}

TEST_F(LibraryRecoveryTimerTest, AFolderWaitsAsLongAsAFileAheadOfTheClockOrATryAgainAsksWithinTheBound) {
    // A try again after a minute, a file dated half an hour ahead.
    timer.arm("/lib", "minute", fileNow() + 60'000);
    timer.arm("/lib", "ahead", fileNow() + 1'800'000 + RecordingRecovery::quietMs);
    EXPECT_EQ(clock->waitForWaiter(60'050ms), "orvane.library.recovery");
    clock->advanceTo(60'050ms);
    waitForLooks(1);
    clock->advanceTo(1'810'050ms);
    waitForLooks(2);
    EXPECT_EQ(looked(), (std::vector<std::string>{"/lib/minute", "/lib/ahead"}));
}

TEST_F(LibraryRecoveryTimerTest, AStoppedTimerLooksAtNothing) {
    timer.arm("/lib", "settles", fileNow() + 1'000);
    EXPECT_EQ(clock->waitForWaiter(1'050ms), "orvane.library.recovery");
    timer.stop();
    timer.arm("/lib", "later", fileNow());
    clock->advanceTo(20s);
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(looked().empty());
}

// A listing that ends after its library was closed arms nothing: the
// library's folders wait for its next open, which arms them again.
TEST_F(LibraryRecoveryTimerTest, AClosedLibraryIsLookedAtAgainOnlyOnceOpened) {
    timer.close("/lib");
    timer.arm("/lib", "settles", fileNow() + 1'000);
    // Another library still waits, so the time passing is seen to be waited for.
    timer.arm("/other", "stays", fileNow() + 1'000);
    EXPECT_EQ(clock->waitForWaiter(1'050ms), "orvane.library.recovery");
    clock->advanceTo(20s);
    waitForLooks(1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(looked(), std::vector<std::string>{"/other/stays"});
    timer.open("/lib");
    timer.arm("/lib", "settles", fileNow() + 1'000);
    clock->advanceTo(21'050ms);
    waitForLooks(2);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(looked(), (std::vector<std::string>{"/other/stays", "/lib/settles"}));
}

}  // namespace
}  // namespace orvane
