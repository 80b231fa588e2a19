/*
 * Checks which calendar companion and which clock the platform chooses, with and without a fixture
 * folder. Each test fills temporary folders with a copied double and small JSON files, then reads
 * access and time through the environment it gets back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "CoreDomain/Calendar/CalendarEnvironment.hpp"
#include "CorePlatform/Calendar/CalendarPlatform.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Recording/RecordingPlatform.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace calendar_platform_tests {

namespace fs = std::filesystem;

// The double in the fixture folder, with its scenario beside it.
void placeDouble(const fs::path& folder, const std::string& access) {
    // The copy keeps the execute bit, without which the double would not be chosen. An existing
    // target makes copy_file throw, so the second test removes its file first.
    fs::copy_file(test::builtPath(ORVANE_CALENDAR_DOUBLE), folder / "orvane-calendar");
    // The temporary stream closes at the end of the statement, so the scenario is on disk before
    // the double can run.
    std::ofstream(folder / "orvane-calendar.json") << R"({"access":")" << access << R"("})";
}

TEST(CalendarPlatform, TheFixtureProvidesTheCompanionAndTheClock) {
    test::TempFolder fixture{"orvane-calendar-fixture"};
    test::TempFolder settings{"orvane-calendar-settings"};
    const PosixCoreFileSystem files;
    placeDouble(fixture.path(), "denied");
    std::ofstream(fixture / "calendar-clock.json") << R"({"nowMs":1700000000000})";

    const auto helper = CalendarPlatform::helper(files, "/opt/orvane", fixture.path().string());
    EXPECT_EQ(helper.path, (fixture / "orvane-calendar").string());
    EXPECT_TRUE(helper.standIn);
    // The entry's fixture event comes from the same rule.
    EXPECT_EQ(RecordingPlatform::fixtureEvents(files, "/opt/orvane", fixture.path().string()).back(),
              "recording_fixture_calendar_stand_in");

    const CalendarEnvironment environment =
        CalendarPlatform::environment(files, settings.path().string(), "/opt/orvane", fixture.path().string());
    EXPECT_EQ(environment.settingsDirectory, settings.path().string());
    EXPECT_EQ(environment.calendar->access(), CalendarAccess::denied);
    EXPECT_EQ(environment.now(), 1'700'000'000'000);
    // Rewritten after the environment was made: the clock reads the file again on a later call,
    // and 0 is a valid time, not a missing one.
    std::ofstream(fixture / "calendar-clock.json", std::ios::trunc) << R"({"nowMs":0})";
    EXPECT_EQ(environment.now(), 0);
}

TEST(CalendarPlatform, WithoutAFixtureTheCompanionBesideTheCoreAndTheWallClock) {
    test::TempFolder folder{"orvane-calendar-core"};
    const PosixCoreFileSystem files;
    // A fixture file without the execute bit is no substitute.
    std::ofstream(folder / "orvane-calendar") << "#!/bin/sh\n";
    fs::permissions(folder / "orvane-calendar", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(CalendarPlatform::helper(files, "/opt/orvane", folder.path().string()).standIn);

    // The same folder now stands as the core's own, and its file without the execute bit gives no
    // calendar there either.
    const auto missing = CalendarPlatform::environment(files, "/settings", folder.path().string(), std::nullopt);
    EXPECT_EQ(missing.calendar->access(), CalendarAccess::unavailable);
    // Readings before and after bracket the tested one, so no tolerance is needed.
    const auto before = CalendarPlatform::wallClockMs();
    const auto now = missing.now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, CalendarPlatform::wallClockMs());

    // A conforming companion beside the core is used with no other change.
    fs::remove(folder / "orvane-calendar");
    placeDouble(folder.path(), "full-access");
    const auto beside = CalendarPlatform::environment(files, "/settings", folder.path().string(), std::nullopt);
    EXPECT_EQ(beside.calendar->access(), CalendarAccess::fullAccess);
}

}  // namespace calendar_platform_tests
}  // namespace orvane
