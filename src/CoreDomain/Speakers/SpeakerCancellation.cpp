/*
 * Keeps stop actions in a locked state block that the token shares with its removers. Registration
 * and cancellation take the same lock, so an action is either stored in time for cancel() to run
 * it or run by onCancel() itself. No action can fall between the two.
 */
#include "CoreDomain/Speakers/SpeakerCancellation.hpp"
#include "CoreJS/MutexLock.hpp"

#include <utility>
#include <vector>

namespace orvane {

SpeakerCancellation::SpeakerCancellation() : state_(std::make_shared<State>()) {}

bool SpeakerCancellation::isCancelled() const {
    MutexLock hold(state_->lock);
    return state_->cancelled;
}

SpeakerCancellation::Remover SpeakerCancellation::onCancel(Action action) {
    MutexLock hold(state_->lock);
    if (state_->cancelled) {
        hold.unlock();
        if (action) action();
        return [] {};
    }
    const std::uint64_t key = ++state_->next;
    state_->stops.emplace(key, std::move(action));
    return [weak = std::weak_ptr<State>(state_), key] {
        if (const std::shared_ptr<State> state = weak.lock()) {
            MutexLock hold(state->lock);
            // Once cancel() has taken the actions out, this erases nothing and does not wait, so
            // the action may still be running when its remover returns.
            state->stops.erase(key);
        }
    };
}

void SpeakerCancellation::cancel() {
    std::vector<Action> actions;
    {
        MutexLock hold(state_->lock);
        if (state_->cancelled) return;
        state_->cancelled = true;
        actions.reserve(state_->stops.size());
        for (auto& [key, action] : state_->stops) actions.push_back(std::move(action));
        state_->stops.clear();
    }
    for (const Action& action : actions) {
        try {
            if (action) action();
        } catch (...) {
            // A stop action that fails must not keep the others from stopping their work.
        }
    }
}

}  // namespace orvane
