/*
 * Checks the environment that AccountPlatform::environment builds from a profile path, an identity
 * and an optional fixture folder. The development flag follows the identity and standIns follows
 * the fixture. With a fixture, now() takes its time from account-clock.json at each call and falls
 * back to the wall clock when the file holds no acceptable number.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "CorePlatform/Account/AccountPlatform.hpp"
#include "CorePlatform/Secrets/UnavailableStorageKey.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace account_platform_tests {

std::int64_t wallNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The tests only need a sealer to pass in; none of them seals or opens anything with it.
CoreSealer noKeys() { return CoreSealer(std::make_shared<UnavailableStorageKey>()); }

TEST(AccountPlatform, FlagsFollowTheIdentityAndTheFixture) {
    test::TempFolder fixture("orvane-account-platform");
    const auto development =
        AccountPlatform::environment("/profile", CoreHelloIdentity::development, std::nullopt, noKeys());
    EXPECT_EQ(development.settingsDirectory, "/profile");
    EXPECT_TRUE(development.development);
    EXPECT_FALSE(development.standIns);
    ASSERT_TRUE(development.fileSystem && development.http && development.loopback);
    const auto production =
        AccountPlatform::environment("/profile", CoreHelloIdentity::production, fixture.path().string(), noKeys());
    EXPECT_FALSE(production.development);
    EXPECT_TRUE(production.standIns);

    // Without a fixture: the wall clock in whole milliseconds.
    const std::int64_t before = wallNow();
    // Read between two wall readings, so the bounds hold however slowly the test runs.
    const std::int64_t now = development.now();
    EXPECT_GE(now, before);
    EXPECT_LE(now, wallNow());
}

TEST(AccountPlatform, TheFixtureClockIsReadAtEveryReading) {
    test::TempFolder fixture("orvane-account-platform");
    const auto environment =
        AccountPlatform::environment("/profile", CoreHelloIdentity::development, fixture.path().string(), noKeys());
    const std::int64_t wallFloor = wallNow();
    struct Reading {
        std::optional<std::string> file;
        std::optional<std::int64_t> expected;  // none: the wall clock
    };
    // The largest number accepted is 2^53 - 1, up to which a double holds each whole number
    // exactly; one more falls back to the wall clock. So does the last reading, whose JSON is
    // complete but followed by 5000 spaces.
    const std::vector<Reading> readings = {
        {std::nullopt, std::nullopt},
        {R"({"nowMs":0})", 0},
        {R"({"nowMs":1700000000123})", 1'700'000'000'123},
        {R"({"nowMs":9007199254740991})", 9'007'199'254'740'991},
        {R"({"nowMs":9007199254740992})", std::nullopt},
        {R"({"nowMs":1.5})", std::nullopt},
        {R"({"nowMs":-1})", std::nullopt},
        {R"({"nowMs":"5"})", std::nullopt},
        {R"({"wallMs":5})", std::nullopt},
        {R"({"nowMs":)", std::nullopt},
        {R"({"nowMs":42})" + std::string(5000, ' '), std::nullopt},
    };
    for (const Reading& reading : readings) {
        SCOPED_TRACE(reading.file.value_or("no file"));
        // Removed first so that a reading without a file finds none, wherever it stands in the
        // list.
        std::filesystem::remove(fixture / "account-clock.json");
        if (reading.file) std::ofstream(fixture / "account-clock.json") << *reading.file;
        const std::int64_t now = environment.now();
        if (reading.expected) {
            EXPECT_EQ(now, *reading.expected);
        } else {
            EXPECT_GE(now, wallFloor);
            EXPECT_LE(now, wallNow());
        }
    }
}

}  // namespace account_platform_tests
}  // namespace orvane
