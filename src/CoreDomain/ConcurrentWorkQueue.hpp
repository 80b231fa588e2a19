#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace orvane {

// Named worker threads that run queued jobs in parallel, in the order their
// async() calls took the lock. A worker is started whenever a job finds no
// idle one, up to `maximumThreads`; beyond that jobs wait for a free worker.
// Workers live for the rest of the process; there is no stop.
class ConcurrentWorkQueue {
public:
    static constexpr std::size_t stackBytes = 4 * 1024 * 1024;
    using Job = std::function<void()>;

    ConcurrentWorkQueue(std::string name, std::size_t maximumThreads);
    // Workers keep the queue they serve, so dropping it leaves queued jobs running.
    ~ConcurrentWorkQueue();
    ConcurrentWorkQueue(const ConcurrentWorkQueue&) = delete;
    ConcurrentWorkQueue& operator=(const ConcurrentWorkQueue&) = delete;

    const std::string& name() const noexcept;
    // Workers started so far.
    std::size_t threadCount() const;

    // Queues `job` and returns at once; any thread may call it. Throws
    // std::system_error when no worker exists and none can be created. A job
    // that throws is logged as "core_worker_job_failed" and the worker goes on.
    void async(Job job);

    struct Queue;

private:
    std::shared_ptr<Queue> queue_;
};

}  // namespace orvane
