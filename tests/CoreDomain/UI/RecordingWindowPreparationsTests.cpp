/*
 * Checks that requests to prepare the same locale share one run and its outcome, and that progress
 * is reported only while a run is in flight. The tests hold a run open with two gates: "started"
 * shows that it has begun, and "release" lets it end. In between they wait until joined() counts
 * the expected requests, so that these meet the run in flight and do not start their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/UI/RecordingWindowPreparations.hpp"
#include "CoreDomain/UI/UIGatewayError.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// A window on a clock that the test sets. The time is declared before the window, whose clock
// reads it, so it exists for as long as the window does. It is atomic because runs and reports are
// on different threads.
struct Preparations {
    std::atomic<double> nowMs{0};
    RecordingWindowPreparations window{[this] { return nowMs.load(); }};
};

TEST(RecordingWindowPreparationsTest, ConcurrentRequestsForALocaleShareOneRun) {
    Preparations p;
    Gate started, release;
    std::atomic<int> runs{0};
    // Stays in flight until the test opens "release", and counts itself so that a second run would
    // show.
    auto run = [&] {
        ++runs;
        started.open();
        release.wait();
        return JSValue::obj({{"status", "ready"}});
    };
    JSValue first, second;
    std::thread runner([&] { first = p.window.prepare("en-US", run); });
    EXPECT_TRUE(started.waitUntil(Gate::Clock::now() + testing::generousWait))
        << testing::waitedFor("the run to start");
    std::thread joiner([&] {
        // This work must not be run. If it were, the count would be 2 and the answer "second run".
        second = p.window.prepare("en-US", [&] {
            ++runs;
            return JSValue("second run");
        });
    });
    // Another locale runs on its own, while the first is held.
    EXPECT_EQ(p.window.prepare("fr-FR", [] { return JSValue("fr"); }), JSValue("fr"));
    // Without this wait the run could end before the second request arrives, which would then
    // rightly start a run of its own.
    EXPECT_TRUE(
        testing::cameWithin([&] { return p.window.joined("en-US") == 1; }, "the second request to join the run"));
    release.open();
    runner.join();
    joiner.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(first, JSValue::obj({{"status", "ready"}}));
    EXPECT_EQ(second, first);
    // Both requests have returned by now, so the finished run must no longer be counted.
    EXPECT_EQ(p.window.running(), 0u);
    // Once answered, the next request prepares again.
    EXPECT_EQ(p.window.prepare("en-US", [] { return JSValue("again"); }), JSValue("again"));
}

TEST(RecordingWindowPreparationsTest, AFailedRunReleasesItsJoiners) {
    Preparations p;
    Gate started, release;
    std::thread runner([&] {
        // The lambda names its return type because it only throws, and would otherwise be deduced
        // as void.
        EXPECT_THROW(p.window.prepare("de",
                                      [&]() -> JSValue {
                                          started.open();
                                          release.wait();
                                          throw std::runtime_error("lost");
                                      }),
                     std::runtime_error);
    });
    EXPECT_TRUE(started.waitUntil(Gate::Clock::now() + testing::generousWait))
        << testing::waitedFor("the run to start");
    // Its own work would succeed, so the exception can only have come from the run it joined.
    std::thread joiner([&] { EXPECT_THROW(p.window.prepare("de", [] { return JSValue(); }), std::runtime_error); });
    EXPECT_TRUE(testing::cameWithin([&] { return p.window.joined("de") == 1; }, "the second request to join the run"));
    release.open();
    runner.join();
    joiner.join();
    EXPECT_EQ(p.window.running(), 0u);
}

// The runner and each joiner get the gateway's failure as their own copy,
// with its message and code, never one object that they all read and free.
TEST(RecordingWindowPreparationsTest, EveryRequestOfAFailedRunGetsItsOwnCopyOfTheFailure) {
    Preparations p;
    Gate started, release;
    const std::string message = "Speech for this language could not be prepared in time.";
    std::vector<std::string> seen(4);
    // Atomic, because each thread polls the slots of all the others while they are being filled.
    std::vector<std::atomic<const void*>> objects(4);
    auto request = [&](std::size_t at, const std::function<JSValue()>& run) {
        try {
            p.window.prepare("it", run);
        } catch (const UIGatewayError& failure) {
            seen[at] = std::to_string(failure.rpcCode()) + " " + failure.message();
            // The failure is caught by reference, so this is the address of the exception object
            // itself and not of a local copy.
            objects[at] = &failure;
            // Held until every request has caught its own.
            const auto caught = [&] {
                return std::all_of(objects.begin(), objects.end(),
                                   [](const auto& one) { return one.load() != nullptr; });
            };
            // If one request let go of its failure early, the memory could be used again for the
            // next one, and two separate copies would show the same address.
            EXPECT_TRUE(testing::cameWithin(caught, "every request to catch its failure"));
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(request, 0, [&]() -> JSValue {
        started.open();
        release.wait();
        throw UIGatewayError(message, UIGatewayError::invalidParamsCode);
    });
    EXPECT_TRUE(started.waitUntil(Gate::Clock::now() + testing::generousWait))
        << testing::waitedFor("the run to start");
    // Requests 1 to 3 join the run of request 0, hence the count of 3 below.
    for (std::size_t at = 1; at < seen.size(); ++at) threads.emplace_back(request, at, [] { return JSValue(); });
    EXPECT_TRUE(
        testing::cameWithin([&] { return p.window.joined("it") == 3; }, "the other three requests to join the run"));
    release.open();
    for (auto& thread : threads) thread.join();
    for (const std::string& one : seen) EXPECT_EQ(one, "-32602 " + message);
    std::vector<const void*> distinct;
    for (const auto& one : objects) distinct.push_back(one.load());
    std::sort(distinct.begin(), distinct.end());
    // Sorting puts equal addresses side by side, so unique returns the end only if all four
    // differ.
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
}

// A report gives no value when it is refused, when it would show the same as before, or when its
// locale has no run in flight.
TEST(RecordingWindowPreparationsTest, ProgressGoesOutOnlyWhenWhatIsShownChanges) {
    Preparations p;
    EXPECT_FALSE(p.window.progress("en-US", 1, 4)) << "no preparation in flight";
    Gate started, release;
    std::vector<std::string> sent;
    std::thread runner([&] {
        p.window.prepare("en-US", [&] {
            started.open();
            release.wait();
            return JSValue();
        });
    });
    EXPECT_TRUE(started.waitUntil(Gate::Clock::now() + testing::generousWait))
        << testing::waitedFor("the run to start");
    // Sets the clock first, since the report takes its time from there. "-" stands for a report
    // that sent nothing.
    auto report = [&](double completed, double total, double atMs) {
        p.nowMs = atMs;
        auto progress = p.window.progress("en-US", completed, total);
        sent.push_back(progress ? progress->compact() : "-");
    };
    // The first three reports are not valid parts of a total. 0 of 64 is shown once and then not
    // repeated. 2 of 64 after 8 s gives 3 % and 8 * 62 / 2 = 248 s, which still holds at 9000. The
    // total of 100 then restarts the history, so 99 % goes out without a time.
    report(0, 0, 0);
    report(5, 4, 0);
    report(notANumber, 4, 0);
    report(0, 64, 0);
    report(0, 64, 1000);
    report(2, 64, 8000);
    report(2, 64, 9000);
    report(100, 100, 10000);
    EXPECT_FALSE(p.window.progress("fr", 1, 2)) << "another locale";
    // The run must have ended before the last check, which expects its progress to be gone.
    release.open();
    runner.join();
    const std::vector<std::string> expected{
        "-", "-",
        "-", R"({"locale":"en-US","percent":0,"remainingSeconds":null})",
        "-", R"({"locale":"en-US","percent":3,"remainingSeconds":248})",
        "-", R"({"locale":"en-US","percent":99,"remainingSeconds":null})",
    };
    EXPECT_EQ(sent, expected);
    EXPECT_FALSE(p.window.progress("en-US", 1, 2)) << "dropped once answered";
}

}  // namespace
}  // namespace orvane
