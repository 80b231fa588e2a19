#include "CoreDomain/SerialWorkerThread.hpp"

#include "CoreDomain/CoreThreadBoundary.hpp"
#include "CoreDomain/CoreThreadName.hpp"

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
            Job job;
            {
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

namespace {

void* threadBody(void* argument) {
    // The thread owns a reference to its queue for good.
    auto* queue = static_cast<std::shared_ptr<SerialWorkerThread::Queue>*>(argument);
    std::shared_ptr<SerialWorkerThread::Queue> owned = std::move(*queue);
    delete queue;
    owned->serve();
}

void startThread(const std::shared_ptr<SerialWorkerThread::Queue>& queue) {
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes)) throw std::system_error(error, std::generic_category());
    int error = pthread_attr_setstacksize(&attributes, SerialWorkerThread::stackBytes);
    if (!error) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    auto* argument = new std::shared_ptr<SerialWorkerThread::Queue>(queue);
    if (!error) error = pthread_create(&thread, &attributes, threadBody, argument);
    pthread_attr_destroy(&attributes);
    if (error) {
        delete argument;
        throw std::system_error(error, std::generic_category(), "cannot start " + queue->name);
    }
    // A name the system refuses only loses the label in tools like top.
    pthread_setname_np(thread, CoreThreadName::system(queue->name).c_str());
}

}  // namespace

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
            startThread(queue_);
        } catch (...) {
            queue_->pending.pop_back();
            throw;
        }
        queue_->started = true;
    }
    queue_->condition.notify_one();
}

}  // namespace orvane
