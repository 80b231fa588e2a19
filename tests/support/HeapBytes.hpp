#pragma once

#include <cstddef>

#include <malloc.h>

// g++ says __SANITIZE_ADDRESS__; clang says it only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_TEST_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(ORVANE_TEST_ADDRESS_SANITIZER)
// From the sanitizer runtime; Debian ships its header only with clang.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace orvane::test {

// Heap bytes the process holds now. Under AddressSanitizer freed blocks wait
// in its quarantine, so its own count of live allocations is read instead of
// the process size; tests compare two readings around many large calls.
inline std::size_t liveHeapBytes() {
#if defined(ORVANE_TEST_ADDRESS_SANITIZER)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace orvane::test
