/*
 * Checks that a WorkThread runs its body under the given label and that an exception ends only
 * that thread, leaving a log entry. Each test joins its threads before it looks at what they left
 * behind.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "CoreDomain/Threads/CoreThreadName.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "support/CapturedLog.hpp"
#include "support/ThreadTraits.hpp"

namespace orvane {
namespace {

TEST(WorkThreadTest, RunsTheBodyUnderItsLabelAndTheSystemNameOfIt) {
    std::string label;
    std::string system;
    // The body writes to the locals by reference; join() makes those writes complete before they
    // are read.
    auto thread = WorkThread::start("orvane.work.prepare-for-recording", 1'048'576, [&] {
        label = WorkThread::currentLabel();
        system = test::currentThreadName();
    });
    thread.join();
    EXPECT_EQ(label, "orvane.work.prepare-for-recording");
    // Linux allows 15 bytes for a thread name, fewer than this label has, so the shortened form is
    // compared.
    EXPECT_EQ(system, CoreThreadName::system("orvane.work.prepare-for-recording"));
    // The label belongs to the started thread; the test's own has none.
    EXPECT_EQ(WorkThread::currentLabel(), "");
}

// A body that throws ends its thread, not the process; the log names the
// thread and the error's type, never its text.
TEST(WorkThreadTest, ABodyThatThrowsIsLoggedAndTheThreadEnds) {
    testing::CapturedLog log;
    WorkThread::start("orvane.test.failing", 262'144, [] { throw std::logic_error("private words"); }).join();
    WorkThread::start("orvane.test.failing", 262'144, [] { throw std::bad_alloc(); }).join();
    const auto lines = log.events("core_thread_failed");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(testing::CapturedLog::text(lines[0], "thread"), "orvane.test.failing");
    EXPECT_EQ(testing::CapturedLog::text(lines[0], "error"), "std::logic_error");
    EXPECT_EQ(testing::CapturedLog::text(lines[1], "error"), "std::bad_alloc");
    // Searches the whole log, not just the two events.
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find("private words"), std::string::npos);
}

}  // namespace
}  // namespace orvane
