#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <thread>

#include "MigrationTestSupport.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace {

using namespace migration_test;
using Error = DesktopProfileMigrationError;

class GuardTest : public ::testing::Test {
protected:
    AppData appData;
    HookedFileSystem files;
    ScriptedHost host;
    std::vector<DesktopProfileMigrationStage> stages;
    DesktopProfileMigration migration{files, host,
                                      [this](DesktopProfileMigrationStage stage) { stages.push_back(stage); }};
    const std::string token = "0123abcd-0123-4567-89ab-cdef01234567";

    void expectBusy(const std::function<void()>& body) {
        try {
            body();
            ADD_FAILURE() << "not refused";
        } catch (const Error& error) {
            EXPECT_EQ(error.message, Error::busy().message);
        }
    }
    std::string owner(const std::string& pid, const std::string& tokenText, const std::string& extra = "") {
        return R"({"pid":)" + pid + R"(,"token":")" + tokenText + "\"" + extra + "}";
    }
};

TEST_F(GuardTest, AcquireAndReleaseLeaveNothingBehind) {
    const auto held = migration.acquireGuard(appData.lock());
    EXPECT_EQ(readFile(appData.lock()), owner(std::to_string(::getpid()), held.token));
    EXPECT_TRUE(DesktopProfileMigration::isGuardToken(held.token));
    EXPECT_FALSE(fs::exists(appData.lock() + ".recovery"));
    expectBusy([&] { migration.acquireGuard(appData.lock()); });  // held by this live process
    migration.release(held);
    EXPECT_FALSE(fs::exists(appData.lock()));
    EXPECT_FALSE(fs::exists(appData.lock() + ".recovery"));
    EXPECT_TRUE(stages.empty());
}

TEST_F(GuardTest, StaleLocksAreReclaimedOnlyWhenWellFormed) {
    const std::string dead = std::to_string(deadPid());
    struct Case {
        std::string lock;
        bool reclaimed;
    };
    const Case cases[] = {
        {owner(dead, token), true},
        {owner(dead, token, R"(,"extra":1)"), true},
        {owner(dead, "0123ABCD-0123-4567-89AB-CDEF01234567"), false},
        {owner("\"" + dead + "\"", token), false},
        {owner(std::to_string(::getpid()), token), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lock);
        stages.clear();
        writeFile(appData.lock(), c.lock);
        if (c.reclaimed) {
            migration.release(migration.acquireGuard(appData.lock()));
            EXPECT_EQ(stages, std::vector<DesktopProfileMigrationStage>{DesktopProfileMigrationStage::guardReclaim});
            EXPECT_FALSE(fs::exists(appData.lock()));
        } else {
            expectBusy([&] { migration.acquireGuard(appData.lock()); });
            EXPECT_EQ(readFile(appData.lock()), c.lock);
        }
        EXPECT_FALSE(fs::exists(appData.lock() + ".recovery"));
        fs::remove(appData.lock());
    }
}

TEST_F(GuardTest, ALockReplacedDuringTheReclaimIsKept) {
    const std::string stale = owner(std::to_string(deadPid()), token);
    writeFile(appData.lock(), stale);
    const std::string other = owner(std::to_string(deadPid()), "11111111-2222-3333-4444-555555555555");
    DesktopProfileMigration replacing(files, host, [&](DesktopProfileMigrationStage) {
        writeFile(appData / "new-lock", other);
        fs::rename(appData / "new-lock", appData.lock());
    });
    expectBusy([&] { replacing.acquireGuard(appData.lock()); });
    EXPECT_EQ(readFile(appData.lock()), other);
    EXPECT_FALSE(fs::exists(appData.lock() + ".recovery"));
}

TEST_F(GuardTest, ReleaseLeavesALockSomeoneElseMade) {
    const auto held = migration.acquireGuard(appData.lock());
    // Same owner text in another file (made before the old one goes, so its
    // inode differs).
    const std::string other = owner(std::to_string(::getpid()), held.token);
    writeFile(appData / "new-lock", other);
    fs::rename(appData / "new-lock", appData.lock());
    migration.release(held);
    EXPECT_EQ(readFile(appData.lock()), other);
}

