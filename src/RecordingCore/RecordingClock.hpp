#pragma once

#include <chrono>
#include <string>

namespace orvane {

// Instants of the recording model: ISO-8601 UTC with milliseconds and "Z",
// for example 2025-01-31T09:05:07.250Z.
struct OrvaneRecordingClock {
    using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

    static std::string now();
    // Whole milliseconds; finer parts are dropped.
    static std::string string(std::chrono::system_clock::time_point time);
};

}  // namespace orvane
