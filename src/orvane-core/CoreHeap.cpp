/*
 * Hands glibc the process-wide heap settings through mallopt, which returns 1 when it takes a
 * value.
 */
#include "orvane-core/CoreHeap.hpp"

#include <malloc.h>

namespace orvane {

bool CoreHeap::configure() noexcept {
    // All three calls run before the results are joined, so one refused setting does not keep the
    // others from being applied.
    const bool mapped = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(mmapThresholdBytes)) == 1;
    const bool trimmed = ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(trimThresholdBytes)) == 1;
    const bool shared = ::mallopt(M_ARENA_MAX, maximumArenas) == 1;
    return mapped && trimmed && shared;
}

}  // namespace orvane
