/*
 * Pairs each request sent to the shell with a slot stored under its id in a shared state. call()
 * registers the slot, sends, then sleeps until respond() fills it, time runs out, or the token or
 * close() ends the wait. However call() ends after registering, it erases its entry and wakes the
 * waiters, which is how close() learns that the map has emptied. One lock guards the map, the
 * slots and both flags, and it is not held while a notification is sent.
 */
#include "CoreDomain/Account/AccountMainRequests.hpp"

#include <algorithm>
#include <chrono>

#include "CoreDomain/Account/AccountOAuthError.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

AccountMainRequests::AccountMainRequests(Send send, MakeID makeID, double sliceSeconds, double closeSeconds)
    : send_(std::move(send)), makeID_(std::move(makeID)), sliceSeconds_(sliceSeconds), closeSeconds_(closeSeconds) {}

void AccountMainRequests::deliver(const std::string& method, const JSValue& params) const {
    {
        // The lock covers only the look at the flag, so a send that blocks does not hold up
        // respond() or close().
        MutexLock guard(state_->lock);
        if (state_->abandoned) throw Failure("unanswered");
    }
    send_(method, params);
}

JSValue AccountMainRequests::call(const std::string& method, JSValue params, double timeoutSeconds,
                                  AccountCancellation* cancellation) {
    using Clock = std::chrono::steady_clock;
    const std::string id = makeID_();
    const auto slot = std::make_shared<Slot>();
    const std::shared_ptr<State> state = state_;
    {
        // The slot must be in the map before the send: the answer may come on another thread
        // before the send returns, and respond() drops ids it does not find.
        MutexLock guard(state->lock);
        if (state->closed) throw Failure("unanswered");
        state->pending[id] = slot;
    }
    AccountCancellation::Remover unregister = [] {};
    if (cancellation != nullptr && !cancellation->isCancelled()) {
        unregister = cancellation->onCancel([state] {
            // The waiter holds this lock from its check to its sleep, so taking it here keeps the
            // wake-up from falling in between and being missed.
            MutexLock guard(state->lock);
            state->condition.notify_all();
        });
    }
    const auto finish = [&] {
        unregister();
        MutexLock guard(state->lock);
        state->pending.erase(id);
        state->condition.notify_all();
    };

    try {
        deliver("account.request", JSValue(JSObject{
                                       {"requestId", JSValue(id)},
                                       {"method", JSValue(method)},
                                       {"params", std::move(params)},
                                   }));
    } catch (...) {
        finish();
        throw Failure("unanswered");
    }

    const auto toDuration = [](double seconds) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
    };
    // The time-out starts after the send, so time spent sending is not counted.
    const Clock::time_point deadline = Clock::now() + toDuration(timeoutSeconds);
    std::optional<std::variant<JSValue, Failure>> answer;
    {
        MutexLock guard(state->lock);
        // A stored answer is looked at first, so it wins over a close, a cancellation or a
        // deadline seen in the same round. With a time-out of 150 and slices of 60 seconds, the
        // thread wakes after 60, 120 and 150 seconds at the latest.
        while (!slot->answer) {
            if (state->closed || (cancellation != nullptr && cancellation->isCancelled())) break;
            const Clock::time_point now = Clock::now();
            if (now >= deadline) break;
            guard.waitUntil(state->condition, std::min(deadline, now + toDuration(sliceSeconds_)));
        }
        answer = std::move(slot->answer);
    }
    if (answer) {
        finish();
        if (auto* failure = std::get_if<Failure>(&*answer)) throw *failure;
        return std::move(std::get<JSValue>(*answer));
    }
    // The entry is still pending during this notice, so close() waits for it too.
    try {
        deliver("account.requestCancelled", JSValue(JSObject{{"requestId", JSValue(id)}}));
    } catch (...) {
    }
    finish();
    if (cancellation != nullptr && cancellation->isCancelled()) throw AccountOAuthError(AccountOAuthError::cancelled);
    throw Failure("unanswered");
}

void AccountMainRequests::respond(const std::string& requestId, std::optional<JSValue> result,
                                  std::optional<std::string> error) {
    MutexLock guard(state_->lock);
    const auto found = state_->pending.find(requestId);
    if (found == state_->pending.end() || found->second->answer) return;
    if (error) {
        found->second->answer = Failure(std::move(*error));
    } else {
        found->second->answer = result ? std::move(*result) : JSValue();
    }
    state_->condition.notify_all();
}

void AccountMainRequests::close() {
    MutexLock guard(state_->lock);
    state_->closed = true;
    state_->condition.notify_all();
    // A sign-in's detached threads may still be waiting here; once the core
    // stops, the output they announce through may be gone. A request blocked
    // in its send never leaves, so the wait is bounded.
    const auto limit = std::chrono::duration<double>(std::max(0.0, closeSeconds_));
    const auto deadline = guard.deadlineAfter(limit);
    while (!state_->pending.empty()) {
        // A request may finish just as the time runs out, so the map is checked again before later
        // sends are barred.
        if (guard.waitUntil(state_->condition, deadline) == std::cv_status::timeout) {
            if (!state_->pending.empty()) state_->abandoned = true;
            break;
        }
    }
}

}  // namespace orvane
