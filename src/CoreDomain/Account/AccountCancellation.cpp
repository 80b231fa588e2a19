/*
 * Keeps a map of handlers behind a shared State and runs them when cancel() is called. onCancel()
 * adds a handler or, after cancellation, runs it at once. The flag and the map change under one
 * lock, so a handler lands either in the map cancel() takes or on the late path.
 */
#include "CoreDomain/Account/AccountCancellation.hpp"
#include "CoreJS/MutexLock.hpp"

#include <vector>

namespace orvane {

AccountCancellation::AccountCancellation() : state_(std::make_shared<State>()) {}

bool AccountCancellation::isCancelled() const {
    MutexLock guard(state_->lock);
    return state_->cancelled;
}

AccountCancellation::Remover AccountCancellation::onCancel(Handler handler) {
    std::int64_t id = 0;
    {
        MutexLock guard(state_->lock);
        if (!state_->cancelled) {
            // Ids start at 1, so an id still 0 after the block means the token was already
            // cancelled.
            id = ++state_->next;
            state_->handlers.emplace(id, std::move(handler));
        }
    }
    if (id == 0) {
        handler();
        return [] {};
    }
    return [weak = std::weak_ptr<State>(state_), id] {
        if (auto state = weak.lock()) {
            Handler removed;
            {
                MutexLock guard(state->lock);
                auto found = state->handlers.find(id);
                // Also the case once cancel() has taken the map: the remover cannot hold back a
                // handler that is about to run.
                if (found == state->handlers.end()) return;
                removed = std::move(found->second);
                state->handlers.erase(found);
            }
            // `removed` is destroyed here, outside the lock: it may own the
            // last reference to something whose teardown takes other locks.
        }
    };
}

void AccountCancellation::cancel() {
    std::map<std::int64_t, Handler> taken;
    {
        MutexLock guard(state_->lock);
        if (state_->cancelled) return;
        state_->cancelled = true;
        taken.swap(state_->handlers);
    }
    for (auto& [id, handler] : taken) {
        (void)id;
        if (handler) handler();
    }
}

}  // namespace orvane
