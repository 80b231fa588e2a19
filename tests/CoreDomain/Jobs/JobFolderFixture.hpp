/*
 * Lets a test take the lease of a job folder in its own process and contend for it with other
 * processes. JobFolderFixture acquires through the store's folder, under a clock the test sets.
 * LeaseProcess runs the lease program as a child on the same paths: the test reads its "held",
 * "released" or "failed" lines from one pipe and closes the other to end a hold. deadProcessID(),
 * LiveProcess and leaseText() help to write lease files by hand, with an ended or a living owner.
 */
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Jobs/AnalysisJobError.hpp"
#include "CoreDomain/Jobs/AnalysisJobStore.hpp"
#include "CorePlatform/Analysis/AnalysisPlatformEnvironment.hpp"
#include "CoreJS/MutexLock.hpp"
#include "support/BoundedWaits.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/SettingsFiles.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

// Passed on to the lease process, so ORVANE_TEST_LEASE_DISK and ORVANE_TEST_LEASE_FOLDER set in
// the test reach it.
extern char** environ;

// A settings folder and a library root with the analysis job store over them.
namespace orvane::test {

namespace fs = std::filesystem;

// The lease process prints the same texts after "failed ", so its line can be compared with
// "failed " + kLease.
inline const std::string kStorage = AnalysisJobStore::storageMessage;
inline const std::string kLease = AnalysisJobStore::leaseMessage;

// The message of the failure, "" without one.
inline std::string failureOf(const std::function<void()>& operation) {
    try {
        operation();
        return "";
    } catch (const CoreRPCFailure& error) {
        return error.message();
    } catch (const CoreFileError& error) {
        // The prefix keeps a raw file error from passing for one of the store's messages. Other
        // exception types go through to the test.
        return std::string("file error ") + error.what();
    }
}

struct JobFolderFixture {
    // Declared first because settings and library are built from its path; store comes last and so
    // is destroyed before the files and the clock it works with.
    TempFolder root{"orvane-jobs"};
    DelegatingFileSystem files;
    std::string settings = (root.path() / "settings").string();
    std::string library = (root.path() / "library").string();
    std::string now = "2026-01-01T00:00:10.000Z";
    std::unique_ptr<AnalysisJobStore> store;

    JobFolderFixture() {
        fs::create_directories(library);
        store = makeStore();
    }
    std::unique_ptr<AnalysisJobStore> makeStore() {
        // The clock reads `now` at each call, so assigning `now` moves time for every store made
        // here. It captures this fixture, which therefore has to outlive the stores.
        return std::make_unique<AnalysisJobStore>(settings, library, files, AnalysisPlatformEnvironment::processes(),
                                                  makeUUID, [this] { return now; });
    }
    LeasedJobFolder& folder() { return store->folder(); }
    fs::path directory() { return folder().directory(); }
    fs::path leaseFile() { return folder().leasePath(); }

    void acquire() {
        // The folder's lock is taken before its lease, as the lease process does too.
        MutexLock guard(folder().lock);
        folder().acquireLease();
    }
    std::string acquireFailure() {
        return failureOf([&] { acquire(); });
    }
    // Names in the job folder that begin with the prefix.
    std::vector<std::string> names(const std::string& prefix = "") {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(directory()))
            if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path().filename().string());
        // Directory iteration has no fixed order; sorting lets a test compare whole lists.
        std::sort(out.begin(), out.end());
        return out;
    }
    // A private file written in place.
    static void put(const fs::path& path, const std::string& text) {
        putSettingsFile(path, text);
        ::chmod(path.c_str(), 0600);
    }
};

// The id of a process that has ended and been reaped.
inline pid_t deadProcessID() {
    const pid_t child = ::fork();
    // _exit skips the exit handlers and stream flushing the child inherited from the test. Until
    // waitpid has reaped it, the child would still count as an existing process.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// A child that runs until it is ended.
struct LiveProcess {
    // The fork happens in this initializer, so both processes enter the constructor body; the
    // child sees 0 and stays there instead of running on as a second test.
    pid_t pid = ::fork();
    LiveProcess() {
        if (pid == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~LiveProcess() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
};

inline std::string leaseText(long long pid, const std::string& token) {
    // leaseText(42, "t") gives {"schemaVersion":1,"pid":42,"token":"t"}. The token goes in
    // unescaped.
    return R"({"schemaVersion":1,"pid":)" + std::to_string(pid) + R"(,"token":")" + token + R"("})";
}

// "orvane-test-lease" on the fixture's folders, with a pipe on each side.
class LeaseProcess {
public:
    LeaseProcess(const JobFolderFixture& fixture, const std::string& mode, const std::string& crash = "")
        : LeaseProcess(fixture.settings, fixture.library, mode, crash) {}
    LeaseProcess(const std::string& settings, const std::string& library, const std::string& mode,
                 const std::string& crash = "") {
        int input[2], output[2];
        if (::pipe(input) != 0 || ::pipe(output) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        // If the child kept the write end of its own input, closeInput() would not bring it to end
        // of input and a "hold" would not end.
        posix_spawn_file_actions_addclose(&actions, input[1]);
        posix_spawn_file_actions_addclose(&actions, output[0]);
        std::vector<std::string> arguments{test::builtPath(ORVANE_TEST_LEASE), settings, library, mode};
        if (!crash.empty()) arguments.push_back(crash);
        // The pointers lead into the strings of `arguments`, so that list must be complete before
        // they are taken.
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid_, arguments.front().c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        if (spawned != 0) throw std::runtime_error("posix_spawn");
        stdin_ = input[1];
        stdout_ = output[0];
    }
    ~LeaseProcess() {
        // The kill follows at once, so a test that wants to see "released" calls closeInput() and
        // reads the line before this runs.
        if (stdin_ >= 0) ::close(stdin_);
        ::close(stdout_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }
    pid_t pid() const { return pid_; }
    // The next line, "" at end of output. A line that has not come within the
    // hang guard fails the test, which goes on with what came of it.
    std::string line(std::chrono::milliseconds limit = testing::generousWait) {
        std::string out;
        // One deadline covers the whole line: interrupted polls and slow single bytes do not
        // extend it.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ADD_FAILURE() << testing::waitedFor("a line of the lease process", limit) << ", read \"" << out << '"';
                return out;
            }
            pollfd ready{stdout_, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (polled < 0 && errno != EINTR) {
                ADD_FAILURE() << "could not wait for the lease process's output: " << std::strerror(errno);
                return out;
            }
            if (polled <= 0) continue;
            char c = 0;
            // Reading byte by byte leaves everything after the newline in the pipe for the next
            // call. At end of output, text without a newline is returned as it is.
            const ssize_t got = ::read(stdout_, &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got != 1 || c == '\n') return out;
            out.push_back(c);
        }
    }
    void closeInput() {
        ::close(stdin_);
        stdin_ = -1;
    }
    void kill() { ::kill(pid_, SIGKILL); }
    // Reaps the child; one that has not ended within the hang guard is killed,
    // and the test fails.
    int wait() {
        int status = 0;
        if (pid_ <= 0) return status;
        EXPECT_TRUE(testing::reapedWithin(pid_, &status, "the lease process to end"));
        // Marks the child as reaped: a second wait() returns 0 at once and the destructor sends no
        // signal to an id that may have been reused.
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

}  // namespace orvane::test