TEST_F(GuardTest, ReleaseWaitsForAnotherStartersMarker) {
    // A second starter checking the lock holds the marker for a moment; the
    // finished run still gives its lock up, also when the marker is made
    // between the release's look-up and its own link. A marker that stays is busy.
    const std::string marker = appData.lock() + ".recovery";
    LiveChild live;
    migration.releaseWait = std::chrono::milliseconds(500);
    struct Case {
        const char* name;
        bool madeAtTheLink;
        bool goes;
    };
    const Case cases[] = {
        {"present, removed after 300 ms", false, true},
        {"made at the release's link, removed after 300 ms", true, true},
        {"present and kept", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto held = migration.acquireGuard(appData.lock());
        const std::string other = owner(std::to_string(live.pid()), token);
        bool placed = false;
        if (c.madeAtTheLink) {
            files.before = [&](const std::string& operation, const std::string& path) {
                if (operation != "link" || path != marker || placed) return;
                placed = true;
                writeFile(marker, other);
            };
        } else {
            writeFile(marker, other);
        }
        std::thread remover([&] {
            if (!c.goes) return;
            EXPECT_TRUE(testing::cameWithin([&] { return fs::exists(marker); }, "the marker to be placed"));
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            fs::remove(marker);
        });
        const auto started = std::chrono::steady_clock::now();
        std::optional<std::string> refusal;
        try {
            migration.release(held);
        } catch (const Error& error) {
            refusal = error.message;
        } catch (...) {
            refusal = "another error";
        }
        const auto waited = std::chrono::steady_clock::now() - started;
        remover.join();
        EXPECT_EQ(placed, c.madeAtTheLink);
        if (c.goes) {
            EXPECT_EQ(refusal, std::nullopt);
            EXPECT_FALSE(fs::exists(appData.lock()));
        } else {
            EXPECT_EQ(refusal, Error::busy().message);
            EXPECT_GE(waited, migration.releaseWait);
            EXPECT_TRUE(fs::exists(appData.lock()));
            EXPECT_EQ(readFile(marker), other);
        }
        files.before = nullptr;
        fs::remove(marker);
        fs::remove(appData.lock());
    }
}

TEST_F(GuardTest, LeftoverMarkers) {
    const std::string marker = appData.lock() + ".recovery";
    LiveChild live;
    struct Case {
        std::string marker;
        bool reclaimed;
    };
    const Case cases[] = {
        {owner(std::to_string(deadPid()), token), true},
        {owner(std::to_string(live.pid()), token), false},
        {owner(std::to_string(deadPid()), "not-a-token"), false},
        {"{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        writeFile(marker, c.marker);
        if (c.reclaimed) {
            migration.release(migration.acquireGuard(appData.lock()));
            EXPECT_FALSE(fs::exists(marker));
        } else {
            expectBusy([&] { migration.acquireGuard(appData.lock()); });
            EXPECT_EQ(readFile(marker), c.marker);
            EXPECT_FALSE(fs::exists(appData.lock()));
        }
        fs::remove(marker);
    }
}

TEST_F(GuardTest, ABodyErrorStillRemovesTheMarkerAndAMarkerErrorWins) {
    const std::string marker = appData.lock() + ".recovery";
    EXPECT_THROW(migration.guardTransition(appData.lock(), token, [] { throw std::runtime_error("body"); }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(marker));
    files.before = [&](const std::string& operation, const std::string& path) {
        if (operation == "remove" && path == marker) throw CoreFileError(CoreFileError::denied);
    };
    EXPECT_THROW(migration.guardTransition(appData.lock(), token, [] { return 1; }), CoreFileError);
}

// One run in a child process that reports each removal of the marker or the
// lock before it makes it ('m', 'l') and waits there until told to go, then
// reports whether it holds the guard ('H'), was refused as busy ('B') or failed
// ('F'). It stays alive, so that its lock stays live, until the test ends.
class GuardRun {
public:
    GuardRun(HookedFileSystem& files, const DesktopProfileMigration& migration, const std::string& lockPath) {
        int events[2];
        int commands[2];
        if (::pipe(events) != 0 || ::pipe(commands) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(events[0]);
            ::close(commands[1]);
            const std::string marker = lockPath + ".recovery";
            files.before = [&](const std::string& operation, const std::string& path) {
                if (operation != "remove" || (path != marker && path != lockPath)) return;
                const char event = path == marker ? 'm' : 'l';
                (void)!::write(events[1], &event, 1);
                await(commands[0], 5'000);
            };
            char result = 'F';
            try {
                migration.acquireGuard(lockPath);
                result = 'H';
            } catch (const Error& error) {
                if (error == Error::busy()) result = 'B';
            } catch (...) {
            }
            (void)!::write(events[1], &result, 1);
            await(commands[0], 30'000);
            ::_exit(0);
        }
        ::close(events[1]);
        ::close(commands[0]);
        events_ = events[0];
        commands_ = commands[1];
    }
    ~GuardRun() {
        ::close(commands_);
        ::close(events_);
        int status = 0;
        // Above the child's own waits, which end it even when nothing closes its pipe.
        EXPECT_TRUE(testing::reapedWithin(pid_, &status, "the guard run's child to end", std::chrono::seconds(60)));
    }
    GuardRun(const GuardRun&) = delete;
    GuardRun& operator=(const GuardRun&) = delete;

    pid_t pid() const { return pid_; }
    // The next report, or nothing within the time.
    std::optional<char> next(int milliseconds) const {
        char event = 0;
        if (!wait(events_, milliseconds) || ::read(events_, &event, 1) != 1) return std::nullopt;
        return event;
    }
    void go() const {
        const char command = 'g';
        (void)!::write(commands_, &command, 1);
    }
    // Lets every further removal pass; the final report.
    std::optional<char> result() const {
        for (;;) {
            const auto event = next(10'000);
            if (event != 'm' && event != 'l') return event;
            go();
        }
    }

private:
    // Whether a byte (or the end) arrived on the descriptor within the time.
    static bool wait(int descriptor, int milliseconds) {
        pollfd ready{descriptor, POLLIN, 0};
        return ::poll(&ready, 1, milliseconds) == 1;
    }
    // In the child: waits for a command and takes it.
    static void await(int descriptor, int milliseconds) {
        char command = 0;
        if (wait(descriptor, milliseconds)) (void)!::read(descriptor, &command, 1);
    }
    pid_t pid_ = -1;
    int events_ = -1;
    int commands_ = -1;
};

TEST_F(GuardTest, TwoRunsTakingOverTheSameStaleFilesNeverBothHoldTheGuard) {
    // A marker and a lock left by dead runs. The order forced here is the one in
    // which judging and removing as two steps let both runs hold the guard: B
    // judges the marker stale; A removes it, makes its own and judges the lock
    // stale; B removes A's marker and judges the lock; A replaces the lock; B
    // removes A's new lock and makes its own. Steps a run cannot reach (it waits
    // for the other's transition) are skipped after a second.
    const std::string marker = appData.lock() + ".recovery";
    writeFile(marker, owner(std::to_string(deadPid()), token));
    writeFile(appData.lock(), owner(std::to_string(deadPid()), "11111111-2222-3333-4444-555555555555"));
    GuardRun b(files, migration, appData.lock());
    ASSERT_EQ(b.next(10'000), 'm');
    GuardRun a(files, migration, appData.lock());
    std::optional<char> aAt = a.next(1'000);
    if (aAt == 'm') {
        a.go();
        aAt = a.next(1'000);
    }
    b.go();
    const std::optional<char> bAt = b.next(1'000);
    if (aAt == 'l') a.go();
    const std::optional<char> aResult = aAt && *aAt != 'm' && *aAt != 'l' ? aAt : a.result();
    if (bAt == 'l') b.go();
    const std::optional<char> bResult = bAt && *bAt != 'm' && *bAt != 'l' ? bAt : b.result();
    ASSERT_TRUE(aResult && bResult);
    EXPECT_EQ((*aResult == 'H') + (*bResult == 'H'), 1) << "A: " << *aResult << ", B: " << *bResult;
    const pid_t holder = *aResult == 'H' ? a.pid() : b.pid();
    const std::string held = readFile(appData.lock());
    EXPECT_NE(held.find(R"({"pid":)" + std::to_string(holder) + ","), std::string::npos) << held;
}

}  // namespace
}  // namespace orvane
