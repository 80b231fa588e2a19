// The preparation mode of the real executable: one line, status 0 or 1.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "../CoreDomain/ProfileMigration/MigrationTestSupport.hpp"
#include "support/BoundedWaits.hpp"
#include "support/Unprivileged.hpp"
#include "CoreDomain/ProfileMigration/ProfilePreparation.hpp"

namespace orvane {
// Named, not anonymous: the entry tests may be compiled as one unit.
namespace preparation_test {

using namespace migration_test;

// Both message lines are kept without the newline that the executable prints after them;
// comparisons with its output add it.
const std::string failureLine =
    R"({"message":"Orvane could not move its existing data safely. Your recordings were kept. Quit all older Orvane and Orvane Dev copies, then reopen Orvane. If this continues, keep both data folders and ask for help; do not replace or delete either folder."})";
const std::string busyLine =
    R"({"message":"Orvane needs to move its existing data before opening. Quit all older Orvane and Orvane Dev copies, then reopen Orvane. Your recordings have not been changed."})";
// Fills the owner records that the tests write into guard files.
const std::string token = "0123abcd-0123-4567-89ab-cdef01234567";

struct CoreRun {
    // Stays -1 unless the child exited by itself, so a run killed by a signal matches none of the
    // expected statuses.
    int status = -1;
    std::string out;
    std::string err;
};

std::string preparedCoreExecutable() {
    // Looked up beside the running test binary, which makes the working directory irrelevant.
    return (fs::read_symlink("/proc/self/exe").parent_path() / "orvane-core").string();
}

// Reads until end of file and closes the descriptor, which belongs to this function from the call
// on. The end comes only once every copy of the pipe's write end is closed.
std::string drain(int descriptor) {
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(descriptor, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(count));
    ::close(descriptor);
    return text;
}

// Runs the executable with the arguments and no input.
CoreRun runCore(const std::vector<std::string>& arguments) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1), ::dup2(err[1], 2);
        ::close(out[0]), ::close(err[0]), ::close(out[1]), ::close(err[1]);
        const int nothing = ::open("/dev/null", O_RDONLY);
        ::dup2(nothing, 0);
        // `argv` holds bare pointers into this string and into `arguments`, so both must stay
        // alive until execv.
        const std::string program = preparedCoreExecutable();
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        // execv needs the closing null pointer. If it fails, the child leaves with 127 through
        // _exit, so it never returns into the test runner it was forked from.
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out[1]), ::close(err[1]);
    CoreRun run;
    // Both pipes are emptied at the same time. Read one after the other, a child that filled the
    // error pipe would block while the parent still waited for the end of its output.
    std::thread errors([&] { run.err = drain(err[0]); });
    run.out = drain(out[0]);
    // `run.err` is written by the thread and may be read only after the join.
    errors.join();
    int status = 0;
    EXPECT_TRUE(testing::reapedWithin(child, &status, "the core to end", testing::childRunWait));
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The folder is passed as an argument of its own even when empty, which the test of refused
// folders relies on.
CoreRun prepare(const std::string& folder) { return runCore({"--prepare-profile", "--app-data", folder}); }

std::string profileLine(const std::string& profile, bool returning) {
    // The path goes in unescaped, so the line is right only for folders without quotes or
    // backslashes.
    return R"({"profile":")" + profile + R"(","returningProfile":)" + (returning ? "true" : "false") + "}\n";
}

TEST(ProfilePreparationTest, AFreshFolderGetsAPrivateProfile) {
    AppData appData;
    const CoreRun run = prepare(appData.string());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, profileLine(appData.profile(), false));
    EXPECT_EQ(run.err, "");
    // Equality, not a subset: the owner has full access, and group and others have none.
    EXPECT_EQ(fs::status(appData.profile()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(appData.lock()));

    // Reached through a link higher up: accepted, printed canonical.
    AppData links;
    fs::create_directories(links / "real" / "inner");
    // The link is a parent of the folder given. A folder that is itself a link is refused, as the
    // next test shows.
    fs::create_directory_symlink(links / "real", links / "via");
    EXPECT_EQ(prepare((links / "via" / "inner").string()).out,
              profileLine((links / "real" / "inner" / "Orvane").string(), false));
}

