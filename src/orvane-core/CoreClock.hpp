#pragma once

#include <cstdint>
#include <string>

namespace orvane {

// The clock and identifier functions the entry hands to handlers.
class CoreClock {
public:
    CoreClock() = delete;

    // Wall-clock time in whole epoch milliseconds (floored).
    static std::int64_t now();
    // A new random UUID, 36 characters, lower case.
    static std::string makeID();
};

}  // namespace orvane
