#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/BoundedWaits.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A wait that gives up tells the test so, names what it waited for, and
// gives up only once its guard has passed; a wait whose event comes answers
// success. Every guard here is short, so a wait that never gives up shows
// as a hang only for that long.
TEST(BoundedWaitsTest, EachWaitGivesUpAtItsGuardWithWhatItWaitedFor) {
    constexpr std::chrono::milliseconds guard = 60ms;
    std::promise<void> never;
    const std::future<void> neverReady = never.get_future();
    const std::shared_future<void> neverReleased = std::promise<void>().get_future().share();
    std::promise<void> kept;
    const std::shared_future<void> keptReleased = kept.get_future().share();
    struct Row {
        const char* name;
        std::function<::testing::AssertionResult()> wait;
        // The failure's message, or empty where the wait succeeds.
        std::string gaveUp;
    };
    std::atomic<int> looks{0};
    const std::vector<Row> rows = {
        {"a condition that never holds",
         [&] { return testing::cameWithin([] { return false; }, "the sky to fall", guard); },
         "waited 60 ms for the sky to fall"},
        {"a condition that comes to hold",
         [&] { return testing::cameWithin([&] { return ++looks >= 3; }, "the third look", guard + 20s); }, ""},
        {"a future never set", [&] { return testing::readyWithin(neverReady, "the answer", guard); },
         "waited 60 ms for the answer"},
        {"a shared future never set", [&] { return testing::readyWithin(keptReleased, "the release", guard); },
         "waited 60 ms for the release"},
        {"a hold never released",
         [&] {
             return testing::heldUntil(keptReleased, guard) ? ::testing::AssertionSuccess()
                                                            : ::testing::AssertionFailure() << "not released";
         },
         "not released"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto began = Clock::now();
        const ::testing::AssertionResult result = row.wait();
        const auto waited = Clock::now() - began;
        if (row.gaveUp.empty()) {
            EXPECT_TRUE(result);
            continue;
        }
        EXPECT_FALSE(result);
        EXPECT_EQ(std::string(result.message()), row.gaveUp);
        EXPECT_GE(waited, guard) << "gave up before its guard";
        // Far above its own guard, so only a wait that ignored it comes here.
        EXPECT_LT(waited, testing::generousWait) << "gave up at the default guard instead of its own";
    }
    EXPECT_EQ(looks.load(), 3);

    // What a hold answers once its release came, or its promise went.
    kept.set_value();
    EXPECT_TRUE(testing::heldUntil(keptReleased, guard));
    EXPECT_TRUE(testing::readyWithin(keptReleased, "the release", guard));
    EXPECT_TRUE(testing::heldUntil(neverReleased, guard)) << "a promise that went lets its hold go";
    never.set_value();
    EXPECT_TRUE(testing::readyWithin(neverReady, "the answer", guard));
}

// A value that came is the future's; one that did not fails the test at the
// wait's own guard, and the fallback stands in.
TEST(BoundedWaitsTest, AValueComesOrTheFallbackStandsInAtTheGuard) {
    std::promise<std::string> answered;
    std::future<std::string> answer = answered.get_future();
    answered.set_value("answer");
    EXPECT_EQ(testing::valueWithin(answer, "the answer", std::string("fallback"), 60ms), "answer");

    std::promise<std::string> never;
    std::future<std::string> silence = never.get_future();
    std::string value;
    const auto began = Clock::now();
    EXPECT_NONFATAL_FAILURE(value = testing::valueWithin(silence, "the silence", std::string("fallback"), 60ms),
                            "waited 60 ms for the silence");
    EXPECT_LT(Clock::now() - began, testing::generousWait) << "gave up at the default guard instead of its own";
    EXPECT_EQ(value, "fallback");
}

// A call made aside answers its value or what it threw, and one still running
// when a passing test lets go of it is waited for.
TEST(BoundedWaitsTest, ACallAsideAnswersAsAFuture) {
    auto answered = testing::aside([] { return 7; });
    ASSERT_TRUE(testing::readyWithin(answered, "the call"));
    EXPECT_EQ(answered.get(), 7);
    auto failed = testing::aside([]() -> int { throw std::runtime_error("refused"); });
    EXPECT_THROW(failed.get(), std::runtime_error);

    std::promise<void> release;
    std::atomic<bool> returned{false};
    {
        auto held = testing::aside([&, released = release.get_future()] {
            released.wait();
            returned = true;
        });
        EXPECT_EQ(held.wait_for(20ms), std::future_status::timeout);
        release.set_value();
    }
    EXPECT_TRUE(returned) << "let go of before its call returned";
}

// A call still running when its test waits for its value past the bound,
// when a test that failed lets go of it, or when the test's body throws past
// it, ends the program with the failure and a message that says which,
// instead of waiting for it.
TEST(BoundedWaitsTest, ACallAsideNotReturnedEndsTheProgramWithWhatItWaitedFor) {
    struct Case {
        const char* name;
        std::function<void(testing::Aside<void>&)> body;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"its value waited for",
         [](testing::Aside<void>& stuck) { stuck.get(60ms); },
         {"waited 60 ms for a call made aside to return for its value; the program ends here"}},
        {"let go of by a failed test",
         [](testing::Aside<void>& stuck) { EXPECT_TRUE(testing::readyWithin(stuck, "the stuck call", 60ms)); },
         {"waited 60 ms for the stuck call",
          "waited 1 s for a call made aside to return once its test let go of it; the program ends here"}},
        {"passed by what the test threw",
         [](testing::Aside<void>&) { throw std::runtime_error("the cause"); },
         {"waited 1 s for a call made aside to return once its test threw an exception past it; the program "
          "ends here"}},
    };
    for (const Case& ending : cases) {
        SCOPED_TRACE(ending.name);
        // Through a pipe: a file on a full temporary disk would keep nothing the child wrote.
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        const auto began = Clock::now();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(ends[1], STDOUT_FILENO);
            ::dup2(ends[1], STDERR_FILENO);
            ::close(ends[0]);
            ::close(ends[1]);
            std::promise<void> never;
            std::shared_future<void> neverReleased = never.get_future().share();
            try {
                auto stuck = testing::aside([neverReleased] { neverReleased.wait(); });
                ending.body(stuck);
            } catch (...) {
            }
            std::_Exit(0);
        }
        ::close(ends[1]);
        // Read until the child's end closes, so that no amount it writes can fill the pipe and hold it.
        std::string text;
        for (const auto deadline = began + testing::generousWait; Clock::now() < deadline;) {
            pollfd watched{ends[0], POLLIN, 0};
            if (::poll(&watched, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = ::read(ends[0], chunk, sizeof chunk);
            if (n == 0 || (n < 0 && errno != EINTR)) break;
            if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(ends[0]);
        int status = 0;
        ASSERT_TRUE(testing::reapedWithin(child, &status, "the child whose call never returns"));
        EXPECT_LT(Clock::now() - began, testing::generousWait) << "the end waited for the call";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
        for (const std::string& said : ending.said) EXPECT_NE(text.find(said), std::string::npos) << text;
    }
}

TEST(BoundedWaitsTest, AWaitNamesItsGuardInSecondsOrMilliseconds) {
    EXPECT_EQ(testing::waitedFor("the core"), "waited 20 s for the core");
    EXPECT_EQ(testing::waitedFor("the core", 1500ms), "waited 1500 ms for the core");
    EXPECT_EQ(testing::waitedFor("the core", 3s), "waited 3 s for the core");
}

// A child that ends is reaped with its status; one still running at the
// guard is killed and reaped, so no test leaves a process behind.
TEST(BoundedWaitsTest, AChildNotEndedAtTheGuardIsKilledAndReaped) {
    const pid_t ending = ::fork();
    ASSERT_GE(ending, 0);
    if (ending == 0) ::_exit(3);
    int status = 0;
    EXPECT_TRUE(testing::reapedWithin(ending, &status, "the child that ends", 20s));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);

    const pid_t sleeping = ::fork();
    ASSERT_GE(sleeping, 0);
    if (sleeping == 0) {
        // Ends itself at a hang guard, so a reaper that never kills fails
        // below instead of hanging.
        ::alarm(20);
        for (;;) ::pause();
    }
    const auto began = Clock::now();
    const ::testing::AssertionResult reaped = testing::reapedWithin(sleeping, &status, "the sleeper", 60ms);
    EXPECT_GE(Clock::now() - began, 60ms) << "gave up before its guard";
    EXPECT_LT(Clock::now() - began, testing::generousWait) << "gave up at the default guard instead of its own";
    EXPECT_FALSE(reaped);
    EXPECT_EQ(std::string(reaped.message()), "waited 60 ms for the sleeper, then killed it");
    ASSERT_TRUE(WIFSIGNALED(status)) << "the sleeper was not killed";
    EXPECT_EQ(WTERMSIG(status), SIGKILL) << "the sleeper was not killed but ended at its own guard";
    // Reaped, not only killed: no child of that id is left to wait for.
    errno = 0;
    EXPECT_EQ(::waitpid(sleeping, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    const ::testing::AssertionResult stranger = testing::reapedWithin(::getpid(), nullptr, "no child", 60ms);
    EXPECT_FALSE(stranger);
    EXPECT_EQ(std::string(stranger.message()).rfind("could not wait for no child: ", 0), 0u) << stranger.message();
}

}  // namespace
}  // namespace orvane
