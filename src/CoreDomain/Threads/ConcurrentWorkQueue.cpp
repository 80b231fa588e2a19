/*
 * Runs queued jobs on detached workers that share one Queue object through shared pointers.
 * async() appends a job and may start a worker, whose serve() loop takes jobs from the front until
 * the queue is closed and empty. Counts, flag and jobs change only under the Queue's lock.
 */
#include "CoreDomain/Threads/ConcurrentWorkQueue.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreDomain/Threads/CoreThreadName.hpp"
#include "CoreDomain/Threads/DetachedWorker.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

struct ConcurrentWorkQueue::Queue {
    const std::string name;
    const std::size_t maximumThreads;
    const std::size_t maximumWaiting;
    Mutex lock;
    std::condition_variable condition;
    std::deque<Job> pending ORVANE_GUARDED_BY(lock);
    std::size_t threads ORVANE_GUARDED_BY(lock) = 0;
    std::size_t idle ORVANE_GUARDED_BY(lock) = 0;
    // The queue was dropped: workers end once nothing is pending.
    bool closed ORVANE_GUARDED_BY(lock) = false;

    Queue(std::string name, std::size_t maximumThreads, std::size_t maximumWaiting)
        : name(std::move(name)), maximumThreads(maximumThreads), maximumWaiting(maximumWaiting) {}

    void serve() {
        for (;;) {
            Job job;
            {
                // Waiting, counting and taking a job happen in one hold of the lock, so async()
                // sees idle only for workers that are waiting or woken but not yet running again.
                MutexLock guard(lock);
                ++idle;
                while (pending.empty() && !closed) guard.wait(condition);
                --idle;
                // Reached empty only when closed, so jobs left at closing are still run before the
                // worker ends.
                if (pending.empty()) {
                    --threads;
                    return;
                }
                job = std::move(pending.front());
                pending.pop_front();
            }
            // Runs unlocked, so other workers can take jobs and the job itself may call async().
            CoreThreadBoundary::run("core_worker_job_failed", name, job);
        }
    }
};

ConcurrentWorkQueue::ConcurrentWorkQueue(std::string name, std::size_t maximumThreads, std::size_t maximumWaiting)
    : queue_(std::make_shared<Queue>(std::move(name), maximumThreads < 1 ? 1 : maximumThreads,
                                     maximumWaiting < 1 ? 1 : maximumWaiting)) {}

ConcurrentWorkQueue::~ConcurrentWorkQueue() {
    {
        MutexLock guard(queue_->lock);
        queue_->closed = true;
    }
    queue_->condition.notify_all();
}

const std::string& ConcurrentWorkQueue::name() const noexcept { return queue_->name; }

std::size_t ConcurrentWorkQueue::threadCount() const {
    MutexLock guard(queue_->lock);
    return queue_->threads;
}

void ConcurrentWorkQueue::async(Job job) {
    MutexLock guard(queue_->lock);
    if (queue_->pending.size() >= queue_->maximumWaiting) throw Full(queue_->name);
    queue_->pending.push_back(std::move(job));
    // Every queued job beyond the idle workers wants a worker of its own.
    if (queue_->pending.size() > queue_->idle && queue_->threads < queue_->maximumThreads) {
        try {
            startDetachedWorker(queue_, ConcurrentWorkQueue::stackBytes);
            ++queue_->threads;
        } catch (...) {
            // With other workers alive the job stays queued for them. With none, the lock held
            // since the push ensures that pop_back removes this very job.
            if (queue_->threads == 0) {
                queue_->pending.pop_back();
                throw;
            }
        }
    }
    queue_->condition.notify_one();
}

}  // namespace orvane
