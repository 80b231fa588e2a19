#pragma once

#include <cstddef>

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; Debian ships its header only with clang.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace orvane::test {

// Heap bytes the process holds now. Under AddressSanitizer freed blocks wait
// in its quarantine, so its own count of live allocations is read instead of
// the process size; tests compare two readings around many large calls.
inline std::size_t liveHeapBytes() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace orvane::test
