#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace orvane::test {

#if defined(__x86_64__)
inline constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_AARCH64;
#endif

// Makes one system call of the calling thread, and of the threads and
// children it makes from then on, wait in the kernel until the returned
// listener lets it go or its caller is killed: the way a chdir or an exec on
// a hung network mount waits. With `first`, only calls whose first argument
// is that. -1 with errno set when the kernel refuses. For a process of its
// own: the filter lasts as long as the process.
inline int holdSystemCall(int number, std::optional<std::uint32_t> first = std::nullopt) {
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nativeArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    if (first) {
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, *first, 1, 0));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter));
}

// The next held call, within `bound`.
inline std::optional<seccomp_notif> nextHeld(int listener, std::chrono::milliseconds bound) {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(bound.count())) != 1) return std::nullopt;
    seccomp_notif call;
    std::memset(&call, 0, sizeof call);
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) return std::nullopt;
    return call;
}

// Runs a scenario that holds calls in the death-test child, which the hold
// lasts, and ends the child with 0 when the scenario answered nothing, or
// with 1 after printing its answer.
[[noreturn]] inline void runHeldScenario(std::string (*scenario)()) {
    const std::string failure = scenario();
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    std::_Exit(failure.empty() ? 0 : 1);
}

}  // namespace orvane::test
