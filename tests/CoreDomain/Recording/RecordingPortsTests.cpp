/*
 * Tests the small building blocks that recording code waits on and reads values with. Gate is a
 * latch that stays open, wait is a semaphore wait with a limit in seconds, and safeInteger reads
 * whole numbers from JSON. The last test covers errors, microphone health texts and the speech
 * provider. Tests that could block use generous time limits or release the waiting thread, so that
 * a fault appears as a failure and not as a hang.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <semaphore>
#include <thread>
#include <vector>

#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Recording/MicrophoneSink.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Recording/SpeechProvider.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(Gate, OpensOnceForEveryWaiter) {
    Gate opened;
    opened.open();
    // Opening a second time changes nothing.
    opened.open();
    const auto started = Gate::Clock::now();
    EXPECT_TRUE(opened.waitUntil(Gate::Clock::now() + 10min));
    // An open gate lets a waiter through even when its deadline has already passed: the state
    // counts before the time.
    EXPECT_TRUE(opened.waitUntil(Gate::Clock::now() - 1s));
    opened.wait();
    // Far within the ten minutes a wait would take; a guard against a hang.
    EXPECT_LT(Gate::Clock::now() - started, 30s);

    Gate closed;
    const auto before = Gate::Clock::now();
    EXPECT_FALSE(closed.waitUntil(before - 1s));
    // The deadline is counted from the moment taken before both waits, so the 50 ms check below
    // measures from the same point.
    EXPECT_FALSE(closed.waitUntil(before + 50ms));
    EXPECT_GE(Gate::Clock::now() - before, 50ms);

    Gate shared;
    std::vector<std::thread> waiters;
    std::atomic<int> passed{0};
    for (int index = 0; index < 4; ++index) {
        waiters.emplace_back([&] { passed += shared.waitUntil(Gate::Clock::now() + 30s) ? 1 : 0; });
    }
    std::thread plain([&] {
        shared.wait();
        ++passed;
    });
    // Gives the threads time to start waiting, so that the opening really has to wake them. The
    // result does not depend on it, since a late thread finds the gate open.
    std::this_thread::sleep_for(20ms);
    shared.open();
    // A waiter the open missed would hold its join for ever: the test stops here
    // instead, its threads still joinable, so the program ends with this failure.
    ASSERT_TRUE(testing::cameWithin([&] { return passed.load() == 5; }, "every waiter to pass the opened gate"));
    for (auto& waiter : waiters) waiter.join();
    plain.join();
    EXPECT_EQ(passed.load(), 5);
}

TEST(TimedWait, SecondsBecomeWholeMillisecondsTowardZero) {
    struct Case {
        double seconds;
        std::int64_t milliseconds;
    };
    // Fractions are cut off, not rounded: 0.0019 s is 1.9 ms and becomes 1. Negative times and NaN
    // become no wait. The huge value stops at a cap of 1,000,000,000,000 ms, because converting a
    // double too large for the integer type is undefined in C++.
    for (const auto& testCase : std::vector<Case>{
             {0.0009, 0}, {0.0019, 1}, {1.5, 1500}, {0, 0}, {-3, 0}, {std::nan(""), 0}, {1e30, 1'000'000'000'000}}) {
        SCOPED_TRACE(testCase.seconds);
        EXPECT_EQ(wholeMilliseconds(testCase.seconds).count(), testCase.milliseconds);
    }
    std::counting_semaphore<> semaphore(0);
    // Under a millisecond is no wait at all: it gives up on its own, before the test lets it go.
    auto waited = testing::aside([&] { return wait(semaphore, 0.0009); });
    const bool returned = waited.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "it waited for a release";
    // Frees a waiter that is stuck, since get() below would otherwise block for ever.
    if (!returned) semaphore.release();
    EXPECT_FALSE(waited.get());
    semaphore.release();
    // A wait of zero seconds still takes a permit that is already there; it only declines to wait
    // for one.
    EXPECT_TRUE(wait(semaphore, 0));
    std::thread later([&] {
        std::this_thread::sleep_for(20ms);
        semaphore.release();
    });
    // Ten seconds is the upper limit. The release after about 20 ms should end the wait long
    // before that.
    EXPECT_TRUE(wait(semaphore, 10));
    later.join();
}

// The bounds are plus and minus 2^53 - 1. Beyond them a double can no longer tell neighbouring
// whole numbers apart: 2^53 + 1 is stored as 2^53. How a number was written does not matter, so
// 4.8e4 counts as 48000.
TEST(SafeInteger, OnlyWholeNumbersWithinTheSafeRange) {
    struct Case {
        const char* name;
        std::optional<JSONValue> value;
        std::optional<std::int64_t> expected;
    };
    const std::vector<Case> cases = {
        {"largest safe", JSONValue(9'007'199'254'740'991.0), 9'007'199'254'740'991},
        {"smallest safe", JSONValue(-9'007'199'254'740'991.0), -9'007'199'254'740'991},
        {"zero", JSONValue(0), 0},
        {"whole in exponent form", JSONValue::parse("4.8e4"), 48'000},
        {"one past the range", JSONValue(9'007'199'254'740'992.0), std::nullopt},
        {"fraction", JSONValue(1.5), std::nullopt},
        {"text", JSONValue("12"), std::nullopt},
        {"boolean", JSONValue(true), std::nullopt},
        {"null", JSONValue(nullptr), std::nullopt},
        {"nothing", std::nullopt, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A missing value is passed as a null pointer, which is a different input from a JSON
        // null; both give no number.
        EXPECT_EQ(safeInteger(testCase.value ? &*testCase.value : nullptr), testCase.expected);
    }
}

TEST(RecordingValues, ErrorsHealthTextsAndProvider) {
    const RecordingError invalid = RecordingError::invalid("Select an application to check its meeting title.");
    EXPECT_EQ(invalid.rpcCode(), -32602);
    EXPECT_EQ(invalid.message(), "Select an application to check its meeting title.");
    EXPECT_EQ(invalid, RecordingError("Select an application to check its meeting title.", -32602));
    // Errors are equal only if the code matches as well as the message.
    EXPECT_NE(invalid, RecordingError("Select an application to check its meeting title.", -32000));

    // Turns each health value into text and back, so the two functions cannot drift apart.
    for (auto health : {MicrophoneHealth::healthy, MicrophoneHealth::recovering, MicrophoneHealth::unavailable}) {
        EXPECT_EQ(microphoneHealthFromText(microphoneHealthText(health)), health);
    }
    EXPECT_EQ(microphoneHealthText(MicrophoneHealth::recovering), "recovering");
    // The text must match exactly: a capital letter or a trailing space gives no value.
    for (const char* text : {"Healthy", "healthy ", "", "ok"}) EXPECT_EQ(microphoneHealthFromText(text), std::nullopt);

    const SpeechProvider& apple = SpeechProvider::apple();
    EXPECT_EQ(apple.id, "apple-speech");
    EXPECT_TRUE(apple.arguments.empty());
    EXPECT_EQ(apple.missingMessage,
              "The Apple speech helper is missing. Rebuild Orvane to enable local transcription.");
    // Comparing addresses shows that repeated calls return the same object, so a reference to it
    // can be kept.
    EXPECT_EQ(&apple, &SpeechProvider::apple());
}

}  // namespace
}  // namespace orvane
