#include "CoreDomain/Speakers/SpeakerCancellation.hpp"

#include <utility>
#include <vector>

namespace orvane {

bool SpeakerCancellation::isCancelled() const {
    std::lock_guard hold(lock_);
    return cancelled_;
}

SpeakerCancellation::Remover SpeakerCancellation::onCancel(Action action) {
    std::unique_lock hold(lock_);
    if (cancelled_) {
        hold.unlock();
        if (action) action();
        return [] {};
    }
    const std::uint64_t key = ++next_;
    stops_.emplace(key, std::move(action));
    return [this, key] { remove(key); };
}

void SpeakerCancellation::remove(std::uint64_t key) {
    std::lock_guard hold(lock_);
    stops_.erase(key);
}

void SpeakerCancellation::cancel() {
    std::vector<Action> actions;
    {
        std::lock_guard hold(lock_);
        if (cancelled_) return;
        cancelled_ = true;
        actions.reserve(stops_.size());
        for (auto& [key, action] : stops_) actions.push_back(std::move(action));
        stops_.clear();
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
