#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Ports/LibraryTemporaryFolders.hpp"
#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/Work/BackgroundTemporarySweep.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/Gate.hpp"
#include "support/ManualClock.hpp"
#include "support/TempFiles.hpp"
#include "support/TimedEnd.hpp"
#include "support/WaitUntil.hpp"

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
    sweep.open(root.path().string(), CoreTemporaryFile::levels(3));
    EXPECT_EQ(clock->waitForWaiter(2'000ms), "orvane.test.sweep");
    for (const fs::path& path : gone) EXPECT_TRUE(fs::exists(path)) << "swept before the delay: " << path;
    clock->advanceTo(2'000ms);
    for (const fs::path& path : gone)
        EXPECT_TRUE(goneWithin(path.filename() == "microphone.wav" ? path.parent_path() : path)) << path;
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// A library closed before its sweep begins is not written; opened again, it
// is swept, and once swept whole it is not read again.
TEST_F(BackgroundTemporarySweepTest, AClosedTreeIsNotSweptUntilItIsOpenedAgain) {
    const fs::path left = put(root / "meeting" / (".manifest" + dead));
    test::DelegatingFileSystem watched;
    std::atomic<int> rootListings{0};
    watched.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "entries" && target == root.path().string()) ++rootListings;
    };
    BackgroundTemporarySweep sweep(watched, "orvane.test.sweep", 2'000ms, clock);
    sweep.open(root.path().string(), CoreTemporaryFile::levels(3));
    EXPECT_EQ(clock->waitForWaiter(2'000ms), "orvane.test.sweep");
    sweep.close(root.path().string());
    clock->advanceTo(3'000ms);
    // The queue is serial: its wait for another tree's sweep means the first one ran.
    sweep.open(elsewhere.path().string(), CoreTemporaryFile::levels(3));
    EXPECT_EQ(clock->waitForWaiter(5'000ms), "orvane.test.sweep");
    EXPECT_TRUE(fs::exists(left)) << "a closed library was written";
    sweep.open(root.path().string(), CoreTemporaryFile::levels(3));
    clock->advanceTo(7'000ms);
    EXPECT_TRUE(goneWithin(left));

    EXPECT_EQ(rootListings.load(), 1);

    // Swept whole once: a later open queues nothing. Work queued after it on
    // the serial queue runs after anything it might have queued.
    put(left);
    sweep.open(root.path().string(), CoreTemporaryFile::levels(3));
    std::atomic<bool> after{false};
    sweep.later([&] { after = true; });
    EXPECT_EQ(clock->waitForWaiter(9'000ms), "orvane.test.sweep");
    clock->advanceTo(9'000ms);
    ASSERT_TRUE(testing::waitUntil([&] { return after.load(); })) << "the work queued after the open never ran";
    EXPECT_TRUE(fs::exists(left));
    EXPECT_EQ(rootListings.load(), 1);
}

// A large library's root is one folder of many entries. A close, an open of
// another tree or a stop while the sweep is inside it returns at once, not
// after the folder: the sweep holds none of their locks while it reads the
// disk. A close or a stop ends it at the next entry, so only the entry under
// way is still removed.
TEST_F(BackgroundTemporarySweepTest, ACloseAnOpenOrAStopReturnsWhileTheSweepIsInsideAFolder) {
    enum class Call { close, open, stop };
    const struct {
        const char* name;
        Call call;
        std::size_t leftInRoot;
    } cases[] = {
        {"close", Call::close, 4},
        {"an open of another tree", Call::open, 0},
        {"stop", Call::stop, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempFolder library{"orvane-sweep-large"};
        for (int n = 0; n < 200; ++n) fs::create_directory(library.path() / ("meeting-" + std::to_string(n)));
        std::vector<fs::path> temporaries;
        for (int n = 0; n < 5; ++n) temporaries.push_back(put(library.path() / (".import" + std::to_string(n) + dead)));
        const auto driven = std::make_shared<ManualClock>();
        test::DelegatingFileSystem watched;
        auto gate = std::make_shared<test::Gate>();
        const std::string inside = library.path().string() + "/";
        watched.hook = [gate, inside](const std::string& operation, const std::string& target) {
            // The first look at one of the root's temporaries, amid the root's listing.
            if (operation == "metadata" && target.starts_with(inside) && target.find(dead) != std::string::npos)
                gate->passOnce();
        };
        BackgroundTemporarySweep sweep(watched, "orvane.test.sweep", 2'000ms, driven);
        sweep.open(library.path().string(), CoreTemporaryFile::levels(1));
        ASSERT_EQ(driven->waitForWaiter(2'000ms), "orvane.test.sweep");
        driven->advanceTo(2'000ms);
        ASSERT_TRUE(gate->awaitWaiting()) << "the sweep never reached the root's temporaries";

        const auto end = test::endWithin(
            testing::generousWait,
            [&] {
                if (c.call == Call::close) sweep.close(library.path().string());
                if (c.call == Call::open) sweep.open(elsewhere.path().string(), CoreTemporaryFile::levels(1));
                if (c.call == Call::stop) sweep.stop();
            },
            [gate] { gate->release(); });
        EXPECT_TRUE(end.returned) << "it waited for the sweep's folder";
        gate->release();
        // Work queued now runs on the serial queue once the sweep has ended.
        std::atomic<bool> after{false};
        sweep.later([&] { after = true; });
        ASSERT_EQ(driven->waitForWaiter(4'000ms), "orvane.test.sweep") << "the sweep did not end";
        driven->advanceTo(4'000ms);
        if (c.call != Call::stop) {
            ASSERT_TRUE(testing::waitUntil([&] { return after.load(); })) << "the work queued after it never ran";
        }
        std::size_t left = 0;
        for (const fs::path& path : temporaries) left += fs::exists(path) ? 1 : 0;
        EXPECT_EQ(left, c.leftInRoot);
        watched.hook = nullptr;
    }
}

// A stop or a close while the sweep stands aside for a call that lasts wakes
// it, so that it ends while the call still runs, not at its bound.
TEST_F(BackgroundTemporarySweepTest, AStopOrACloseEndsTheSweepStandingAsideUnderACallThatLasts) {
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "stop" : "close");
        const fs::path left = put(root / (".import" + dead));
        const auto driven = std::make_shared<ManualClock>();
        std::optional<CoreForeground::Call> call;
        call.emplace();
        BackgroundTemporarySweep sweep(files, "orvane.test.sweep", 2'000ms, driven);
        sweep.open(root.path().string(), CoreTemporaryFile::levels(1));
        ASSERT_EQ(driven->waitForWaiter(2'000ms), "orvane.test.sweep");
        driven->advanceTo(2'000ms);
        // Standing aside, until its bound 25 s after the open.
        ASSERT_EQ(driven->waitForWaiter(25'000ms), "orvane.test.sweep");
        if (stop)
            sweep.stop();
        else
            sweep.close(root.path().string());
        // The serial queue waits for work queued now only once the sweep has ended.
        sweep.later([] {});
        EXPECT_EQ(driven->waitForWaiter(4'000ms), "orvane.test.sweep") << "the sweep still stands aside";
        EXPECT_TRUE(fs::exists(left));
        call.reset();
    }
}

// A library is read only where its writers leave temporaries: its root, each
// meeting's folder and the meeting's folders of the list, down to a version
// being built (and that version, to remove it). What they hold is swept; a
// folder of no writer is not read, nor any file that is no temporary.
TEST_F(BackgroundTemporarySweepTest, ALibraryIsReadOnlyWhereItsWritersLeaveTemporaries) {
    const std::string meeting = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string version = "1f8fad5b-d9cb-469f-a165-70867728950e";
    const fs::path folder = root / meeting;
    const std::vector<fs::path> gone = {
        put(root / (".import" + dead)),
        put(folder / (".manifest" + dead)),
        put(folder / "notes" / (".note" + dead)),
        put(folder / "transcript-revisions" / (".revision-1" + dead)),
        put(folder / "transcript-snapshots" / (".1" + dead)),
        put(folder / "audio-revisions" / (".v-1" + dead) / "microphone.wav"),
        put(folder / "audio-revisions" / version / (".transcript-reference.1" + dead)),
    };
    const std::vector<fs::path> kept = {
        put(folder / "elsewhere" / (".x" + dead)),
        put(folder / "audio-revisions" / version / "deeper" / (".x" + dead)),
        put(folder / "transcript.json"),
        put(folder / "transcript-revisions" / (version + ".json")),
    };
    test::DelegatingFileSystem watched;
    std::mutex seenLock;
    std::set<std::string> listed, looked;
    watched.hook = [&](const std::string& operation, const std::string& target) {
        std::lock_guard hold(seenLock);
        if (operation == "entries") listed.insert(target);
        if (operation == "metadata") looked.insert(target);
    };
    BackgroundTemporarySweep sweep(watched, "orvane.test.sweep", 2'000ms, clock);
    sweep.open(root.path().string(), LibraryTemporaryFolders::all());
    EXPECT_EQ(clock->waitForWaiter(2'000ms), "orvane.test.sweep");
    clock->advanceTo(2'000ms);
    for (const fs::path& path : gone)
        EXPECT_TRUE(goneWithin(path.filename() == "microphone.wav" ? path.parent_path() : path)) << path;
    // Done once a later tree's sweep waits on the serial queue.
    sweep.open(elsewhere.path().string(), {""});
    EXPECT_EQ(clock->waitForWaiter(4'000ms), "orvane.test.sweep");
    for (const fs::path& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
    std::lock_guard hold(seenLock);
    std::set<std::string> expected;
    for (const fs::path& path :
         {root.path(), folder, folder / "notes", folder / "transcript-revisions", folder / "transcript-snapshots",
          folder / "audio-revisions", folder / "audio-revisions" / version, gone[5].parent_path()})
        expected.insert(path.string());
    EXPECT_EQ(listed, expected);
    for (const fs::path& path : kept) EXPECT_FALSE(looked.contains(path.string())) << path;
    EXPECT_FALSE(looked.contains((folder / "elsewhere").string()));
}

// A call a user waits on that begins while the sweep is under way holds it
// between two folders: no folder is read while the call runs, and the sweep
// goes on once it has ended.
TEST_F(BackgroundTemporarySweepTest, TheSweepStandsAsideBetweenFoldersWhileACallAUserWaitsOnRuns) {
    const std::vector<fs::path> gone = {
        put(root / (".import" + dead)),
        put(root / "a" / (".manifest" + dead)),
        put(root / "b" / (".manifest" + dead)),
    };
    std::mutex lock;
    std::condition_variable changed;
    bool begin = false, running = false, release = false;
    std::atomic<bool> held{false};
    std::atomic<int> readWhileHeld{0};
    std::thread caller([&] {
        std::unique_lock wait(lock);
        changed.wait(wait, [&] { return begin; });
        {
            const CoreForeground::Call call;
            held = true;
            running = true;
            changed.notify_all();
            changed.wait(wait, [&] { return release; });
            held = false;
        }
    });
    test::DelegatingFileSystem watched;
    watched.hook = [&](const std::string& operation, const std::string& target) {
        if (operation != "entries") return;
        if (held) ++readWhileHeld;
        if (target != root.path().string()) return;
        // The call begins as the first folder is read.
        std::unique_lock wait(lock);
        begin = true;
        changed.notify_all();
        changed.wait(wait, [&] { return running; });
    };
    BackgroundTemporarySweep sweep(watched, "orvane.test.sweep", 2'000ms, clock);
    sweep.open(root.path().string(), CoreTemporaryFile::levels(1));
    EXPECT_EQ(clock->waitForWaiter(2'000ms), "orvane.test.sweep");
    clock->advanceTo(2'000ms);
    {
        std::unique_lock wait(lock);
        ASSERT_TRUE(changed.wait_for(wait, testing::generousWait, [&] { return running; }));
    }
    // The root's own temporary goes with the folder under way, the meetings' not yet.
    EXPECT_TRUE(goneWithin(gone[0]));
    // Long enough for a sweep that did not stand aside to read the next folder.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(fs::exists(gone[1]));
    EXPECT_TRUE(fs::exists(gone[2]));
    {
        std::lock_guard hold(lock);
        release = true;
    }
    changed.notify_all();
    caller.join();
    for (const fs::path& path : gone) EXPECT_TRUE(goneWithin(path)) << path;
    EXPECT_EQ(readWhileHeld.load(), 0);
}

// Another clearing on the sweep's thread waits the same way for a call a
// user waits on to end.
TEST_F(BackgroundTemporarySweepTest, LaterWorkWaitsWhileACallAUserWaitsOnRuns) {
    std::atomic<bool> ran{false};
    BackgroundTemporarySweep sweep(files, "orvane.test.sweep", 2'000ms, clock);
    std::optional<CoreForeground::Call> call;
    call.emplace();
    sweep.later([&] { ran = true; });
    EXPECT_EQ(clock->waitForWaiter(2'000ms), "orvane.test.sweep");
    clock->advanceTo(2'000ms);
    // Long enough for work that did not wait to run.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ran.load());
    call.reset();
    const auto until = std::chrono::steady_clock::now() + testing::generousWait;
    while (!ran && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(ran.load());
}

// Calls a user waits on from construction to destruction: one that lasts, or
// a stream of them, each begun before the one before it ends, so that the
// count never falls to zero though it falls often.
class CallsRunning {
public:
    explicit CallsRunning(bool stream) {
        for (int me = 0; me < (stream ? 2 : 1); ++me) {
            threads_.emplace_back([this, me, stream] {
                std::unique_lock guard(lock_);
                while (!ended_) {
                    changed_.wait(guard, [&] { return ended_ || turn_ == me; });
                    if (ended_) return;
                    const CoreForeground::Call call;
                    ++begun_;
                    changed_.wait_for(guard, 1ms, [&] { return ended_; });
                    turn_ = stream ? 1 - me : me;
                    changed_.notify_all();
                    // Ends once the other one's call has begun.
                    changed_.wait(guard, [&] { return ended_ || (stream && turn_ == me); });
                }
            });
        }
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return begun_ > 0; });
    }
    ~CallsRunning() {
        {
            std::lock_guard guard(lock_);
            ended_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    CallsRunning(const CallsRunning&) = delete;
    CallsRunning& operator=(const CallsRunning&) = delete;

private:
    std::mutex lock_;
    std::condition_variable changed_;
    int turn_ = 0;
    int begun_ = 0;
    bool ended_ = false;
    std::vector<std::thread> threads_;
};

// Standing aside has a bound: under a call that lasts, as a dialog would be,
// or under a stream of calls, as searches typed one after another are, the
// sweep and the other clearings run 25 s after the open on the sweep's clock,
// and not before.
TEST_F(BackgroundTemporarySweepTest, StandingAsideEndsAtItsBoundUnderACallThatLastsOrAStreamOfCalls) {
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "a stream of calls" : "a call that lasts");
        const auto driven = std::make_shared<ManualClock>();
        const std::vector<fs::path> gone = {put(root / (".import" + dead)), put(root / "a" / (".manifest" + dead))};
        const CallsRunning calls(stream);
        std::atomic<bool> ran{false};
        BackgroundTemporarySweep sweep(files, "orvane.test.sweep", 2'000ms, driven);
        driven->advanceTo(1'000ms);
        sweep.open(root.path().string(), CoreTemporaryFile::levels(1));
        sweep.later([&] { ran = true; });
        EXPECT_EQ(driven->waitForWaiter(3'000ms), "orvane.test.sweep");
        driven->advanceTo(3'000ms);
        // It stands aside before its first folder.
        EXPECT_EQ(driven->waitForWaiter(26'000ms), "orvane.test.sweep");
        driven->advanceTo(25'999ms);
        EXPECT_EQ(driven->waitForIdle("orvane.test.sweep"), 26'000ms);
        for (const fs::path& path : gone) EXPECT_TRUE(fs::exists(path)) << "swept before the bound: " << path;
        EXPECT_FALSE(ran.load());
        driven->advanceTo(26'000ms);
        for (const fs::path& path : gone) EXPECT_TRUE(goneWithin(path)) << path;
        const auto until = std::chrono::steady_clock::now() + testing::generousWait;
        while (!ran && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(2ms);
        EXPECT_TRUE(ran.load());
    }
}

// Nobody waits on the sweep: its folders and the other clearings are done at
// the lowest priority, on the thread that does them, also where the other
// clearings are all its thread does.
TEST_F(BackgroundTemporarySweepTest, TheSweepRunsAtTheLowestPriority) {
    if (::getpriority(PRIO_PROCESS, 0) >= 19) GTEST_SKIP() << "the tests run at the lowest priority already";
    put(root / (".import" + dead));
    for (const bool opened : {true, false}) {
        SCOPED_TRACE(opened ? "a tree and other clearings" : "other clearings alone");
        std::mutex seenLock;
        std::vector<int> priorities;
        const auto note = [&] {
            const int priority = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
            std::lock_guard hold(seenLock);
            priorities.push_back(priority);
        };
        test::DelegatingFileSystem watched;
        watched.hook = [&](const std::string& operation, const std::string&) {
            if (operation == "entries") note();
        };
        std::atomic<bool> ran{false};
        const auto driven = std::make_shared<ManualClock>();
        BackgroundTemporarySweep sweep(watched, "orvane.test.sweep", 2'000ms, driven);
        if (opened) sweep.open(root.path().string(), CoreTemporaryFile::levels(1));
        sweep.later([&] {
            note();
            ran = true;
        });
        EXPECT_EQ(driven->waitForWaiter(2'000ms), "orvane.test.sweep");
        driven->advanceTo(2'000ms);
        ASSERT_TRUE(testing::waitUntil([&] { return ran.load(); })) << "the other clearing never ran";
        std::lock_guard hold(seenLock);
        EXPECT_GE(priorities.size(), opened ? 2u : 1u);
        for (const int priority : priorities) EXPECT_EQ(priority, 19);
    }
}

}  // namespace
}  // namespace orvane
