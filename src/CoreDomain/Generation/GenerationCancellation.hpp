#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>

#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The once-only cancellation token of one unit of generation work (a status
// check, a generation call, one child run, one HTTP exchange). Shared through
// std::shared_ptr; every layer that blocks either registers a stop action or
// sleeps on the token until a deadline on the monotonic clock.
class GenerationCancellation {
public:
    using Action = std::function<void()>;
    using Remover = std::function<void()>;

    explicit GenerationCancellation(std::shared_ptr<const WorkClock> clock = WorkClock::system());
    GenerationCancellation(const GenerationCancellation&) = delete;
    GenerationCancellation& operator=(const GenerationCancellation&) = delete;

    // Sets the flag, wakes every waiter and runs the registered actions in
    // registration order on this thread, outside the lock. Later calls do
    // nothing. Never throws: an action that throws is skipped over.
    void cancel() noexcept;
    bool isCancelled() const;
    // Blocks until the token is cancelled (true) or the deadline passes
    // (false, unless a cancel landed at that instant).
    bool wait(WorkClock::TimePoint until) const;
    // Registers a stop action. On a cancelled token the action runs at once
    // on this thread and the remover does nothing. The remover unregisters
    // the action if it is still waiting; it may outlive the token.
    Remover onCancel(Action action);

    const WorkClock& clock() const noexcept { return *clock_; }

private:
    struct State {
        Mutex lock;
        mutable std::condition_variable condition;
        bool cancelled ORVANE_GUARDED_BY(lock) = false;
        std::map<std::int64_t, Action> stops ORVANE_GUARDED_BY(lock);
        std::int64_t next ORVANE_GUARDED_BY(lock) = 0;
    };

    const std::shared_ptr<const WorkClock> clock_;
    const std::shared_ptr<State> state_;
};

}  // namespace orvane
