#pragma once

#include <cstddef>

namespace orvane {

// How many threads work split over several of them runs on.
struct CoreParallelism {
    // The allocator arenas of the core process, which CoreHeap sets: threads
    // beyond that many, each building and freeing values, wait on the
    // arenas' locks more than they work.
    static constexpr int heapArenas = 4;

    // The processors this process may run on (its affinity, as taskset or a
    // container sets it), at least one.
    static std::size_t cores() noexcept;
    // Threads for work that allocates on each: cores(), at most heapArenas.
    static std::size_t allocatingThreads() noexcept;
};

}  // namespace orvane
