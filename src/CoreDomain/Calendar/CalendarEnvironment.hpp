#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "CoreDomain/Calendar/LocalCalendarReading.hpp"

namespace orvane {

// What the calendar area needs of the system, built by the platform layer.
struct CalendarEnvironment {
    // Absolute.
    std::string settingsDirectory;
    std::shared_ptr<LocalCalendarReading> calendar;
    // Epoch milliseconds.
    std::function<std::int64_t()> now;
};

}  // namespace orvane
