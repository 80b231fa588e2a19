#include "CorePlatform/Analysis/AnalysisPlatformEnvironment.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "CoreDomain/Analysis/NativeMeetingCategoriesProvider.hpp"
#include "CoreDomain/Analysis/NativeMeetingTopicsProvider.hpp"
#include "support/TempFiles.hpp"
#include "support/Unprivileged.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace analysis_platform_tests {

namespace fs = std::filesystem;

TEST(AnalysisPlatformEnvironment, FixtureCompanionsAndStandIns) {
    test::TempFolder fixture;
    fs::copy_file(test::builtPath(ORVANE_ANALYSIS_DOUBLE), fixture / "orvane-meeting-topics");
    fs::permissions(fixture / "orvane-meeting-topics", fs::perms::owner_all);
    // Without an execute bit a file is no substitute, for root too.
    fs::copy_file(test::builtPath(ORVANE_ANALYSIS_DOUBLE), fixture / "orvane-meeting-chapters");
    // Set explicitly because copy_file carries over the permissions of its source, which can be
    // run.
    fs::permissions(fixture / "orvane-meeting-chapters", fs::perms::owner_read | fs::perms::owner_write);
    auto files = std::make_shared<const PosixCoreFileSystem>();

    const AnalysisEnvironment environment =
        AnalysisPlatformEnvironment::environment(files, "/opt/orvane", fixture.path().string());
    EXPECT_EQ(environment.topicsExecutable, (fixture / "orvane-meeting-topics").string());
    EXPECT_EQ(environment.categoriesExecutable, "/opt/orvane/orvane-meeting-categories");
    EXPECT_EQ(environment.chaptersExecutable, "/opt/orvane/orvane-meeting-chapters");
    EXPECT_EQ(environment.titlesExecutable, "/opt/orvane/orvane-meeting-titles");
    // Only topics counts: the chapters file is present in the fixture but cannot be executed, so
    // its path above stays beside the core.
    EXPECT_EQ(environment.standIns, (std::set<std::string, std::less<>>{"topics"}));
    EXPECT_EQ(environment.platformFor("topics"), AnalysisPlatform::standIn);
    EXPECT_EQ(environment.platformFor("categories"), AnalysisPlatformEnvironment::platform());
    EXPECT_TRUE(environment.processEnvironment.contains("PATH"));
    // Shows that the clock counts milliseconds; the same moment in seconds would be a thousand
    // times smaller and fail.
    EXPECT_GT(environment.nowMs(), 1'700'000'000'000);
    EXPECT_NE(environment.makeID(), environment.makeID());
    EXPECT_EQ(AnalysisPlatformEnvironment::fixtureEvents(*files, "/opt/orvane", fixture.path().string()),
              (std::vector<std::string>{"recording_fixture_categories_real", "recording_fixture_topics_stand_in",
                                        "recording_fixture_chapters_real", "recording_fixture_titles_real"}));

    // The stand-in runs here; the feature beside the core is refused for the platform.
    EXPECT_EQ(*NativeMeetingTopicsProvider(environment).readiness(nullptr)["code"]->string(), "available");
    EXPECT_EQ(*NativeMeetingCategoriesProvider(environment).readiness(nullptr)["code"]->string(), "unsupported_os");

    const AnalysisEnvironment plain = AnalysisPlatformEnvironment::environment(files, "/opt/orvane", std::nullopt);
    EXPECT_TRUE(plain.standIns.empty());
    EXPECT_EQ(plain.topicsExecutable, "/opt/orvane/orvane-meeting-topics");
}

TEST(AnalysisPlatformEnvironment, PlatformFactsOfThisMachine) {
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    const AnalysisPlatform platform = AnalysisPlatformEnvironment::platform();
    // These tests run on Linux, where there is no Darwin version to report.
    EXPECT_FALSE(platform.isMacOS);
    EXPECT_EQ(platform.darwinMajor, std::nullopt);
    // machine is a character array, so it is made a string first to compare the text and not two
    // addresses.
    EXPECT_EQ(platform.isArm64, std::string(names.machine) == "aarch64");
}

TEST(AnalysisPlatformEnvironment, ProcessFactsTellRunningFromEndedProcesses) {
    const AnalysisJobProcesses processes = AnalysisPlatformEnvironment::processes();
    EXPECT_EQ(processes.pid, ::getpid());
    EXPECT_TRUE(processes.exists(processes.pid));
    const pid_t child = ::fork();
    // _exit ends the child without the exit handlers and stream flushing of the test program it
    // was copied from.
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    // Until it is waited for, an ended child keeps its process number and can still be signalled,
    // so the check below needs this wait.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_FALSE(processes.exists(child)) << "a reaped child no longer runs";
    // Signalling another user's process is refused, yet it runs.
    EXPECT_EQ(testing::runUnprivileged([&] { return processes.exists(1) ? 0 : 1; }), 0);
}

}  // namespace analysis_platform_tests
}  // namespace orvane
