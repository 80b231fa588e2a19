#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "support/BoundedWaits.hpp"

namespace orvane::testing {

// The user and group nobody.
inline constexpr uid_t nobodyID = 65534;

// Whether this run may give a file to another user, as only root may: a
// case that needs a file or folder of another user is made only then.
inline bool mayGiveFilesAway() { return ::geteuid() == 0; }

// Runs `check` in a forked child as the user nobody when the tests run as root,
// whom permission bits do not stop, and returns the child's exit status: 100
// when the drop failed, 101 when the child did not exit normally, 102 when
// `check` threw. Without root the child keeps the caller's own user.
inline int runUnprivileged(const std::function<int()>& check) {
    const pid_t child = ::fork();
    if (child < 0) return 101;
    if (child == 0) {
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobodyID) != 0 || ::setuid(nobodyID) != 0))
            std::_Exit(100);
        int status = 102;
        try {
            status = check();
        } catch (...) {
        }
        std::_Exit(status);
    }
    int status = 0;
    if (const auto reaped = reapedWithin(child, &status, "the unprivileged check to end", childRunWait); !reaped) {
        ADD_FAILURE() << reaped.message();
        return 101;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

}  // namespace orvane::testing
