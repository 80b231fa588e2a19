/*
 * Assembles the calendar environment for this platform from a helper executable, a process runner
 * and a copy of the core's environment variables. The helper is picked by the same rule as the
 * recording companions. With a fixture folder the clock is the fixture's even when the folder
 * holds no usable helper and the real one is chosen.
 */
#include <memory>

#include "CoreDomain/Calendar/CalendarEnvironment.hpp"
#include "CoreDomain/Calendar/EventKitCalendar.hpp"
#include "CorePlatform/Calendar/CalendarPlatform.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "CorePlatform/Recording/RecordingPlatform.hpp"

namespace orvane {

// RecordingPlatform::fixtureEvents reports on calendarName while helper() resolves helperName; if
// the two differed, the event would describe another file than the one run.
static_assert(CalendarPlatform::helperName == RecordingPlatform::calendarName);

RecordingCompanion CalendarPlatform::helper(const CoreProcessFileSystem& fileSystem,
                                            const std::string& executableDirectory,
                                            const std::optional<std::string>& fixture) {
    return RecordingPlatform::companion(fileSystem, executableDirectory, fixture, helperName);
}

CalendarEnvironment CalendarPlatform::environment(const CoreProcessFileSystem& fileSystem,
                                                  const std::string& settingsDirectory,
                                                  const std::string& executableDirectory,
                                                  const std::optional<std::string>& fixture) {
    auto calendar = std::make_shared<EventKitCalendar>(helper(fileSystem, executableDirectory, fixture).path,
                                                       std::make_shared<PosixProcessRunner>(),
                                                       RecordingPlatform::processEnvironment());
    return {settingsDirectory, std::move(calendar),
            fixture ? fixtureClock(*fixture, std::string(clockName)) : std::function<std::int64_t()>(wallClockMs)};
}

}  // namespace orvane
