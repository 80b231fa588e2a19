/*
 * Runs jobs on detached threads that are started on demand up to a limit and then kept for good.
 * async adds a job and decides under the lock whether a new worker is needed; workers take jobs
 * from the front of the shared queue. Each worker shares ownership of the Queue, so waiting jobs
 * still run after the ConcurrentWorkQueue itself is destroyed.
 */
#include "CoreDomain/ConcurrentWorkQueue.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <utility>

#include "CoreDomain/CoreThreadBoundary.hpp"
#include "CoreDomain/CoreThreadName.hpp"

namespace orvane {

struct ConcurrentWorkQueue::Queue {
    std::string name;
    std::size_t maximumThreads;
    std::mutex lock;
    std::condition_variable condition;
    std::deque<Job> pending;
    std::size_t threads = 0;
    std::size_t idle = 0;

    Queue(std::string name, std::size_t maximumThreads) : name(std::move(name)), maximumThreads(maximumThreads) {}

    [[noreturn]] void serve() {
        for (;;) {
            Job job;
            {
                std::unique_lock guard(lock);
                // Counts this worker as available until it wakes and holds the lock again, even if
                // it has already been notified.
                ++idle;
                condition.wait(guard, [this] { return !pending.empty(); });
                --idle;
                job = std::move(pending.front());
                pending.pop_front();
            }
            // Runs outside the lock, so a job may itself call async and other workers can go on.
            CoreThreadBoundary::run("core_worker_job_failed", name, job);
        }
    }
};

namespace {

void* concurrentWorkQueueBody(void* argument) {
    // Takes over the heap-allocated pointer from the starter. serve does not return, so this share
    // keeps the Queue alive.
    auto* queue = static_cast<std::shared_ptr<ConcurrentWorkQueue::Queue>*>(argument);
    std::shared_ptr<ConcurrentWorkQueue::Queue> owned = std::move(*queue);
    delete queue;
    owned->serve();
}

void concurrentWorkQueueStart(const std::shared_ptr<ConcurrentWorkQueue::Queue>& queue) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes)) throw std::system_error(error, std::generic_category());
    int error = pthread_attr_setstacksize(&attributes, ConcurrentWorkQueue::stackBytes);
    if (!error) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // A C thread entry takes one raw pointer, so the share travels on the heap: the new thread
    // deletes it, or this function does if the start fails.
    auto* argument = new std::shared_ptr<ConcurrentWorkQueue::Queue>(queue);
    if (!error) error = pthread_create(&thread, &attributes, concurrentWorkQueueBody, argument);
    pthread_attr_destroy(&attributes);
    if (error) {
        delete argument;
        throw std::system_error(error, std::generic_category(), "cannot start " + queue->name);
    }
    // The id of a detached thread stays valid here because the worker does not exit.
    pthread_setname_np(thread, CoreThreadName::system(queue->name).c_str());
}

}  // namespace

ConcurrentWorkQueue::ConcurrentWorkQueue(std::string name, std::size_t maximumThreads)
    : queue_(std::make_shared<Queue>(std::move(name), maximumThreads < 1 ? 1 : maximumThreads)) {}

ConcurrentWorkQueue::~ConcurrentWorkQueue() = default;

const std::string& ConcurrentWorkQueue::name() const noexcept { return queue_->name; }

std::size_t ConcurrentWorkQueue::threadCount() const {
    std::lock_guard guard(queue_->lock);
    return queue_->threads;
}

void ConcurrentWorkQueue::async(Job job) {
    std::lock_guard guard(queue_->lock);
    queue_->pending.push_back(std::move(job));
    // Every queued job beyond the idle workers wants a worker of its own.
    if (queue_->pending.size() > queue_->idle && queue_->threads < queue_->maximumThreads) {
        try {
            concurrentWorkQueueStart(queue_);
            // Counted only after a successful start. With one idle worker, a first job starts no
            // thread, but a second one queued before that worker wakes does, as 2 > 1.
            ++queue_->threads;
        } catch (...) {
            // With no worker at all the job could not run, so it is taken back and the caller gets
            // the error. Otherwise an existing worker will reach it.
            if (queue_->threads == 0) {
                queue_->pending.pop_back();
                throw;
            }
        }
    }
    queue_->condition.notify_one();
}

}  // namespace orvane
