/*
 * Tests how a migration decides whether a desktop profile is still in use. The first three tests
 * call static rules directly with tables of text: executable names, lock targets, pids and lock
 * records. The rest share a fixture that builds a profile folder on disk, scripts the process list
 * through the host, and then calls assertInactive or assertNoLiveChromiumOwner. The outcomes to
 * tell apart are a plain return, a returned lock record, and the busy, failure and processCheck
 * errors. Live and dead pids decide many of the cases.
 */
#include <gtest/gtest.h>

#include "CoreProtocol/WireTypes.hpp"
#include "MigrationTestSupport.hpp"

namespace orvane {
namespace {

using namespace migration_test;
using Error = DesktopProfileMigrationError;
using M = DesktopProfileMigration;

TEST(ActivityRulesTest, DesktopExecutables) {
    struct Case {
        const char* executable;
        bool desktop;
    };
    // A bare name must match in full, ignoring ASCII case, so "orvane dev2" and "orvane-helper"
    // fail. A path counts only when it ends in a known app bundle and its inner executable, so
    // "/usr/bin/orvane" is refused although its last component is a matching name.
    const Case cases[] = {
        {"orvane", true},
        {"ORVANE", true},
        {"Orvane Dev", true},
        {"plenarwick", true},
        {"Plenarwick dev", true},
        {"/Applications/Orvane.app/Contents/MacOS/Orvane", true},
        {"/APPLICATIONS/ORVANE.APP/CONTENTS/MACOS/ORVANE", true},
        {"/x/orvane dev.app/contents/macos/electron", true},
        {"orvane dev.app/contents/macos/electron", true},
        {"/x/Plenarwick.app/Contents/MacOS/Plenarwick", true},
        {"orvane-helper", false},
        {"orvane dev2", false},
        {"/usr/bin/orvane", false},
        {"/x/orvanedev.app/contents/macos/electron", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(M::isDesktopExecutable(c.executable), c.desktop) << c.executable;
    // Only ASCII letters are folded.
    EXPECT_EQ(M::asciiLowercased("ÄB-c"), "Äb-c");
}

TEST(ActivityRulesTest, SingletonLockTargets) {
    using Owner = M::ChromiumOwner;
    struct Case {
        const char* target;
        std::optional<Owner> owner;
    };
    // The target splits at its last hyphen, so "my-host-77" gives host "my-host" and pid 77.
    // Digits that make no usable pid, such as 0 or a number beyond 64 bits, still give an owner,
    // but one without a pid. A missing hyphen, a tail without digits or a line break in the host
    // gives no owner at all. U+2028, the bytes E2 80 A8, counts as a line break too.
    const Case cases[] = {
        {"host-abc", std::nullopt},
        {"-123", Owner{"", 123}},
        {"my-host-77", Owner{"my-host", 77}},
        {"host-0", Owner{"host", std::nullopt}},
        {"host-99999999999999999999", Owner{"host", std::nullopt}},
        {"ho\nst-12", std::nullopt},
        {"ho\xE2\x80\xA8st-12", std::nullopt},
        {"host-", std::nullopt},
        {"host12", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(M::chromiumOwner(c.target), c.owner) << c.target;
}

TEST(ActivityRulesTest, PidsTokensAndAppearanceLocks) {
    // 9007199254740992 is 2^53, one more than the largest integer up to which a double holds every
    // whole number exactly, so it is refused as a pid. validPid takes a pointer, and a null
    // pointer gives no pid, just as a JSON null does.
    const JSValue good(12), zero(0), fraction(1.5), text("12"), big(9007199254740992.0), null(nullptr);
    EXPECT_EQ(M::validPid(&good), 12);
    for (const JSValue* bad : {&zero, &fraction, &text, &big, &null}) EXPECT_FALSE(M::validPid(bad));
    EXPECT_FALSE(M::validPid(nullptr));
    EXPECT_TRUE(M::isLowercaseUUID("0123abcd-0123-4567-89ab-cdef01234567"));
    EXPECT_FALSE(M::isLowercaseUUID("0123ABCD-0123-4567-89ab-cdef01234567"));
    // One hyphen has moved by a place: the length is still 36, so only a check of the hyphen
    // positions can refuse this.
    EXPECT_FALSE(M::isLowercaseUUID("0123abcd0-123-4567-89ab-cdef01234567"));

    const std::string token = "0123abcd-0123-4567-89ab-cdef01234567";
    EXPECT_EQ(M::appearanceLockOwner(R"({"pid":7,"token":")" + token + "\"}"), 7);
    const std::string padded = R"({"pid":7,"token":")" + token + "\"}";
    // In order: an extra key, an uppercase token, a record of 513 bytes and a missing pid. The
    // third is valid JSON padded with spaces, so its size alone makes it fail.
    for (const std::string& bad :
         {R"({"pid":7,"token":")" + token + R"(","x":1})",
          std::string(R"({"pid":7,"token":"0123ABCD-0123-4567-89ab-cdef01234567"})"),
          padded + std::string(513 - padded.size(), ' '), std::string(R"({"token":")") + token + "\"}"})
        EXPECT_THROW(M::appearanceLockOwner(bad), Error) << bad;
    // Exactly 512 bytes is still accepted, trailing spaces included.
    EXPECT_NO_THROW(M::appearanceLockOwner(padded + std::string(512 - padded.size(), ' ')));
}

class ActivityChecksTest : public ::testing::Test {
protected:
    // Declared first because profile below is initialised from it, and members are constructed in
    // declaration order.
    AppData appData;
    HookedFileSystem files;
    ScriptedHost host;
    // Takes files and host, so it must come after both. Hooks and process lists that a test sets
    // later still reach it.
    M migration{files, host};
    std::string profile = appData.older();

    void SetUp() override { fs::create_directories(profile); }

    // Compares only the message, which is what tells one migration error from another here. An
    // exception of another type is not caught and fails the test on its own.
    void expectError(const std::function<void()>& body, const Error& expected) {
        try {
            body();
            ADD_FAILURE() << "no error, expected: " << expected.message;
        } catch (const Error& error) {
            EXPECT_EQ(error.message, expected.message);
        }
    }
    // The link's text is the data, in the form host-pid. It points at nothing, which a symbolic
    // link allows.
    void singleton(const std::string& target) { fs::create_symlink(target, fs::path(profile) / "SingletonLock"); }
};

TEST_F(ActivityChecksTest, ProcessList) {
    host.pid = 100;
    host.parentPid = 101;
    // The process itself (100) and its parent (101) may carry the app's name without counting as
    // activity, and 102 is not a desktop executable. The false result means that there was no
    // appearance lock to record.
    host.list = [] {
        return std::vector<PublicDesktopProcess>{{100, "orvane"}, {101, "Orvane"}, {102, "orvane-helper"}};
    };
    EXPECT_FALSE(migration.assertInactive(profile, appData.string()));

    host.list = [] {
        return std::vector<PublicDesktopProcess>{{100, "x"}, {5, "/Applications/Orvane.app/Contents/MacOS/Orvane"}};
    };
    expectError([&] { migration.assertInactive(profile, appData.string()); }, Error::busy());

    // A pid of 0 makes the whole list unusable. That outranks the running "orvane" in the same
    // list, so the answer is processCheck and not busy.
    host.list = [] { return std::vector<PublicDesktopProcess>{{0, "kernel"}, {5, "orvane"}}; };
    expectError([&] { migration.assertInactive(profile, appData.string()); }, Error::processCheck());

    // A failure to list processes is turned into processCheck and does not escape as a file error.
    host.list = []() -> std::vector<PublicDesktopProcess> { throw CoreFileError(CoreFileError::unavailable); };
    expectError([&] { migration.assertInactive(profile, appData.string()); }, Error::processCheck());

    // The check after preparation answers busy when the lock's owner lives.
    LiveChild owner;
    singleton(host.real.hostName() + "-" + std::to_string(owner.pid()));
    // host.list still throws from the step above, so a living owner counts as busy even when its
    // executable cannot be looked up.
    expectError([&] { migration.assertNoLiveChromiumOwner(profile); }, Error::busy());
    host.lists = false;
    expectError([&] { migration.assertNoLiveChromiumOwner(profile); }, Error::busy());
    host.lists = true;
    // Once the list can name the executable behind the pid, a living process that is not the app
    // no longer blocks.
    host.list = [&] { return std::vector<PublicDesktopProcess>{{owner.pid(), "not-the-app"}}; };
    EXPECT_NO_THROW(migration.assertNoLiveChromiumOwner(profile));
}

TEST_F(ActivityChecksTest, SingletonLocks) {
    const std::string hostName = host.real.hostName();
    struct Case {
        const char* name;
        std::function<std::string()> target;
        std::optional<Error> inactive;   // assertInactive on the older profile
        bool liveOwnerAfterPreparation;  // assertNoLiveChromiumOwner answers busy
    };
    LiveChild live;
    const std::int64_t dead = deadPid();
    // Only a lock of this host with a dead pid gives failure. A dead pid on another host says
    // nothing about that host, so it is busy, as are a target without a usable pid and one that
    // cannot be parsed.
    const Case cases[] = {
        {"stale", [&] { return hostName + "-" + std::to_string(dead); }, Error::failure(), false},
        {"live", [&] { return hostName + "-" + std::to_string(live.pid()); }, Error::busy(), false},
        {"other host", [&] { return "elsewhere-" + std::to_string(dead); }, Error::busy(), false},
        {"no pid", [&] { return hostName + "-0"; }, Error::busy(), false},
        {"no owner", [&] { return std::string("garbage"); }, Error::busy(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Creating a link fails if the name is taken, so the previous row's lock goes first. In
        // the first round there is nothing to remove, which is no error.
        fs::remove(fs::path(profile) / "SingletonLock");
        singleton(c.target());
        expectError([&] { migration.assertInactive(profile, appData.string()); }, *c.inactive);
        EXPECT_NO_THROW(migration.assertNoLiveChromiumOwner(profile));
    }
    // A regular file named like the lock.
    fs::remove(fs::path(profile) / "SingletonLock");
    writeFile(fs::path(profile) / "SingletonLock", "x");
    expectError([&] { migration.assertInactive(profile, appData.string()); }, Error::busy());
    EXPECT_NO_THROW(migration.assertNoLiveChromiumOwner(profile));
}

TEST_F(ActivityChecksTest, DevelopmentSessions) {
    const std::int64_t dead = deadPid();
    LiveChild live;
    const fs::path session = appData / "Orvane Development" / "session.json";
    struct Case {
        std::string json;
        // No value means that the call must return normally and without a lock record.
        std::optional<Error> error;
    };
    // A session is clear only when the launcher is dead and supervisorPid is present as null.
    // Leaving that key out is busy, as is a pid given as text. JSON that is not an object gives
    // failure instead.
    const Case cases[] = {
        {R"({"launcherPid":)" + std::to_string(dead) + R"(,"supervisorPid":null})", std::nullopt},
        {R"({"launcherPid":)" + std::to_string(dead) + "}", Error::busy()},
        {R"({"launcherPid":)" + std::to_string(live.pid()) + R"(,"supervisorPid":null})", Error::busy()},
        {R"({"launcherPid":)" + std::to_string(dead) + R"(,"supervisorPid":)" + std::to_string(live.pid()) + "}",
         Error::busy()},
        {R"({"launcherPid":"1","supervisorPid":null})", Error::busy()},
        {R"([1])", Error::failure()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        writeFile(session, c.json);
        if (c.error) {
            expectError([&] { migration.assertInactive(profile, appData.string()); }, *c.error);
        } else {
            EXPECT_FALSE(migration.assertInactive(profile, appData.string()));
        }
    }
    // The last row left "[1]" behind, which also gives failure. Without this removal the next
    // check would pass for the wrong reason.
    fs::remove_all(appData / "Orvane Development");
    writeFile(appData / "Plenarwick Development", "not a folder");
    expectError([&] { migration.assertInactive(profile, appData.string()); }, Error::failure());
}

TEST_F(ActivityChecksTest, JobQueueLeases) {
    const std::int64_t dead = deadPid();
    LiveChild live;
    const fs::path base = fs::path(profile) / "brief-jobs";
    fs::create_directories(base);
    EXPECT_FALSE(migration.assertInactive(profile, appData.string()));  // an empty base is clear

    // A job whose owner is dead is clear. Folder "a" stays until the end of the test and so shows
    // up in the visiting order below.
    writeFile(base / "a" / "owner.json", R"({"pid":)" + std::to_string(dead) + "}");
    EXPECT_FALSE(migration.assertInactive(profile, appData.string()));
    // A second queue folder in the profile is checked as well, and one living owner there is
    // enough for busy.
    writeFile(fs::path(profile) / "meeting-analysis" / "b" / "owner.json",
              R"({"pid":)" + std::to_string(live.pid()) + "}");
    expectError([&] { migration.assertInactive(profile, appData.string()); }, Error::busy());
    fs::remove_all(fs::path(profile) / "meeting-analysis");

    // An owner file without a pid cannot be shown to be dead, so it counts as busy. Each bad job
    // is removed after its check so that the next one is tested alone.
    writeFile(base / "c" / "owner.json", R"({"owner":1})");
    expectError([&] { migration.assertInactive(profile, appData.string()); }, Error::busy());
    fs::remove_all(base / "c");
    // The marker alone, with no owner.json beside it, means busy.
    writeFile(base / "d" / ".ownership-change", "");
    expectError([&] { migration.assertInactive(profile, appData.string()); }, Error::busy());
    fs::remove_all(base / "d");
    writeFile(base / "e", "a file where a job folder belongs");
    expectError([&] { migration.assertInactive(profile, appData.string()); }, Error::failure());
    fs::remove(base / "e");

    // Job folders are visited in UTF-16 order: U+1F600 (a surrogate pair)
    // before U+FF5E, the reverse of their UTF-8 byte order.
    fs::create_directories(base / "\xF0\x9F\x98\x80");
    // In UTF-16 the first name starts with D83D, which sorts before FF5E. In UTF-8 it starts with
    // F0, which sorts after EF, so a plain byte sort would fail the comparison below.
    fs::create_directories(base / "\xEF\xBD\x9E");
    std::vector<std::string> visited;
    files.before = [&](const std::string& operation, const std::string& path) {
        // Keeps only lookups of direct children of the queue folder, so files inside a job do not
        // appear in the list.
        if (operation == "metadata" && fs::path(path).parent_path() == base)
            visited.push_back(fs::path(path).filename());
    };
    migration.assertInactive(profile, appData.string());
    EXPECT_EQ(visited, (std::vector<std::string>{"a", "\xF0\x9F\x98\x80", "\xEF\xBD\x9E"}));
}

TEST_F(ActivityChecksTest, AppearanceLock) {
    const std::int64_t dead = deadPid();
    LiveChild live;
    const fs::path lock = fs::path(profile) / ".appearance-write.lock";
    const std::string token = "0123abcd-0123-4567-89ab-cdef01234567";
    const std::string bytes = R"({"pid":)" + std::to_string(dead) + R"(,"token":")" + token + "\"}";
    writeFile(lock, bytes);
    // A dead owner does not block here: the call returns a record of the lock it found.
    const auto record = migration.assertInactive(profile, appData.string());
    ASSERT_TRUE(record);
    struct stat status {};
    ::stat(lock.c_str(), &status);
    // The record holds the exact bytes in base64 plus device and inode, which together identify
    // this very file. The comparison is of text, so the key order matters too.
    EXPECT_EQ(JSValue(*record).compact(),
              R"({"original":")" +
                  wireBase64Encoded(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())) +
                  R"(","device":)" + std::to_string(status.st_dev) + R"(,"inode":)" + std::to_string(status.st_ino) +
                  "}");

    writeFile(lock, R"({"pid":)" + std::to_string(live.pid()) + R"(,"token":")" + token + "\"}");
    expectError([&] { migration.assertInactive(profile, appData.string()); }, Error::busy());
    writeFile(lock, R"({"pid":)" + std::to_string(dead) + R"(,"token":")" + token + R"(","extra":1})");
    expectError([&] { migration.assertInactive(profile, appData.string()); }, Error::failure());

    // Replaced between the first look and the second.
    writeFile(lock, bytes);
    bool replaced = false;
    files.before = [&](const std::string& operation, const std::string& path) {
        // Acts at the first close only. The replacement has the same bytes, and both files exist
        // at once before the rename, so their inodes differ: equal content is not enough to pass.
        if (operation == "close" && !replaced) {
            replaced = true;
            writeFile(fs::path(profile) / "other", bytes);
            fs::rename(fs::path(profile) / "other", lock);
        }
        (void)path;
    };
    expectError([&] { migration.assertInactive(profile, appData.string()); }, Error::busy());
}

}  // namespace
}  // namespace orvane