TEST(ProfilePreparationTest, FoldersThatAreNotTheUsersOwnFail) {
    AppData appData;
    fs::create_directories(appData / "real");
    fs::create_directory_symlink(appData / "real", appData / "link");
    writeFile(appData / "file-parent" / "@plenarwick", "a file");
    // In order: a relative path, an empty one, a link to a real folder, a folder that doesn't
    // exist, and one whose @plenarwick is a file instead of a folder.
    std::vector<std::string> folders = {std::string("relative/app-data"), std::string(), (appData / "link").string(),
                                        (appData / "missing").string(), (appData / "file-parent").string()};
    // Only root may give a folder to another user, so without root that row is left out.
    if (testing::mayGiveFilesAway()) {
        fs::create_directories(appData / "foreign-parent" / "@plenarwick");
        // Here the folder given is the user's own and only the @plenarwick inside it belongs to
        // someone else.
        ASSERT_EQ(::chown((appData / "foreign-parent" / "@plenarwick").c_str(), 4242, 4242), 0);
        folders.push_back((appData / "foreign-parent").string());
    }
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        const CoreRun run = prepare(folder);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, failureLine + "\n");
    }
    // A refusal must leave nothing behind: no profile behind the link, no missing folder created,
    // and nothing made relative to the working directory. The last check also holds when the
    // foreign row was left out.
    EXPECT_FALSE(fs::exists(appData / "real" / "Orvane"));
    EXPECT_FALSE(fs::exists(appData / "missing"));
    EXPECT_FALSE(fs::exists("relative"));
    EXPECT_FALSE(fs::exists(appData / "file-parent" / "Orvane"));
    EXPECT_FALSE(fs::exists(appData / "foreign-parent" / "Orvane"));
}

TEST(ProfilePreparationTest, AFolderTheUserCannotWriteFailsWithNothingChanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
    // Root ignores permission bits: the run is made as the user nobody, in a
    // folder of nobody's that nobody may not write.
    AppData appData;
    ASSERT_EQ(::chown(appData.path().c_str(), 65534, 65534), 0);
    // Read and search stay allowed, so what stops the run is the missing write permission.
    ASSERT_EQ(::chmod(appData.path().c_str(), 0500), 0);
    // Calls the preparation directly instead of starting the executable. The lambda's 0 means that
    // both the status and the line were as expected, which is all that `status` tells the test.
    const int status = testing::runUnprivileged([&] {
        const PosixCoreFileSystem files;
        const PosixProfileMigrationHost host;
        const DesktopProfileMigration migration(files, host);
        const auto outcome = ProfilePreparation::run(appData.string(), migration);
        return outcome.status == 1 && outcome.line + "\n" == failureLine + "\n" ? 0 : 91;
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(appData.profile()));
    EXPECT_FALSE(fs::exists(appData.lock()));
    ::chmod(appData.path().c_str(), 0700);
}

TEST(ProfilePreparationTest, OtherArgumentListsAreNotPreparation) {
    AppData appData;
    // The same flags in another order, then the right order with one argument too many: the mode
    // is taken only for the exact list that `prepare` passes. Otherwise the run ends with 64 and
    // prints nothing to standard output.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--app-data", appData.string(), "--prepare-profile"},
          std::vector<std::string>{"--prepare-profile", "--app-data", appData.string(), "--build"}}) {
        const CoreRun run = runCore(arguments);
        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(run.out, "");
    }
    EXPECT_FALSE(fs::exists(appData.profile()));
}

TEST(ProfilePreparationTest, AnOlderProfileIsMigratedOnceEndToEnd) {
    AppData appData;
    buildOlderProfile(appData, deadPid());
    const CoreRun first = prepare(appData.string());
    EXPECT_EQ(first.status, 0) << first.out;
    EXPECT_EQ(first.out, profileLine(appData.profile(), true));
    EXPECT_FALSE(fs::exists(appData / "@plenarwick"));
    // Taken between the two runs, so that the second can be shown to leave both the tree and the
    // journal as they were.
    const auto migrated = tree(appData.profile(), appData.string());
    const std::string journal = readFile(appData.journal());
    EXPECT_NE(journal.find(R"("phase":"complete")"), std::string::npos);

    // The journal alone makes a returning profile; nothing changes.
    const CoreRun second = prepare(appData.string());
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.out, profileLine(appData.profile(), true));
    EXPECT_EQ(treeDifference(tree(appData.profile(), appData.string()), migrated), "");
    EXPECT_EQ(readFile(appData.journal()), journal);
}

