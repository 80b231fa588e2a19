/*
 * Runs jobs one after another on a single detached thread that the first async() call creates. The
 * worker object and the thread share one Queue, whose lock guards both the pending jobs and the
 * started flag, so two first calls racing each other still create one thread.
 */
#include "CoreDomain/SerialWorkerThread.hpp"

#include "CoreDomain/CoreThreadBoundary.hpp"
#include "CoreDomain/CoreThreadName.hpp"
#include "CoreDomain/DetachedWorker.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <utility>

namespace orvane {

struct SerialWorkerThread::Queue {
    std::string name;
    std::mutex lock;
    std::condition_variable condition;
    std::deque<Job> pending;
    bool started = false;

    explicit Queue(std::string name) : name(std::move(name)) {}

    [[noreturn]] void serve() {
        for (;;) {
            // Declared inside the loop, so whatever the job captured is released before the next
            // wait rather than held while the queue is idle.
            Job job;
            {
                // The guard's block ends before the job runs; a job that calls async() on its own
                // worker would otherwise wait for a lock its own thread holds.
                std::unique_lock guard(lock);
                condition.wait(guard, [this] { return !pending.empty(); });
                job = std::move(pending.front());
                pending.pop_front();
            }
            // No job's failure may end the queue, let alone the process.
            CoreThreadBoundary::run("core_worker_job_failed", name, job);
        }
    }
};

SerialWorkerThread::SerialWorkerThread(std::string name) : queue_(std::make_shared<Queue>(std::move(name))) {}

SerialWorkerThread::~SerialWorkerThread() = default;

const std::string& SerialWorkerThread::name() const noexcept { return queue_->name; }

bool SerialWorkerThread::started() const {
    std::lock_guard guard(queue_->lock);
    return queue_->started;
}

void SerialWorkerThread::async(Job job) {
    std::lock_guard guard(queue_->lock);
    queue_->pending.push_back(std::move(job));
    if (!queue_->started) {
        try {
            startDetachedWorker(queue_, SerialWorkerThread::stackBytes);
        } catch (...) {
            // The lock has been held since push_back, so the last entry is this job. Removing it
            // means a call that threw leaves nothing queued, and started stays false, so the next
            // async() tries to create the thread again.
            queue_->pending.pop_back();
            throw;
        }
        queue_->started = true;
    }
    queue_->condition.notify_one();
}

}  // namespace orvane
