/*
 * Sizes thread counts from the processors the process is allowed to use, not those the machine
 * has.
 */
#include "CoreDomain/Threads/CoreParallelism.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace orvane {

std::size_t CoreParallelism::cores() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    // Used when the affinity call fails; hardware_concurrency() may return 0, hence the floor of
    // one.
    return std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
}

std::size_t CoreParallelism::allocatingThreads() noexcept {
    return std::min<std::size_t>(cores(), static_cast<std::size_t>(allocatingThreadLimit));
}

}  // namespace orvane
