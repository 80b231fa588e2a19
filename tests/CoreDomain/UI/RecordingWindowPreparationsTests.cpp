#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/UI/RecordingWindowPreparations.hpp"

namespace orvane {
namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

struct Preparations {
    std::atomic<double> nowMs{0};
    RecordingWindowPreparations window{[this] { return nowMs.load(); }};
};

TEST(RecordingWindowPreparationsTest, ConcurrentRequestsForALocaleShareOneRun) {
    Preparations p;
    Gate started, release;
    std::atomic<int> runs{0};
    auto run = [&] {
        ++runs;
        started.open();
        release.wait();
        return JSValue::obj({{"status", "ready"}});
    };
    JSValue first, second;
    std::thread runner([&] { first = p.window.prepare("en-US", run); });
    started.wait();
    std::thread joiner([&] { second = p.window.prepare("en-US", [&] {
        ++runs;
        return JSValue("second run");
    }); });
    // Another locale runs on its own, while the first is held.
    EXPECT_EQ(p.window.prepare("fr-FR", [] { return JSValue("fr"); }), JSValue("fr"));
    while (p.window.joined("en-US") != 1) std::this_thread::yield();
    release.open();
    runner.join();
    joiner.join();
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(first, JSValue::obj({{"status", "ready"}}));
    EXPECT_EQ(second, first);
    EXPECT_EQ(p.window.running(), 0u);
    // Once answered, the next request prepares again.
    EXPECT_EQ(p.window.prepare("en-US", [] { return JSValue("again"); }), JSValue("again"));
}

TEST(RecordingWindowPreparationsTest, AFailedRunReleasesItsJoiners) {
    Preparations p;
    Gate started, release;
    std::thread runner([&] {
        EXPECT_THROW(p.window.prepare("de", [&]() -> JSValue {
            started.open();
            release.wait();
            throw std::runtime_error("lost");
        }),
                     std::runtime_error);
    });
    started.wait();
    std::thread joiner([&] { EXPECT_THROW(p.window.prepare("de", [] { return JSValue(); }), std::runtime_error); });
    while (p.window.joined("de") != 1) std::this_thread::yield();
    release.open();
    runner.join();
    joiner.join();
    EXPECT_EQ(p.window.running(), 0u);
}

TEST(RecordingWindowPreparationsTest, ProgressGoesOutOnlyWhenWhatIsShownChanges) {
    Preparations p;
    EXPECT_FALSE(p.window.progress("en-US", 1, 4)) << "no preparation in flight";
    Gate started, release;
    std::vector<std::string> sent;
    std::thread runner([&] { p.window.prepare("en-US", [&] {
        started.open();
        release.wait();
        return JSValue();
    }); });
    started.wait();
    auto report = [&](double completed, double total, double atMs) {
        p.nowMs = atMs;
        auto progress = p.window.progress("en-US", completed, total);
        sent.push_back(progress ? progress->compact() : "-");
    };
    report(0, 0, 0);
    report(5, 4, 0);
    report(notANumber, 4, 0);
    report(0, 64, 0);
    report(0, 64, 1000);
    report(2, 64, 8000);
    report(2, 64, 9000);
    report(100, 100, 10000);
    EXPECT_FALSE(p.window.progress("fr", 1, 2)) << "another locale";
    release.open();
    runner.join();
    const std::vector<std::string> expected{
        "-",
        "-",
        "-",
        R"({"locale":"en-US","percent":0,"remainingSeconds":null})",
        "-",
        R"({"locale":"en-US","percent":3,"remainingSeconds":248})",
        "-",
        R"({"locale":"en-US","percent":99,"remainingSeconds":null})",
    };
    EXPECT_EQ(sent, expected);
    EXPECT_FALSE(p.window.progress("en-US", 1, 2)) << "dropped once answered";
}

}  // namespace
}  // namespace orvane
