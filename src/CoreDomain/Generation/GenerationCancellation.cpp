/*
 * Pairs a one-way cancelled flag with sleepers and registered stop actions, all behind one lock.
 * Cancelling sets the flag and takes the whole action map in the same lock hold, so a registration
 * lands either in that map or after the flag, where onCancel runs it itself. Actions run with the
 * lock released and may therefore call back into the token.
 */
#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreJS/MutexLock.hpp"

#include <utility>
#include <vector>

namespace orvane {

GenerationCancellation::GenerationCancellation(std::shared_ptr<const WorkClock> clock)
    : clock_(clock ? std::move(clock) : WorkClock::system()), state_(std::make_shared<State>()) {}

void GenerationCancellation::cancel() noexcept {
    std::map<std::int64_t, Action> taken;
    {
        MutexLock guard(state_->lock);
        if (state_->cancelled) return;
        state_->cancelled = true;
        state_->condition.notify_all();
        taken.swap(state_->stops);
    }
    for (auto& [key, action] : taken) {
        try {
            if (action) action();
        } catch (...) {
            // One failing stop must not keep the others from running.
        }
    }
}

bool GenerationCancellation::isCancelled() const {
    MutexLock guard(state_->lock);
    return state_->cancelled;
}

bool GenerationCancellation::wait(WorkClock::TimePoint until) const {
    MutexLock guard(state_->lock);
    while (!state_->cancelled) {
        // Reached only while not cancelled: a cancelled token answers true even when the deadline
        // has long passed.
        if (clock_->now() >= until) return state_->cancelled;
        clock_->waitUntil(state_->condition, guard, until);
    }
    return true;
}

GenerationCancellation::Remover GenerationCancellation::onCancel(Action action) {
    std::int64_t key = 0;
    {
        MutexLock guard(state_->lock);
        if (!state_->cancelled) {
            // Keys start at 1, which leaves 0 to mean that the action was not stored; rising keys
            // also give the map its registration order.
            key = ++state_->next;
            state_->stops.emplace(key, std::move(action));
        }
    }
    if (key == 0) {
        try {
            if (action) action();
        } catch (...) {
            // As in cancel(): a stop action's failure is not the registrar's.
        }
        return [] {};
    }
    return [weak = std::weak_ptr<State>(state_), key] {
        if (const auto state = weak.lock()) {
            Action removed;
            {
                MutexLock guard(state->lock);
                const auto found = state->stops.find(key);
                // Gone already: removed earlier, or taken by cancel, in which case the action may
                // still be running when the remover returns.
                if (found == state->stops.end()) return;
                removed = std::move(found->second);
                state->stops.erase(found);
            }
            // `removed` is destroyed here, outside the lock: its captures may
            // call back into the token.
        }
    };
}

}  // namespace orvane
