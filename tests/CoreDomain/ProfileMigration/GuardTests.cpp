#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "MigrationTestSupport.hpp"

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
    DesktopProfileMigration migration{files, host, [this](DesktopProfileMigrationStage stage) { stages.push_back(stage); }};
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
            while (!fs::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

} // namespace
} // namespace orvane
