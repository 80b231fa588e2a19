#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// The calendar's platform factories. So far: the fixture clock, which the
// account environment uses too.
struct CalendarPlatform {
    static constexpr std::string_view clockName = "calendar-clock.json";
    // A fixture clock file larger than this is not read.
    static constexpr std::int64_t maximumClockFileBytes = 4096;

    // The wall clock in whole epoch milliseconds (the fraction dropped).
    static std::int64_t wallClockMs();
    // A clock value of a fixture file: a JSON number that is a whole number
    // from 0 to 2^53 - 1; none for anything else.
    static std::optional<std::int64_t> clockValue(const JSValue* value);
    // A clock that at every reading reads `name` in the fixture folder and
    // answers its "nowMs" when that is a clock value, else the wall clock.
    static std::function<std::int64_t()> fixtureClock(const std::string& fixture, const std::string& name);
    // A fixture clock file of at most 4,096 bytes as JSON; none when it is
    // missing, larger, unreadable or not JSON.
    static std::optional<JSValue> clockFile(const std::string& path);
};

}  // namespace orvane
