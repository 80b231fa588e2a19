/*
 * Runs jobs through a queue with a bounded set of worker threads and a bounded backlog. The tests
 * hold jobs on a condition variable, so that busy workers, a full backlog or a destroyed queue are
 * reached by signals and not by lucky timing. Jobs capture the test's locals by reference, so each
 * test waits for its jobs' counts before it returns. Waits end after 30 s, which turns a stuck
 * queue into a failure.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "CoreDomain/Threads/ConcurrentWorkQueue.hpp"
#include "CoreDomain/Threads/CoreThreadName.hpp"
#include "support/ThreadTraits.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(ConcurrentWorkQueue, JobsRunInParallelUpToTheBound) {
    ConcurrentWorkQueue queue("orvane.test.pool", 3, 16);
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    int finished = 0;
    std::string name;
    // Three jobs that each wait for all three to be running at once.
    for (int i = 0; i < 3; ++i) {
        queue.async([&] {
            std::unique_lock guard(lock);
            char buffer[32] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name = buffer;
            ++running;
            changed.notify_all();
            // Waiting gives up the lock, which lets the other jobs in. `running` is never lowered,
            // so a job that wakes late still finds 3.
            changed.wait_for(guard, 30s, [&] { return running == 3; });
            ++finished;
            changed.notify_all();
        });
    }
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, 30s, [&] { return finished == 3; }));
    }
    EXPECT_EQ(name, CoreThreadName::system("orvane.test.pool"));

    // A fourth job beyond the bound waits for a free worker; a throwing job leaves the workers running.
    queue.async([] { throw std::runtime_error("job failed"); });
    std::atomic<int> after{0};
    // At most eleven jobs wait here, the throwing one and these ten, below the bound of 16, so
    // none is refused.
    for (int i = 0; i < 10; ++i) queue.async([&] { ++after; });
    for (int i = 0; i < 3000 && after.load() < 10; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(after.load(), 10);
    EXPECT_LE(queue.threadCount(), 3u);
}

TEST(ConcurrentWorkQueue, JobsWaitingForABusyWorkerAreBounded) {
    ConcurrentWorkQueue queue("orvane.test.bounded", 1, 2);
    std::mutex lock;
    std::condition_variable changed;
    bool started = false;
    bool release = false;
    std::atomic<int> ran{0};
    queue.async([&] {
        std::unique_lock guard(lock);
        started = true;
        changed.notify_all();
        changed.wait_for(guard, 30s, [&] { return release; });
    });
    {
        std::unique_lock guard(lock);
        // The first job must have left the backlog before it is filled, or it would take one of
        // the two places itself.
        ASSERT_TRUE(changed.wait_for(guard, 30s, [&] { return started; }));
    }
    queue.async([&] { ++ran; });
    queue.async([&] { ++ran; });
    // Adding 100 would make a refused job that ran after all show up in the final count of 3.
    EXPECT_THROW(queue.async([&] { ran += 100; }), ConcurrentWorkQueue::Full);
    {
        std::lock_guard guard(lock);
        release = true;
        changed.notify_all();
    }
    // Both waiting jobs must have run before the next one is queued, or the backlog might still be
    // full and refuse it.
    for (int i = 0; i < 3000 && ran.load() < 2; ++i) std::this_thread::sleep_for(10ms);
    // Once the worker is free again, jobs are taken as before; the refused one never ran.
    queue.async([&] { ++ran; });
    for (int i = 0; i < 3000 && ran.load() < 3; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), 3);
}

// A dropped queue's workers finish what was queued and then end.
TEST(ConcurrentWorkQueue, ADroppedQueuesWorkersEndAfterItsJobs) {
    static int repetition = 0;
    const std::string label = "test.gone" + std::to_string(++repetition);
    const std::string name = CoreThreadName::system("orvane." + label);
    // Declared outside the queue's block, because the jobs go on using these after the queue is
    // destroyed.
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int ran = 0;
    {
        ConcurrentWorkQueue queue("orvane." + label, 2, 16);
        // Three jobs for two workers: two are held and the third is still queued when the queue
        // goes.
        for (int i = 0; i < 3; ++i) {
            queue.async([&] {
                std::unique_lock guard(lock);
                changed.wait_for(guard, 30s, [&] { return open; });
                ++ran;
                changed.notify_all();
            });
        }
        ASSERT_EQ(test::threadsNamed(name), 2u);
    }
    {
        std::unique_lock guard(lock);
        open = true;
        changed.notify_all();
        changed.wait_for(guard, 30s, [&] { return ran == 3; });
    }
    EXPECT_EQ(ran, 3);
    // The last job counts itself before its worker ends, so the threads may outlive `ran == 3` for
    // a moment.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (test::threadsNamed(name) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(test::threadsNamed(name), 0u);
}

}  // namespace
}  // namespace orvane
