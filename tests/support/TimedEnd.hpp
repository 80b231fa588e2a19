#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "support/BoundedWaits.hpp"

namespace orvane::test {

// How an owner's end went: whether it returned within its limit, and how long
// it took (the limit, when it did not return).
struct TimedEnd {
    bool returned = false;
    std::chrono::steady_clock::duration waited{};
};

// Runs `end` on another thread and waits for it at most `limit`. An end that
// outlasts the limit is let go by `release` (what it waits for goes on), so
// the test still ends; either way `end` has returned when this does.
inline TimedEnd endWithin(std::chrono::steady_clock::duration limit, const std::function<void()>& end,
                          const std::function<void()>& release) {
    const auto began = std::chrono::steady_clock::now();
    auto ending = orvane::testing::aside(end);
    TimedEnd outcome;
    outcome.returned = ending.wait_for(limit) == std::future_status::ready;
    outcome.waited = std::chrono::steady_clock::now() - began;
    if (!outcome.returned) release();
    ending.get();
    return outcome;
}

// Whether an owner's bounded wait ran out its bound and then ended: it
// returned, no sooner than `least` (it did wait) and before `most` (it did not
// hang on).
inline ::testing::AssertionResult endedAfter(const TimedEnd& end, std::chrono::steady_clock::duration least,
                                             std::chrono::steady_clock::duration most) {
    const auto ms = [](std::chrono::steady_clock::duration d) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
    };
    if (!end.returned) return ::testing::AssertionFailure() << "it had not ended after " << ms(end.waited);
    if (end.waited < least || end.waited >= most) {
        return ::testing::AssertionFailure()
               << "it ended after " << ms(end.waited) << ", not within [" << ms(least) << ", " << ms(most) << ")";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace orvane::test
