#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane {
struct CalendarEnvironment;
class CoreProcessFileSystem;
struct RecordingCompanion;
}  // namespace orvane

namespace orvane {

// The calendar's platform factories: the companion, the environment and the
// fixture clock, which the account environment uses too. The companion and
// the environment are in orvane_platform_calendar_environment, above the
// recording platform whose companion rule they share.
struct CalendarPlatform {
    static constexpr std::string_view helperName = "orvane-calendar";
    static constexpr std::string_view clockName = "calendar-clock.json";

    // "orvane-calendar" by the companion rule of every companion: the fixture
    // folder's executable file of that name, else the one beside the core.
    static RecordingCompanion helper(const CoreProcessFileSystem& fileSystem, const std::string& executableDirectory,
                                     const std::optional<std::string>& fixture);
    // The companion client over the resolved path with the core's own
    // environment variables; with a fixture folder, the clock of
    // "calendar-clock.json", else the wall clock.
    static CalendarEnvironment environment(const CoreProcessFileSystem& fileSystem,
                                           const std::string& settingsDirectory, const std::string& executableDirectory,
                                           const std::optional<std::string>& fixture);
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
