#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "support/DelegatingFileSystem.hpp"

namespace orvane::test {

// Runs `work` in a child process whose port stops it just before the first
// operation that `stopsHere` picks, and kills it there with SIGKILL, as a
// crash would. `also` runs first at every operation (a failure it throws
// stands for the file system's). True when the child was killed at that
// step; false when it finished first.
inline bool killedWhere(DelegatingFileSystem& files,
                        const std::function<bool(const std::string& operation, const std::string& target)>& stopsHere,
                        const std::function<void()>& work, const DelegatingFileSystem::Hook& also = {}) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::close(ready[0]);
        files.hook = [&](const std::string& operation, const std::string& target) {
            if (also) also(operation, target);
            if (!stopsHere(operation, target)) return;
            const char at = 'k';
            (void)!::write(ready[1], &at, 1);
            for (;;) ::pause();
        };
        try {
            work();
        } catch (...) {
        }
        const char at = 'f';
        (void)!::write(ready[1], &at, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    pollfd reported{ready[0], POLLIN, 0};
    char at = 0;
    const bool stopped = ::poll(&reported, 1, 60'000) == 1 && ::read(ready[0], &at, 1) == 1 && at == 'k';
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return stopped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Killed just before it renames (or links) a file onto `target` for the time
// after `passing` such moves, its temporary file written.
inline bool killedBeforeRename(DelegatingFileSystem& files, const std::string& target,
                               const std::function<void()>& write, int passing = 0) {
    return killedWhere(
        files,
        [&target, &passing](const std::string& operation, const std::string& path) {
            return (operation == "rename" || operation == "link") && path == target && passing-- <= 0;
        },
        write);
}

// Killed just before the operation of `changes` that comes after `passing` of them.
inline bool killedBeforeChange(DelegatingFileSystem& files, const std::set<std::string>& changes, int passing,
                               const std::function<void()>& work, const DelegatingFileSystem::Hook& also = {}) {
    return killedWhere(
        files,
        [&changes, &passing](const std::string& operation, const std::string&) {
            return changes.contains(operation) && passing-- <= 0;
        },
        work, also);
}

}  // namespace orvane::test
