#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace orvane {

// A named thread that runs queued jobs one at a time, in the order their
// async() calls took the lock. The thread starts with the first job and ends
// when the worker is dropped and no job is left.
class SerialWorkerThread {
public:
    static constexpr std::size_t stackBytes = 4 * 1024 * 1024;

    using Job = std::function<void()>;

    // `name` is the full label, "orvane.<area>.<name>" by convention.
    explicit SerialWorkerThread(std::string name);
    // A started thread keeps the queue it serves, so dropping the worker
    // leaves queued jobs running; the thread ends after the last of them.
    ~SerialWorkerThread();
    SerialWorkerThread(const SerialWorkerThread&) = delete;
    SerialWorkerThread& operator=(const SerialWorkerThread&) = delete;

    // The full label, as reported; the system sees CoreThreadName::system(name).
    const std::string& name() const noexcept;
    // Whether the thread exists yet.
    bool started() const;
    // Whether the caller is this worker's thread, running one of its jobs.
    bool onWorker() const;

    // Queues `job` and returns at once; any thread may call it, a job of this
    // worker included (the new job runs after the current one). Throws
    // std::system_error when the thread cannot be created. A job that throws
    // is logged as "core_worker_job_failed" and the queue goes on.
    void async(Job job);
    // Queues `job` and waits until it has run; rethrows what it threw. Refuses
    // (std::logic_error) a call from this worker's own thread, which would
    // wait for itself.
    void sync(const Job& job);

    struct Queue;

private:
    const std::shared_ptr<Queue> queue_;
};

}  // namespace orvane
