#include "CoreJS/MutexLock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>

#include "CoreJS/Mutex.hpp"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;
using Milliseconds = std::chrono::duration<double, std::milli>;

// A timed wait that nothing wakes ends no sooner than its bound, fractions of
// a millisecond included: a bound rounded down would end it early.
TEST(MutexLockWait, TimedWaitsLastTheirWholeBound) {
    struct Case {
        const char* name;
        Milliseconds bound;
        bool throughDeadline;
    };
    for (const Case& c : {Case{"a bound with a fraction of a millisecond", Milliseconds(20.9), false},
                          Case{"a bound under a millisecond", Milliseconds(0.9), false},
                          Case{"a deadline taken from such a bound", Milliseconds(20.9), true}}) {
        SCOPED_TRACE(c.name);
        Mutex lock;
        std::condition_variable never;
        MutexLock guard(lock);
        // A wakeup without a notification may end a wait early; it is no timeout.
        for (;;) {
            const auto started = Clock::now();
            const std::cv_status status = c.throughDeadline ? guard.waitUntil(never, guard.deadlineAfter(c.bound))
                                                            : guard.waitFor(never, c.bound);
            if (status == std::cv_status::no_timeout) continue;
            EXPECT_GE(Milliseconds(Clock::now() - started).count(), c.bound.count());
            break;
        }
    }
}

}  // namespace
}  // namespace orvane