TEST(ProfilePreparationTest, GuardsOfOtherProcesses) {
    AppData appData;
    // Has to outlive the loop, because the first two rows count on its process still running.
    LiveChild live;
    struct Case {
        const char* name;
        std::string path;
        std::string owner;
        std::string line;
        // Also decides the expected status: a guard that stays means a refused run and 1, a guard
        // that is cleared means a successful run and 0.
        bool keptAfterwards;
    };
    // The dead process comes last because its run succeeds and creates the profile. Its `false`
    // for a returning profile also requires that the two refused runs before it left none that
    // counts.
    const Case cases[] = {
        {"lock of a live process", appData.lock(),
         R"({"pid":)" + std::to_string(live.pid()) + R"(,"token":")" + token + "\"}", busyLine + "\n", true},
        {"marker of a live process", appData.lock() + ".recovery",
         R"({"pid":)" + std::to_string(live.pid()) + R"(,"token":")" + token + "\"}", busyLine + "\n", true},
        {"marker of a dead process", appData.lock() + ".recovery",
         R"({"pid":)" + std::to_string(deadPid()) + R"(,"token":")" + token + "\"}",
         profileLine(appData.profile(), false), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(c.path, c.owner);
        const CoreRun run = prepare(appData.string());
        EXPECT_EQ(run.status, c.keptAfterwards ? 1 : 0);
        EXPECT_EQ(run.out, c.line);
        EXPECT_EQ(fs::exists(c.path), c.keptAfterwards);
        // Clears the way for the next row; where the run already removed the guard, removing a
        // missing file is no error.
        fs::remove(c.path);
    }
}

TEST(ProfilePreparationTest, TwoPreparationsAtOnce) {
    // Executables started together: whoever overlaps is refused, and the
    // guard files are gone afterwards.
    for (int round = 0; round < 5; ++round) {
        // Migration happens once per folder, so each round needs a fresh one to have anything to
        // compete for.
        AppData appData;
        buildOlderProfile(appData, deadPid());
        CoreRun a, b;
        std::thread other([&] { b = prepare(appData.string()); });
        a = prepare(appData.string());
        // `b` is written on the other thread, so neither result is looked at before the join.
        other.join();
        const std::string success = profileLine(appData.profile(), true);
        // Which run wins is left open. The other may be refused with either line, or succeed too
        // if it started late enough to find the work done.
        for (const CoreRun* run : {&a, &b}) {
            EXPECT_TRUE(run->out == success || run->out == busyLine + "\n" || run->out == failureLine + "\n")
                << run->out;
            EXPECT_EQ(run->status, run->out == success ? 0 : 1);
        }
        EXPECT_TRUE(a.out == success || b.out == success);
        EXPECT_FALSE(fs::exists(appData.lock()));
        EXPECT_FALSE(fs::exists(appData.lock() + ".recovery"));
    }

    // A holder kept inside the guard (taking over a stale lock) until the
    // second process has been refused with the busy message.
    AppData appData;
    // A lock whose owner is dead is what brings the holder to the guardReclaim stage, where it can
    // be stopped.
    writeFile(appData.lock(), R"({"pid":)" + std::to_string(deadPid()) + R"(,"token":")" + token + "\"}");
    // `ready` carries a byte from the holder to the test, `release` one from the test back to the
    // holder.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    int release[2];
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        PosixCoreFileSystem files;
        PosixProfileMigrationHost host;
        // The callback runs inside `prepare`, so waiting in it keeps the holder in the middle of
        // taking over the lock.
        DesktopProfileMigration slow(files, host, [&](DesktopProfileMigrationStage stage) {
            if (stage == DesktopProfileMigrationStage::guardReclaim) {
                (void)::write(ready[1], "x", 1);
                // Held until the other run is over, a minute at most.
                pollfd released{release[0], POLLIN, 0};
                (void)::poll(&released, 1, 60'000);
            }
        });
        // The forked child must not return into the test runner, so both outcomes end in _exit, an
        // exception becoming status 1.
        try {
            slow.prepare(appData.string());
            ::_exit(0);
        } catch (...) {
            ::_exit(1);
        }
    }
    char signal = 0;
    // Blocks until the holder is inside the guard. Only then does the second run start, so its
    // refusal doesn't depend on timing.
    ASSERT_EQ(::read(ready[0], &signal, 1), 1);
    const CoreRun refused = prepare(appData.string());
    (void)::write(release[1], "x", 1);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, busyLine + "\n");
    int status = 0;
    EXPECT_TRUE(testing::reapedWithin(holder, &status, "the holder to end once released"));
    // The refused run must not have disturbed the holder, which still finishes, removes both guard
    // files and leaves a profile.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(appData.lock()));
    EXPECT_FALSE(fs::exists(appData.lock() + ".recovery"));
    EXPECT_TRUE(fs::is_directory(appData.profile()));
    ::close(ready[0]), ::close(ready[1]);
    ::close(release[0]), ::close(release[1]);
}

}  // namespace preparation_test
}  // namespace orvane
