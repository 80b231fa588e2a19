#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "support/CapturedLog.hpp"

namespace orvane::release_guard_test {

struct ReleaseFault : std::runtime_error {
    ReleaseFault() : std::runtime_error("lock file /home/someone/.lock") {}
};

struct Counted {
    int runs = 0;
    bool fails = false;
    void operator()() {
        ++runs;
        if (fails) throw ReleaseFault();
    }
};

using Guard = CoreReleaseGuard<std::function<void()>>;

// A scope that takes a slot, runs `body` and, unless it asks to leave early
// or throws, goes on to a later step before its end.
void scope(int& runs, bool& reachedEnd, const std::function<bool(Guard&)>& body) {
    Guard guard("test_release_failed", "giving back a test slot", [&] { ++runs; });
    if (body(guard)) return;
    reachedEnd = true;
}

// Each way out of a scope that took something, and how often the release ran.
TEST(CoreReleaseGuardTest, ReleasesOnceOnEveryExitUnlessDismissed) {
    struct Case {
        const char* name;
        std::function<bool(Guard&)> body;
        int runs;
        bool reachedEnd;
    };
    const std::vector<Case> cases{
        {"the scope ends", [](Guard&) { return false; }, 1, true},
        {"an early return", [](Guard&) { return true; }, 1, false},
        {"an exception leaves", [](Guard&) -> bool { throw std::logic_error("body"); }, 1, false},
        {"released explicitly",
         [](Guard& guard) {
             guard.release();
             return false;
         },
         1, true},
        {"released twice",
         [](Guard& guard) {
             guard.release();
             guard.release();
             return false;
         },
         1, true},
        {"released, then an exception leaves",
         [](Guard& guard) -> bool {
             guard.release();
             throw std::logic_error("body");
         },
         1, false},
        {"dismissed",
         [](Guard& guard) {
             guard.dismiss();
             return false;
         },
         0, true},
        {"dismissed, then an early return",
         [](Guard& guard) {
             guard.dismiss();
             return true;
         },
         0, false},
        {"dismissed, then an exception leaves",
         [](Guard& guard) -> bool {
             guard.dismiss();
             throw std::logic_error("body");
         },
         0, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        int runs = 0;
        bool reachedEnd = false;
        try {
            scope(runs, reachedEnd, test.body);
        } catch (const std::logic_error&) {
        }
        EXPECT_EQ(runs, test.runs);
        EXPECT_EQ(reachedEnd, test.reachedEnd);
    }
}

// On the success path the caller sees the failed release, and it is not tried again.
TEST(CoreReleaseGuardTest, AnExplicitReleasePropagatesItsFailureAndDoesNotRunAgain) {
    testing::CapturedLog log;
    Counted counted{0, true};
    {
        CoreReleaseGuard guard("test_release_explicit_failed", "giving back a test slot", std::ref(counted));
        EXPECT_THROW(guard.release(), ReleaseFault);
        EXPECT_FALSE(guard.armed());
    }
    EXPECT_EQ(counted.runs, 1);
    EXPECT_TRUE(log.events("test_release_explicit_failed").empty());
}

// The release run by the destructor never throws, whatever the scope leaves
// with: its failure becomes one warning naming the type, never the text.
TEST(CoreReleaseGuardTest, TheDestructorSwallowsAndLogsAFailedRelease) {
    testing::CapturedLog log;
    Counted counted{0, true};
    EXPECT_NO_THROW(
        { CoreReleaseGuard guard("test_release_end_failed", "giving back a test slot", std::ref(counted)); });
    EXPECT_THROW(
        {
            CoreReleaseGuard guard("test_release_unwind_failed", "giving back a test slot", std::ref(counted));
            throw std::logic_error("body");
        },
        std::logic_error);
    EXPECT_EQ(counted.runs, 2);
    for (const char* event : {"test_release_end_failed", "test_release_unwind_failed"}) {
        SCOPED_TRACE(event);
        const auto lines = log.events(event);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(testing::CapturedLog::text(lines[0], "error"), "orvane::release_guard_test::ReleaseFault");
        EXPECT_EQ(testing::CapturedLog::text(lines[0], "activity"), "giving back a test slot");
    }
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find("someone"), std::string::npos) << line;
}

}  // namespace orvane::release_guard_test
