#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "CoreJS/Mutex.hpp"

namespace orvane {

// The once-only cancellation token of one speaker job, shared by every piece
// of blocking work the job starts. Stop actions never run under the token's
// lock, so an action may read the token, register another action (it runs at
// once) or call any remover.
class SpeakerCancellation {
public:
    using Action = std::function<void()>;
    using Remover = std::function<void()>;

    SpeakerCancellation();
    SpeakerCancellation(const SpeakerCancellation&) = delete;
    SpeakerCancellation& operator=(const SpeakerCancellation&) = delete;

    bool isCancelled() const;
    // Stores the action until cancel(); once cancelled, runs it at once on
    // this thread and returns a remover that does nothing. The remover holds
    // the token weakly: it may outlive it.
    Remover onCancel(Action action);
    // Cancels once: runs every stored action on this thread, in no defined
    // order, after releasing the lock; later calls do nothing. An action that
    // throws does not keep the others from running.
    void cancel();

private:
    struct State {
        mutable Mutex lock;
        bool cancelled ORVANE_GUARDED_BY(lock) = false;
        std::map<std::uint64_t, Action> stops ORVANE_GUARDED_BY(lock);
        std::uint64_t next ORVANE_GUARDED_BY(lock) = 0;
    };
    const std::shared_ptr<State> state_;
};

}  // namespace orvane
