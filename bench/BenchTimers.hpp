#pragma once

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

namespace orvane::bench {

// Wall time since `since`, in seconds.
inline double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Processor time of the calling thread, the kernel's share included: on a
// loaded machine it leaves out the time spent waiting for a processor.
inline double threadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Processor time of the whole process, every thread and the kernel's share
// included: for work that runs on threads the caller does not own.
inline double processSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The middle value (the upper one of an even count); robust against the
// outliers of a shared machine. Not for an empty list.
inline double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

}  // namespace orvane::bench
