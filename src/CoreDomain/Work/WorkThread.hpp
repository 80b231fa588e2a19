#pragma once

#include <cstddef>
#include <functional>
#include <pthread.h>
#include <string>

namespace orvane {

// A thread with a name and a stack size of its own. The OS gets the short
// form of CoreThreadName and the full label stays readable through
// currentLabel() on the thread itself.
class WorkThread {
public:
    // Throws std::system_error when the thread cannot be created. A body that
    // throws is logged as "core_thread_failed" and the thread ends normally.
    static WorkThread start(std::string label, std::size_t stackBytes, std::function<void()> body);

    WorkThread() = default;
    WorkThread(WorkThread&& other) noexcept;
    WorkThread& operator=(WorkThread&& other) noexcept;
    WorkThread(const WorkThread&) = delete;
    WorkThread& operator=(const WorkThread&) = delete;
    // A thread neither joined nor detached is detached here.
    ~WorkThread();

    bool joinable() const noexcept { return started_; }
    // Whether this is the calling thread, which cannot join itself.
    bool isCurrent() const noexcept { return started_ && pthread_equal(handle_, pthread_self()) != 0; }
    void join();
    void detach();

    // The calling thread, and the threads it starts from then on, run at the
    // lowest priority: they take the processor only as far as the other
    // threads leave it. False when the system refused.
    static bool lowerPriority() noexcept;

    // The label of the calling thread; empty on threads not made here.
    static const std::string& currentLabel() noexcept;

private:
    pthread_t handle_{};
    bool started_ = false;
};

}  // namespace orvane
