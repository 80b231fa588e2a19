#pragma once

#include <cstdlib>
#include <string_view>

namespace orvane::bench {

// Whether the long benchmarks run at their full size: ORVANE_BENCH_FULL=1.
// By default they run a smaller one that ends in seconds, whose ratios are
// noisier but of the same work.
inline bool fullSize() {
    const char* full = std::getenv("ORVANE_BENCH_FULL");
    return full != nullptr && std::string_view(full) == "1";
}

}  // namespace orvane::bench
