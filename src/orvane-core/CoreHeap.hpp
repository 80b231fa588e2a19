#pragma once

#include <cstddef>

#include "CoreDomain/Threads/CoreParallelism.hpp"

namespace orvane {

// The allocator settings of the core process. glibc by default hands freed heap
// back to the system as soon as 128 KiB lie free at its top, and raises that
// bar only after a large block has been freed once; a long-lived process that
// decodes a large record, frees it and decodes the next one pays page faults
// for the same memory every round. The core starts at the steady state glibc
// would reach after its largest mapped block: blocks up to 32 MiB come from the
// heap, and up to 64 MiB may lie free before it is trimmed.
//
// That bar holds for every arena. A thread's arena is a chain of heaps of at
// most 64 MiB each, so the free top of a heap never reaches the bar and is not
// trimmed; only a heap left wholly free at the end of the chain is given back,
// and an arena keeps most of what it ever held. Calls run on threads of their
// own, and glibc opens up to eight arenas per processor as they overlap, so the
// core would grow with every new mix of calls; a few arenas are shared instead,
// which bounds what freed memory can hold.
struct CoreHeap {
    static constexpr std::size_t mmapThresholdBytes = 32u << 20;
    static constexpr std::size_t trimThresholdBytes = 64u << 20;
    // Work split over threads takes fewer threads than this.
    static constexpr int maximumArenas = CoreParallelism::heapArenas;

    // Call first thing in main, before any thread starts. False when the
    // allocator refused a setting (another allocator, such as a sanitizer's).
    static bool configure() noexcept;
};

}  // namespace orvane
