#include <gtest/gtest.h>

#include "support/CoreShell.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// The child-process side of the harness, driven with a shell script standing
// in for the core: frames echoed back, one log line, an exit status.
TEST(CoreShellTest, TalksToAChildProcessOverItsStandardStreams) {
    auto shell = testing::CoreShell::process(
        "/bin/sh", {"-c", R"(echo '{"event":"child_started","level":"info"}' >&2; cat; exit 3)"});
    ASSERT_GT(shell->pid(), 0);
    shell->request(JSONValue(1), "health.ping");
    JSONValue echoed = shell->frame();
    EXPECT_EQ(*echoed["method"], JSONValue("health.ping"));
    EXPECT_TRUE(shell->waitForLog("child_started"));
    shell->closeInput();
    EXPECT_EQ(shell->wait(), 3);
    EXPECT_FALSE(shell->frameText(1s));
    EXPECT_TRUE(shell->outputFinished());
}

TEST(CoreShellTest, ReportsAChildThatDoesNotEndInTime) {
    auto shell = testing::CoreShell::process("/bin/sh", {"-c", "exec sleep 30"});
    EXPECT_EQ(shell->wait(200ms), -1);
    ::kill(shell->pid(), SIGTERM);
    EXPECT_EQ(shell->wait(), 128 + SIGTERM);
}

}  // namespace
}  // namespace orvane
