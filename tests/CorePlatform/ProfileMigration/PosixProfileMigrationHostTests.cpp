/*
 * Checks PosixProfileMigrationHost against the live system: real process ids, a forked child and
 * an executable copied into a temporary folder. RunningCopy keeps that copy running for the length
 * of a scope, and `listed` looks it up in what the host reports. The last test hands the same host
 * to DesktopProfileMigration, which must refuse to go on while the copy runs.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "CoreDomain/ProfileMigration/DesktopProfileMigration.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/ProfileMigration/PosixProfileMigrationHost.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

extern char** environ;

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Id and name must match in the same entry, so a right id under a wrong name counts as missing.
bool listed(const std::vector<PublicDesktopProcess>& list, std::int64_t pid, const std::string& executable) {
    return std::any_of(list.begin(), list.end(),
                       [&](const PublicDesktopProcess& p) { return p.pid == pid && p.executable == executable; });
}

// The test child, copied under another name and left running.
class RunningCopy {
public:
    RunningCopy(const fs::path& folder, const std::string& name) : path_(folder / name) {
        fs::copy_file(test::builtPath(ORVANE_TEST_CHILD), path_);
        fs::permissions(path_, fs::perms::owner_all);
        const std::string program = path_.string();
        char* const arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--sleep-ms"),
                                   const_cast<char*>("30000"), nullptr};
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, arguments, environ) != 0) pid_ = -1;
        // Until the exec is done the child still shows the test's own executable.
        for (int i = 0; i < 500; ++i) {
            // With an error code, an unreadable link gives an empty path instead of an exception,
            // so the loop tries again, for about 5 seconds at most (500 times 10 ms).
            std::error_code error;
            if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error).filename() == name) break;
            ::usleep(10'000);
        }
    }
    ~RunningCopy() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    pid_t pid() const { return pid_; }

private:
    fs::path path_;
    pid_t pid_ = -1;
};

TEST(PosixProfileMigrationHostTest, ProcessFacts) {
    const PosixProfileMigrationHost host;
    EXPECT_EQ(host.processID(), ::getpid());
    EXPECT_EQ(host.parentProcessID(), ::getppid());
    EXPECT_TRUE(host.listsProcesses());
    // Zero-filled and one byte longer than the size passed on, so the name ends in a NUL even if
    // it is cut off.
    char name[256] = {};
    ::gethostname(name, 255);
    EXPECT_EQ(host.hostName(), name);

    // None of these can name a single process: kill(2) reads 0 and negative ids as groups, and
    // 3,000,000,000 is above the 32-bit pid_t limit of 2,147,483,647. The host has to answer
    // "alive" for them.
    for (std::int64_t unprobeable : {std::int64_t{0}, std::int64_t{-5}, std::int64_t{3'000'000'000}})
        EXPECT_TRUE(host.isAlive(unprobeable)) << unprobeable;
    EXPECT_TRUE(host.isAlive(::getpid()));
    const pid_t child = ::fork();
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program.
    if (child == 0) ::_exit(0);
    // The child must be reaped before the check below, as a zombie still occupies its id.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_FALSE(host.isAlive(child));

    std::set<std::string> tokens;
    for (int i = 0; i < 20; ++i) {
        const std::string token = host.makeToken();
        EXPECT_TRUE(DesktopProfileMigration::isLowercaseUUID(token)) << token;
        tokens.insert(token);
    }
    EXPECT_EQ(tokens.size(), 20u);
}

TEST(PosixProfileMigrationHostTest, ProcessListFromProc) {
    const PosixProfileMigrationHost host;
    test::TempFolder folder("orvane-host");
    // Declared after `folder`, so the process is killed before the folder object goes away.
    RunningCopy copy(folder.path(), "orvane");
    const auto list = host.processes();
    EXPECT_TRUE(listed(list, ::getpid(), fs::read_symlink("/proc/self/exe").filename()));
    EXPECT_TRUE(listed(list, copy.pid(), "orvane"));
    // A kernel thread has no executable link: its short name stands in.
    std::error_code noLink;
    (void)fs::read_symlink("/proc/2/exe", noLink);
    // Only root can tell a missing link from one it may not read.
    if (::getuid() == 0 && noLink) {
        std::string name;
        std::getline(std::ifstream("/proc/2/comm") >> std::noskipws, name);
        EXPECT_TRUE(listed(list, 2, name)) << name;
    }
    for (const auto& process : list) EXPECT_GT(process.pid, 0);
}

TEST(PosixProfileMigrationHostTest, ARunningCopyNamedLikeTheApplicationIsBusy) {
    const PosixCoreFileSystem files;
    const PosixProfileMigrationHost host;
    const DesktopProfileMigration migration(files, host);
    test::TempFolder folder("orvane-host");
    const std::string appData = fs::canonical(folder.path());
    fs::create_directories(folder.path() / "profile");
    RunningCopy copy(folder.path(), "orvane");
    try {
        migration.assertInactive(appData + "/profile", appData);
        ADD_FAILURE() << "a running copy was not seen";
    } catch (const DesktopProfileMigrationError& error) {
        // Comparing with busy() keeps other migration errors from passing.
        EXPECT_EQ(error, DesktopProfileMigrationError::busy());
    }
}

}  // namespace
}  // namespace orvane
