#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <thread>
#include <vector>

#include "CoreDomain/Threads/CoreParallelism.hpp"

namespace orvane {
namespace {

// The processors this thread may run on, in order.
std::vector<int> allowedProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::vector<int> processors;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return processors;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) processors.push_back(cpu);
    }
    return processors;
}

// A thread held to the first `count` processors it may use, as taskset or a
// container holds the process: the cores counted are those, not the
// machine's, and work split over threads takes no more than its limit, which
// leaves the heap more arenas than threads.
TEST(CoreParallelismTest, CountsTheProcessorsTheThreadMayUse) {
    const std::vector<int> processors = allowedProcessors();
    ASSERT_FALSE(processors.empty());
    for (const std::size_t count : {std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
        if (count > processors.size()) continue;
        std::size_t cores = 0;
        std::size_t threads = 0;
        bool held = false;
        std::thread([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (std::size_t i = 0; i < count; ++i) CPU_SET(processors[i], &set);
            held = ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
            cores = CoreParallelism::cores();
            threads = CoreParallelism::allocatingThreads();
        }).join();
        ASSERT_TRUE(held) << count;
        EXPECT_EQ(cores, count);
        EXPECT_EQ(threads, std::min<std::size_t>(count, CoreParallelism::allocatingThreadLimit));
    }
    static_assert(CoreParallelism::allocatingThreadLimit < CoreParallelism::heapArenas);
    EXPECT_EQ(CoreParallelism::cores(), processors.size());
}

}  // namespace
}  // namespace orvane
