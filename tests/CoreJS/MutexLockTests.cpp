#include "CoreJS/MutexLock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <thread>

#include "CoreJS/Mutex.hpp"
#include "CoreJS/RecursiveMutex.hpp"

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

// The analysis takes assertHeld() for a held lock, so it must stop a thread
// that does not hold it, whichever way the lock was let go or taken back.
TEST(MutexAssertHeld, StopsEveryThreadThatDoesNotHoldTheLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        std::function<void()> run;
        bool stops;
    };
    const Case cases[] = {
        {"never taken",
         [] {
             Mutex lock;
             lock.assertHeld();
         },
         true},
        {"held",
         [] {
             Mutex lock;
             MutexLock guard(lock);
             lock.assertHeld();
         },
         false},
        {"let go before the end of the scope",
         [] {
             Mutex lock;
             MutexLock guard(lock);
             guard.unlock();
             lock.assertHeld();
         },
         true},
        {"let go and taken again",
         [] {
             Mutex lock;
             MutexLock guard(lock);
             guard.unlock();
             guard.lock();
             lock.assertHeld();
         },
         false},
        {"taken back by a wait",
         [] {
             Mutex lock;
             std::condition_variable never;
             MutexLock guard(lock);
             guard.waitFor(never, std::chrono::milliseconds(1));
             lock.assertHeld();
         },
         false},
        {"held by another thread",
         [] {
             Mutex lock;
             MutexLock guard(lock);
             std::thread([&] { lock.assertHeld(); }).join();
         },
         true},
        {"taken twice and let go once",
         [] {
             RecursiveMutex lock;
             // Taken again through a call, where the analysis does not follow it.
             const auto again = [&] { MutexLock inner(lock); };
             MutexLock outer(lock);
             again();
             lock.assertHeld();
         },
         false},
        {"taken twice and let go twice",
         [] {
             RecursiveMutex lock;
             const auto again = [&] { MutexLock inner(lock); };
             {
                 MutexLock outer(lock);
                 again();
             }
             lock.assertHeld();
         },
         true},
        {"taken and let go by the mutex itself",
         [] {
             Mutex lock;
             lock.lock();
             lock.unlock();
             lock.assertHeld();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stops) {
            EXPECT_DEATH(c.run(), "");
        } else {
            c.run();
        }
    }
}

}  // namespace
}  // namespace orvane
