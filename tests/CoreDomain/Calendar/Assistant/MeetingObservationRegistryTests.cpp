/*
 * Checks how a registry merges the readings of several ports into one list of four slots in a
 * fixed surface order. Scripted ports hand it prepared readings and an injected clock pins the
 * time, so limits can be tested to the millisecond. A slot without a usable reading is expected to
 * hold an unavailable one, stamped with the time the caller passed to observeAll. The last two
 * tests cover threading: several ports are read off the caller's thread, a lone port on it, and
 * ConcurrentReads is run directly for order and exceptions.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "CoreDomain/Calendar/Assistant/ConcurrentReads.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingObservationRegistry.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"

namespace orvane {
namespace observation_registry_tests {

using Obs = MeetingObservation;
using S = MeetingSurface;
// Milliseconds since the epoch. Used both as the caller's time and as the base of the injected
// clock, so an offset such as now - 15'000 is an exact age.
constexpr std::int64_t now = 1'700'000'000'000;

// A port that answers from a script, after an optional sleep, and notes the
// thread it was called on.
class ScriptedPort : public MeetingObservationPort {
public:
    ScriptedPort(S surface, std::function<Obs()> script, std::chrono::milliseconds delay = {})
        : surface_(surface), script_(std::move(script)), delay_(delay) {}
    S surface() const override { return surface_; }
    Obs observe() override {
        // Noted before the sleep and the script, so the thread is known even when the script
        // throws.
        thread_ = std::this_thread::get_id();
        std::this_thread::sleep_for(delay_);
        return script_();
    }
    // A plain field without a lock: the tests read it after observeAll has returned, which relies
    // on the registry having finished with the port by then.
    std::thread::id thread_;

private:
    S surface_;
    std::function<Obs()> script_;
    std::chrono::milliseconds delay_;
};

// A reading the registry should keep: the application id is the surface's own and a joined state
// carries a call instance. The meeting key is absent, which is allowed, unlike an empty one.
Obs joinedOn(S surface, std::int64_t at) {
    return {surface, std::string(applicationId(surface)), Obs::State::joined, "c1", std::nullopt,
            at,      Obs::Evidence::joinedControl};
}

std::shared_ptr<ScriptedPort> port(S surface, std::function<Obs()> script, std::chrono::milliseconds delay = {}) {
    return std::make_shared<ScriptedPort>(surface, std::move(script), delay);
}

std::shared_ptr<ScriptedPort> reading(S surface, std::int64_t at) {
    return port(surface, [=] { return joinedOn(surface, at); });
}

// Follows the order of meetingSurfaceAllCases, which is also the slot order expected from
// observeAll. Without an application id, unavailable falls back to the surface's own.
std::vector<Obs> unavailableAll(std::int64_t at) {
    std::vector<Obs> all;
    for (auto surface : meetingSurfaceAllCases) all.push_back(Obs::unavailable(surface, std::nullopt, at));
    return all;
}

MeetingObservationRegistry::Clock fixed(std::int64_t at) {
    return [at] { return at; };
}

TEST(MeetingObservationRegistryTest, WithoutPortsEverySurfaceIsUnavailableAtTheCallersTime) {
    MeetingObservationRegistry registry;
    for (std::int64_t at : {std::int64_t{0}, now}) {
        auto observations = registry.observeAll(at);
        EXPECT_EQ(observations, unavailableAll(at));
        // Slot 2 is Zoom; the tests below also use 0 for Meet in Chrome and 3 for Teams.
        EXPECT_EQ(observations[2].applicationId, "us.zoom.xos");
    }
    auto wall = MeetingObservationRegistry::wallClockMs();
    // EXPECT_NEAR works on doubles, which hold a millisecond count of this size exactly. The one
    // second of tolerance covers the time between the two clock reads.
    EXPECT_NEAR(static_cast<double>(wall),
                static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count()),
                1000.0);
}

TEST(MeetingObservationRegistryTest, RefusesASecondPortOfOneSurface) {
    try {
        // The repeated surface is first and last, with another between them, so comparing
        // neighbours alone would miss it.
        MeetingObservationRegistry registry(
            {reading(S::zoomDesktop, now), reading(S::meetChrome, now), reading(S::zoomDesktop, now)});
        FAIL() << "constructed";
    } catch (const CalendarError& error) {
        EXPECT_EQ(error, CalendarError("Duplicate meeting observation adapter for zoom-desktop.", -32000));
    }
}

TEST(MeetingObservationRegistryTest, KeepsOnlyReadingsOfTheirSurfaceWithinTheTimeLimits) {
    // For a kept case the script runs twice, once in the registry and once for the expected value,
    // so it must give the same reading each time.
    struct Case {
        const char* name;
        std::int64_t clock;
        std::function<Obs()> script;
        bool kept;
    };
    // The rows fix an inclusive window. A reading may be 15,000 ms old but not 15,001. The upper
    // limit is 1,000 ms past the later of the caller's time and the clock: with the clock at now +
    // 5,000, now + 6,000 is kept and now + 6,001 is dropped, while a clock 60 s behind still lets
    // now + 1,000 through.
    const std::vector<Case> cases{
        {"15 s old", now, [] { return joinedOn(S::zoomDesktop, now - 15'000); }, true},
        {"15.001 s old", now, [] { return joinedOn(S::zoomDesktop, now - 15'001); }, false},
        {"1 s ahead", now, [] { return joinedOn(S::zoomDesktop, now + 1'000); }, true},
        {"1.001 s ahead", now, [] { return joinedOn(S::zoomDesktop, now + 1'001); }, false},
        {"ahead of a clock 5 s ahead", now + 5'000, [] { return joinedOn(S::zoomDesktop, now + 6'000); }, true},
        {"beyond a clock 5 s ahead", now + 5'000, [] { return joinedOn(S::zoomDesktop, now + 6'001); }, false},
        {"a slow clock never shortens the caller's limit", now - 60'000,
         [] { return joinedOn(S::zoomDesktop, now + 1'000); }, true},
        {"another application", now,
         [] {
             auto reading = joinedOn(S::zoomDesktop, now);
             // The id must match in full; one that merely starts with the right text is dropped.
             reading.applicationId = "us.zoom.xos2";
             return reading;
         },
         false},
        {"joined without an instance", now,
         [] {
             auto reading = joinedOn(S::zoomDesktop, now);
             reading.callInstanceId.reset();
             return reading;
         },
         false},
        {"an empty identifier", now,
         [] {
             auto reading = joinedOn(S::zoomDesktop, now);
             // Present but empty differs from absent: the helper's missing key is accepted, this
             // one is not.
             reading.meetingKey = "";
             return reading;
         },
         false},
        {"a negative time", now, [] { return joinedOn(S::zoomDesktop, -1); }, false},
        {"a throwing port", now, []() -> Obs { throw std::runtime_error("gone"); }, false},
    };
    for (const auto& each : cases) {
        // The Teams port shows that a dropped or throwing Zoom reading leaves its neighbour's slot
        // alone.
        MeetingObservationRegistry registry({port(S::zoomDesktop, each.script), reading(S::teamsDesktop, now)},
                                            fixed(each.clock));
        auto observations = registry.observeAll(now);
        // Stops the test on a short list, since the indexes below would run past its end.
        ASSERT_EQ(observations.size(), 4u) << each.name;
        if (each.kept)
            EXPECT_EQ(observations[2], each.script()) << each.name;
        else
            EXPECT_EQ(observations[2], Obs::unavailable(S::zoomDesktop, std::nullopt, now)) << each.name;
        EXPECT_EQ(observations[3], joinedOn(S::teamsDesktop, now)) << each.name;
        EXPECT_EQ(observations[0], Obs::unavailable(S::meetChrome, std::nullopt, now)) << each.name;
    }
}

TEST(MeetingObservationRegistryTest, AReadingOfAnotherSurfaceFillsOnlyItsOwnSlotAsUnavailable) {
    // The two Zoom readings differ by 1 ms. If the Teams port's reading leaked into slot 2, the
    // time there would be now instead of now - 1.
    MeetingObservationRegistry registry(
        {port(S::teamsDesktop, [] { return joinedOn(S::zoomDesktop, now); }), reading(S::zoomDesktop, now - 1)},
        fixed(now));
    auto observations = registry.observeAll(now);
    EXPECT_EQ(observations[3], Obs::unavailable(S::teamsDesktop, std::nullopt, now));
    EXPECT_EQ(observations[2], joinedOn(S::zoomDesktop, now - 1));
}

TEST(MeetingObservationRegistryTest, ReadsPortsConcurrentlyAndKeepsSurfaceOrder) {
    // A fixed seed gives the same delays, 0 to 39 ms, on each run.
    std::mt19937 random(7);
    for (int round = 0; round < 5; ++round) {
        std::vector<std::shared_ptr<ScriptedPort>> scripted;
        // Neither this order nor the order in which the sleeps end is the surface order, so the
        // result must be placed by surface.
        for (auto surface : {S::teamsDesktop, S::meetSafari, S::zoomDesktop, S::meetChrome}) {
            auto delay = std::chrono::milliseconds(random() % 40);
            scripted.push_back(port(
                surface, [=] { return joinedOn(surface, now - 1); }, delay));
        }
        // The iterator pair converts the pointers one by one, and scripted keeps its share of them
        // so that thread_ can be read afterwards.
        MeetingObservationRegistry registry({scripted.begin(), scripted.end()}, fixed(now));
        auto observations = registry.observeAll(now);
        for (std::size_t index = 0; index < 4; ++index)
            EXPECT_EQ(observations[index], joinedOn(meetingSurfaceAllCases[index], now - 1));
        for (const auto& each : scripted) EXPECT_NE(each->thread_, std::this_thread::get_id());
    }
    // A single port is read on the caller's thread: no thread for one read.
    auto single = reading(S::zoomDesktop, now);
    MeetingObservationRegistry registry({single}, fixed(now));
    registry.observeAll(now);
    EXPECT_EQ(single->thread_, std::this_thread::get_id());
}

TEST(ConcurrentReadsTest, GivesResultsInReadOrderAndNothingForAThrowingRead) {
    using Read = std::function<std::optional<int>()>;
    // No reads give an empty result.
    EXPECT_TRUE(ConcurrentReads::run(std::vector<Read>{}).empty());
    std::vector<Read> reads{[] { return 1; }, []() -> std::optional<int> { throw std::runtime_error("x"); },
                            [] {
                                // The sleep makes this read likely to finish last; its value
                                // belongs at index 2 because of its place in the list, not its
                                // finishing time.
                                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                return 3;
                            }};
    EXPECT_EQ(ConcurrentReads::run(reads), (std::vector<std::optional<int>>{1, std::nullopt, 3}));
    // A lone read that throws must also end as an empty result, with no exception reaching the
    // caller.
    EXPECT_EQ(ConcurrentReads::run(std::vector<Read>{reads[1]}), (std::vector<std::optional<int>>{std::nullopt}));
}

}  // namespace observation_registry_tests
}  // namespace orvane
