#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "CoreDomain/Work/DelayedTaskQueue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The serial queue of one child-process exchange, with timers that can be
// taken back. Removing a token before its moment means its work never runs.
class ChildLoop {
public:
    using Work = std::function<void()>;

    explicit ChildLoop(std::string label, std::shared_ptr<const WorkClock> clock = WorkClock::system());
    ChildLoop(const ChildLoop&) = delete;
    ChildLoop& operator=(const ChildLoop&) = delete;

    // Schedules the work after a delay in seconds, rounded to whole
    // milliseconds (halves away from zero); returns its token.
    std::int64_t after(double seconds, Work work);
    // Takes a scheduled work back; true when it had not run.
    bool remove(std::int64_t token);
    // Queues the work now, after what is already due.
    void async(Work work);
    // Runs the work on the queue and waits for it (inline on the queue).
    void sync(const Work& work);
    bool isCurrent() const noexcept { return queue_.isCurrent(); }

    static std::chrono::milliseconds delay(double seconds) noexcept;

private:
    struct Pending {
        Work work;
        DelayedTaskQueue::Token item = 0;
    };
    struct Timers {
        Mutex lock;
        std::int64_t generation ORVANE_GUARDED_BY(lock) = 0;
        std::map<std::int64_t, Pending> pending ORVANE_GUARDED_BY(lock);
    };

    const std::shared_ptr<Timers> timers_;
    // Under its own lock, unannotated: a DelayedTaskQueue locks itself.
    DelayedTaskQueue queue_;
};

}  // namespace orvane
