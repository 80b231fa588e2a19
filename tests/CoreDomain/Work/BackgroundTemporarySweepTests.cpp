#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Work/BackgroundTemporarySweep.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/ManualClock.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ManualClock;

// One past the largest pid Linux hands out: no process has it.
const std::string dead = ".orvane-" + std::to_string((1 << 22) + 1) + "-1.tmp";

bool goneWithin(const fs::path& path) {
    const auto until = std::chrono::steady_clock::now() + testing::generousWait;
    while (fs::exists(fs::symlink_status(path))) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class BackgroundTemporarySweepTest : public ::testing::Test {
protected:
    test::TempFolder root{"orvane-sweep"};
    test::TempFolder elsewhere{"orvane-sweep-elsewhere"};
    PosixCoreFileSystem files;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();

    static fs::path put(const fs::path& path) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        return path;
    }
};

// A library as a killed stop, cleanup, note or import left it: the dead
// writers' temporaries go down to a version being built, without any store
// being used; a live writer's, one deeper than the walk, inside a hidden
// folder or behind a link stay.
TEST_F(BackgroundTemporarySweepTest, AnOpenedTreeLosesItsDeadWritersTemporariesAfterTheDelay) {
    const std::string meeting = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::vector<fs::path> gone = {
        put(root / (".import" + dead)),
        put(root / meeting / (".manifest" + dead)),
        put(root / meeting / "notes" / (".note" + dead)),
        put(root / meeting / "audio-revisions" / (".v-1" + dead) / "microphone.wav"),
        put(root / meeting / "audio-revisions" / "1f8fad5b-d9cb-469f-a165-70867728950e" / (".ref" + dead)),
    };
    const std::vector<fs::path> kept = {
        put(root / meeting / "audio-revisions" / "v" / "deeper" / (".x" + dead)),
        put(root / ".hidden" / (".x" + dead)),
        put(root / meeting / CoreTemporaryFile::name(".live.")),
        put(elsewhere / (".x" + dead)),
        put(root / meeting / "manifest.json"),
    };
    fs::create_directory_symlink(elsewhere.path(), root / "link");

    BackgroundTemporarySweep sweep(files, "orvane.test.sweep", 2'000ms, clock);
    sweep.open(root.path().string(), 3);
    EXPECT_EQ(clock->waitForWaiter(2'000ms), "orvane.test.sweep");
    for (const fs::path& path : gone) EXPECT_TRUE(fs::exists(path)) << "swept before the delay: " << path;
    clock->advanceTo(2'000ms);
    for (const fs::path& path : gone)
        EXPECT_TRUE(goneWithin(path.filename() == "microphone.wav" ? path.parent_path() : path)) << path;
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// A library closed before its sweep begins is not written; opened again, it is swept.
TEST_F(BackgroundTemporarySweepTest, AClosedTreeIsNotSweptUntilItIsOpenedAgain) {
    const fs::path left = put(root / "meeting" / (".manifest" + dead));
    BackgroundTemporarySweep sweep(files, "orvane.test.sweep", 2'000ms, clock);
    sweep.open(root.path().string(), 3);
    EXPECT_EQ(clock->waitForWaiter(2'000ms), "orvane.test.sweep");
    sweep.close(root.path().string());
    clock->advanceTo(3'000ms);
    // The queue is serial: its wait for another tree's sweep means the first one ran.
    sweep.open(elsewhere.path().string(), 3);
    EXPECT_EQ(clock->waitForWaiter(5'000ms), "orvane.test.sweep");
    EXPECT_TRUE(fs::exists(left)) << "a closed library was written";
    sweep.open(root.path().string(), 3);
    clock->advanceTo(7'000ms);
    EXPECT_TRUE(goneWithin(left));

    // Swept whole once: a later open has nothing queued.
    put(left);
    sweep.open(root.path().string(), 3);
    clock->advanceTo(60'000ms);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(fs::exists(left));
}

}  // namespace
}  // namespace orvane
