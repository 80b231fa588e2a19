#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvane {

// A named thread that runs queued jobs one at a time, in the order their
// async() calls took the lock. The thread starts with the first job and then
// lives for the rest of the process; there is no stop.
class SerialWorkerThread {
public:
    static constexpr std::size_t stackBytes = 4 * 1024 * 1024;
    // Linux keeps at most this many bytes of a thread's name.
    static constexpr std::size_t systemNameBytes = 15;

    using Job = std::function<void()>;

    // `name` is the full label, "orvane.<area>.<name>" by convention.
    explicit SerialWorkerThread(std::string name);
    // A started thread keeps the queue it serves, so dropping the worker
    // leaves queued jobs running.
    ~SerialWorkerThread();
    SerialWorkerThread(const SerialWorkerThread&) = delete;
    SerialWorkerThread& operator=(const SerialWorkerThread&) = delete;

    // The full label, as reported; the system sees systemName(name).
    const std::string& name() const noexcept;
    // Whether the thread exists yet.
    bool started() const;

    // Queues `job` and returns at once; any thread may call it, a job of this
    // worker included (the new job runs after the current one). Throws
    // std::system_error when the thread cannot be created.
    void async(Job job);

    // The name given to the system: the label when it fits, else the label
    // without its "orvane." prefix, cut to 15 bytes on a character boundary.
    static std::string systemName(std::string_view name);

    struct Queue;

private:
    std::shared_ptr<Queue> queue_;
};

}  // namespace orvane
