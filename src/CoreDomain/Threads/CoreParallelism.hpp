#pragma once

#include <cstddef>

namespace orvane {

// How many threads work split over several of them runs on.
struct CoreParallelism {
    // Threads that each build and free values: beyond this many they wait on
    // the allocator's locks more than they work.
    static constexpr int allocatingThreadLimit = 4;
    // The allocator arenas of the core process, which CoreHeap sets. Once all
    // exist, glibc hands a new thread the next arena whose lock it can take at
    // that moment; a busy thread holds its arena's lock only within each call,
    // so the try rarely tells, and with one arena for each such thread two of
    // them often shared one and took turns; twice as many makes that rare.
    static constexpr int heapArenas = 2 * allocatingThreadLimit;

    // The processors this process may run on (its affinity, as taskset or a
    // container sets it), at least one.
    static std::size_t cores() noexcept;
    // Threads for work that allocates on each: cores(), at most allocatingThreadLimit.
    static std::size_t allocatingThreads() noexcept;
};

}  // namespace orvane
