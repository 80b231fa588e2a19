/*
 * Checks a worker that runs its jobs one at a time, in order, on a thread started by the first
 * job. Jobs enter through `async`, which does not wait for them, or `sync`, which returns once its
 * job has ended and rethrows what it threw. The tests follow `async` jobs through promises and
 * atomics, and these also make it sound to read plain vectors the worker filled. Tests that count
 * threads find them by system name, so their labels must be short and used by no other test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Threads/CoreThreadName.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "support/CapturedLog.hpp"
#include "support/ThreadTraits.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

// Bounds the waits, so that a job that never runs fails the test and does not hang it.
constexpr auto deadline = 30s;

using test::threadsNamed;

TEST(SerialWorkerThreadTest, NoJobNoThread) {
    // A name of its own in each repetition: the thread of an earlier one may
    // still be leaving.
    static int repetition = 0;
    const std::string name = "test.idle" + std::to_string(++repetition);
    SerialWorkerThread worker("orvane." + name);
    EXPECT_EQ(threadsNamed(name), 0u);
    EXPECT_FALSE(worker.started());

    std::promise<void> ran;
    worker.async([&] { ran.set_value(); });
    // The job may have run before the future is taken; the promise's shared state keeps the
    // result, so nothing is missed.
    ASSERT_EQ(ran.get_future().wait_for(deadline), std::future_status::ready);
    EXPECT_TRUE(worker.started());
    EXPECT_EQ(threadsNamed(name), 1u);
}

// A dropped worker still runs what was queued, then its thread ends
// instead of waiting for jobs that can no longer come.
TEST(SerialWorkerThreadTest, ADroppedWorkersThreadEndsAfterItsQueuedJobs) {
    static int repetition = 0;
    // A Linux thread name holds 15 bytes and "test.dropped" takes 12, which leaves room for three
    // digits.
    const std::string name = "test.dropped" + std::to_string(++repetition);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> ran{0};
    {
        SerialWorkerThread worker("orvane." + name);
        worker.async([&] {
            EXPECT_TRUE(testing::heldUntil(released)) << "the test never released the first task";
            ++ran;
        });
        // Still queued when the worker is destroyed, since the first job is held until after the
        // block.
        worker.async([&] { ++ran; });
        ASSERT_EQ(threadsNamed(name), 1u);
    }
    // Released only once the destructor has returned, so the destructor must not wait for the held
    // job.
    release.set_value();
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Both conditions are needed: the second job raises `ran` before the thread has ended, so the
    // count alone says nothing about the thread.
    while ((ran < 2 || threadsNamed(name) != 0) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(threadsNamed(name), 0u);
}

// Jobs from three threads: never two at once, each once, in the order the
// queue took them.
TEST(SerialWorkerThreadTest, JobsFromThreeThreadsRunOneAtATimeInSubmissionOrder) {
    SerialWorkerThread worker("orvane.test.serial");
    constexpr int perThread = 40;
    constexpr int total = 3 * perThread;

    std::mutex orderLock;
    std::vector<int> submitted;
    std::vector<int> ran;
    std::atomic<int> active{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> allRan;

    auto submitter = [&](int thread) {
        for (int i = 0; i < perThread; ++i) {
            // Gives each job its own number from 0 to 119: thread 2 with i = 5 makes 2 * 40 + 5 =
            // 85.
            const int id = thread * perThread + i;
            // Recording the id and queueing under one lock fixes the order
            // the worker must follow.
            std::lock_guard guard(orderLock);
            submitted.push_back(id);
            worker.async([&, id] {
                // fetch_add returns the count before this job, so anything but 0 means another job
                // was still inside.
                if (active.fetch_add(1) != 0) overlapped = true;
                // Keeps each job inside long enough for an overlapping one to be noticed.
                std::this_thread::sleep_for(200us);
                ran.push_back(id);  // only the worker touches it
                active.fetch_sub(1);
                // The size reaches 120 in the last job alone, so the promise is set once; setting
                // it twice would throw.
                if (ran.size() == static_cast<std::size_t>(total)) allRan.set_value();
            });
        }
    };
    std::thread a(submitter, 0), b(submitter, 1), c(submitter, 2);
    a.join();
    b.join();
    c.join();
    ASSERT_EQ(allRan.get_future().wait_for(deadline), std::future_status::ready);
    EXPECT_FALSE(overlapped);
    std::lock_guard guard(orderLock);
    // `ran` is read without a lock of its own: the worker's last write came before set_value,
    // which the wait above has seen.
    EXPECT_EQ(ran, submitted);
}

TEST(SerialWorkerThreadTest, JobQueuedByAJobRunsAfterItWithoutDeadlock) {
    SerialWorkerThread worker("orvane.test.nested");
    std::vector<std::string> events;
    std::promise<void> done;
    worker.async([&] {
        events.push_back("first started");
        worker.async([&] {
            events.push_back("second");
            done.set_value();
        });
        // Gives the nested job time to start too early, if the worker let it; the order of events
        // would then show it.
        std::this_thread::sleep_for(10ms);
        events.push_back("first returned");
    });
    // The nested job sets the promise, so both jobs have written their events by the time the
    // vector is compared.
    ASSERT_EQ(done.get_future().wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(events, (std::vector<std::string>{"first started", "first returned", "second"}));
}

// sync waits for its job after those queued before, hands back what it threw,
// and refuses to wait for itself on the worker's own thread.
TEST(SerialWorkerThreadTest, SyncWaitsRethrowsAndRefusesItsOwnThread) {
    SerialWorkerThread worker("orvane.test.sync");
    std::vector<std::string> events;
    worker.async([&] {
        // Holds the queue back, so that a `sync` that ran its job at once would put "sync" first.
        std::this_thread::sleep_for(20ms);
        events.push_back("queued first");
    });
    worker.sync([&] { events.push_back("sync"); });
    EXPECT_EQ(events, (std::vector<std::string>{"queued first", "sync"}));
    EXPECT_THROW(worker.sync([] { throw std::runtime_error("job failed"); }), std::runtime_error);
    bool refused = false;
    // The outer `sync` puts this code on the worker's thread. The inner one would wait for a job
    // that cannot start before this one returns, so it has to throw and not block. The exception
    // is caught here, as the outer `sync` would otherwise rethrow it into the test.
    worker.sync([&] {
        try {
            worker.sync([] {});
        } catch (const std::logic_error&) {
            refused = true;
        }
    });
    EXPECT_TRUE(refused);
}

TEST(SerialWorkerThreadTest, WorkersRunInParallel) {
    SerialWorkerThread first("orvane.test.first");
    SerialWorkerThread second("orvane.test.second");
    std::promise<void> secondRan;
    std::shared_future<void> secondRanFuture = secondRan.get_future().share();
    std::promise<bool> firstSawIt;
    // Holds the first worker until the second has run its job. If the two shared a thread, the
    // second job could not start and this would report false after the deadline.
    first.async([&] { firstSawIt.set_value(secondRanFuture.wait_for(deadline) == std::future_status::ready); });
    second.async([&] { secondRan.set_value(); });
    auto saw = firstSawIt.get_future();
    // Twice the deadline, because the first job may use up a whole one before it reports false.
    ASSERT_EQ(saw.wait_for(deadline * 2), std::future_status::ready);
    EXPECT_TRUE(saw.get());
}

TEST(SerialWorkerThreadTest, ThreadHasItsStackSizeAndTheSystemNameOfItsLabel) {
    SerialWorkerThread worker("orvane.calendar.reminders");
    EXPECT_EQ(worker.name(), "orvane.calendar.reminders");
    std::promise<std::pair<std::string, std::size_t>> seen;
    // Both helpers describe the calling thread, so they have to run inside a job.
    worker.async([&] { seen.set_value({test::currentThreadName(), test::currentThreadStackBytes()}); });
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(deadline), std::future_status::ready);
    auto [name, stack] = future.get();
    EXPECT_EQ(name, CoreThreadName::system("orvane.calendar.reminders"));
    // A lower bound, as the system may give a thread more stack than was asked for.
    EXPECT_GE(stack, SerialWorkerThread::stackBytes);

    // A label that would fit still gives up its prefix.
    SerialWorkerThread journals("orvane.journals");
    std::promise<std::string> journalsName;
    journals.async([&] { journalsName.set_value(test::currentThreadName()); });
    auto journalsFuture = journalsName.get_future();
    ASSERT_EQ(journalsFuture.wait_for(deadline), std::future_status::ready);
    EXPECT_EQ(journalsFuture.get(), "journals");
}

// A job that throws is logged without its text and the queue goes on: the
// next job runs on the same thread.
TEST(SerialWorkerThreadTest, AThrowingJobIsLoggedAndTheQueueGoesOn) {
    testing::CapturedLog log;
    SerialWorkerThread worker("orvane.test.throwing");
    const std::string secret = "meeting notes of the board";
    struct Case {
        const char* name;
        std::function<void()> job;
        // The type name expected in the log's "error" field; the int case shows that a thrown
        // value need not derive from std::exception.
        const char* type;
    };
    const Case cases[] = {
        {"runtime_error", [&] { throw std::runtime_error(secret); }, "std::runtime_error"},
        {"bad_alloc", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"not an exception", [] { throw 42; }, "int"},
    };
    std::size_t logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<std::string> after;
        worker.async(c.job);
        // Runs only if the thread survived the job before it; an exception that left the thread's
        // function would end the whole process.
        worker.async([&] { after.set_value(test::currentThreadName()); });
        auto next = after.get_future();
        ASSERT_EQ(next.wait_for(deadline), std::future_status::ready);
        EXPECT_EQ(next.get(), "test.throwing");
        // The log keeps the lines of earlier cases, so the count expected grows from 1 to 3 and
        // the newest line is the last.
        const auto lines = log.waitFor("core_worker_job_failed", ++logged);
        ASSERT_EQ(lines.size(), logged);
        EXPECT_EQ(testing::CapturedLog::text(lines.back(), "level"), "error");
        EXPECT_EQ(testing::CapturedLog::text(lines.back(), "thread"), "orvane.test.throwing");
        EXPECT_EQ(testing::CapturedLog::text(lines.back(), "error"), c.type);
    }
    // Goes through every captured line and not just the failure entries, so the exception's text
    // may not turn up under another event either.
    for (const std::string& line : log.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

}  // namespace
}  // namespace orvane
