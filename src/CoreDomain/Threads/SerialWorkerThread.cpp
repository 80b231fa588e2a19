/*
 * Runs queued jobs on one detached thread that is created lazily by the first async(). The worker
 * and the thread meet only in the shared Queue, whose lock guards the pending jobs, the started
 * and closed flags and the thread id. async() appends a job and wakes serve(), which takes jobs
 * from the front and runs them with the lock released. sync() is built on async() and blocks on a
 * state of its own until its job has run. The destructor only sets closed, so it never waits for
 * the thread.
 */
#include "CoreDomain/Threads/SerialWorkerThread.hpp"

#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreDomain/Threads/CoreThreadName.hpp"
#include "CoreDomain/Threads/DetachedWorker.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

namespace orvane {

struct SerialWorkerThread::Queue {
    const std::string name;
    Mutex lock;
    std::condition_variable condition;
    std::deque<Job> pending ORVANE_GUARDED_BY(lock);
    bool started ORVANE_GUARDED_BY(lock) = false;
    // The worker was dropped: once the queue is empty the thread ends.
    bool closed ORVANE_GUARDED_BY(lock) = false;
    std::thread::id thread ORVANE_GUARDED_BY(lock);

    explicit Queue(std::string name) : name(std::move(name)) {}

    // The body of the worker's thread. It returns only once closed is set and pending is empty, so
    // jobs queued before the drop still run.
    void serve() {
        {
            // Stored before the first job is taken, so onWorker() already answers correctly inside
            // that job.
            MutexLock guard(lock);
            thread = std::this_thread::get_id();
        }
        for (;;) {
            // Declared outside the locked block and anew in each round, so a job and what it
            // captured are destroyed without the lock and before the next wait.
            Job job;
            {
                MutexLock guard(lock);
                while (pending.empty() && !closed) guard.wait(condition);
                // The wait ends with an empty queue only when closed is set.
                if (pending.empty()) return;
                job = std::move(pending.front());
                pending.pop_front();
            }
            // No job's failure may end the queue, let alone the process.
            CoreThreadBoundary::run("core_worker_job_failed", name, job);
        }
    }
};

SerialWorkerThread::SerialWorkerThread(std::string name) : queue_(std::make_shared<Queue>(std::move(name))) {}

SerialWorkerThread::~SerialWorkerThread() {
    {
        MutexLock guard(queue_->lock);
        queue_->closed = true;
    }
    queue_->condition.notify_all();
}

const std::string& SerialWorkerThread::name() const noexcept { return queue_->name; }

bool SerialWorkerThread::started() const {
    MutexLock guard(queue_->lock);
    return queue_->started;
}

bool SerialWorkerThread::onWorker() const {
    MutexLock guard(queue_->lock);
    return queue_->started && queue_->thread == std::this_thread::get_id();
}

void SerialWorkerThread::async(Job job) {
    MutexLock guard(queue_->lock);
    queue_->pending.push_back(std::move(job));
    if (!queue_->started) {
        try {
            // The lock is held from the push to here, so the back of the queue is still this
            // call's job if the start fails, and the handler removes exactly that one. started
            // stays false then, and the next async() tries again.
            startDetachedWorker(queue_, SerialWorkerThread::stackBytes);
        } catch (...) {
            queue_->pending.pop_back();
            throw;
        }
        queue_->started = true;
    }
    queue_->condition.notify_one();
}

// The job is captured by reference, which holds because this call does not return before the job
// has finished.
void SerialWorkerThread::sync(const Job& job) {
    if (onWorker()) throw std::logic_error(queue_->name + " cannot wait for itself");
    // Shared by the waiter and the queued job, so the lock and condition outlive whichever side
    // lets go first.
    struct Done {
        Mutex lock;
        std::condition_variable finished;
        bool done ORVANE_GUARDED_BY(lock) = false;
        std::exception_ptr failure ORVANE_GUARDED_BY(lock);
    };
    auto done = std::make_shared<Done>();
    async([done, &job] {
        std::exception_ptr failure;
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        // Handed on whole: the waiter is the failure's only holder.
        MutexLock guard(done->lock);
        done->failure = std::move(failure);
        done->done = true;
        done->finished.notify_all();
    });
    std::exception_ptr failure;
    {
        MutexLock guard(done->lock);
        while (!done->done) guard.wait(done->finished);
        failure = std::move(done->failure);
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace orvane
