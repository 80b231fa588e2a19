#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace orvane {

// Named worker threads that run queued jobs in parallel, in the order their
// async() calls took the lock. A worker is started whenever a job finds no
// idle one, up to `maximumThreads`; beyond that jobs wait for a free worker.
// At most `maximumWaiting` jobs are queued and not yet taken by a worker, so
// callers that queue faster than jobs end are refused instead of piling up.
// Workers live until the queue is dropped and nothing is left pending.
class ConcurrentWorkQueue {
public:
    static constexpr std::size_t stackBytes = 4 * 1024 * 1024;
    using Job = std::function<void()>;

    // A job refused because `maximumWaiting` jobs are queued already.
    struct Full : std::runtime_error {
        explicit Full(const std::string& name) : std::runtime_error(name + " has too many waiting jobs") {}
    };

    ConcurrentWorkQueue(std::string name, std::size_t maximumThreads, std::size_t maximumWaiting);
    // Workers keep the queue they serve, so dropping it leaves queued jobs
    // running; then they end.
    ~ConcurrentWorkQueue();
    ConcurrentWorkQueue(const ConcurrentWorkQueue&) = delete;
    ConcurrentWorkQueue& operator=(const ConcurrentWorkQueue&) = delete;

    const std::string& name() const noexcept;
    // Workers started so far.
    std::size_t threadCount() const;

    // Queues `job` and returns at once; any thread may call it. Throws Full
    // when `maximumWaiting` jobs are queued already, and std::system_error when no
    // worker exists and none can be created; the job is then dropped. A job
    // that throws is logged as "core_worker_job_failed" and the worker goes on.
    void async(Job job);

    struct Queue;

private:
    const std::shared_ptr<Queue> queue_;
};

}  // namespace orvane
