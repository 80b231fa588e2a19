/*
 * Keeps at most one operation in an active slot and lets other threads join, cancel or wait for
 * it. A start claims the slot in begin under the lock, the body then runs unlocked on the calling
 * thread, and settle stores the outcome, frees the slot and wakes the waiters. Waiters hold their
 * own pointer to the operation, so its result stays readable after the slot has gone to a later
 * one.
 */
#include "CoreDomain/Generation/ExclusiveOperations.hpp"

#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/SharedGenerationFailure.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

ExclusiveOperations::ExclusiveOperations(std::string busyMessage) : busyMessage_(std::move(busyMessage)) {}

// Stops and joined calls share one condition variable, so a wake-up may be meant for another
// waiter; the loop goes by the result alone.
void ExclusiveOperations::waitFor(MutexLock<Mutex>& guard, const std::shared_ptr<Operation>& operation) {
    while (!operation->result) guard.wait(condition_);
}

// Under the lock: the new active operation, or the busy refusal.
std::shared_ptr<ExclusiveOperations::Operation> ExclusiveOperations::begin(int kind) {
    // Checked before the counter goes up, so a refused start uses no attempt number.
    if (disposed_ || stopping_ || active_) throw GenerationProviderError(busyMessage_);
    active_ = std::make_shared<Operation>(kind, ++attempts_);
    return active_;
}

JSValue ExclusiveOperations::settle(const std::shared_ptr<Operation>& operation,
                                    std::variant<JSValue, std::exception_ptr> outcome) {
    {
        // Result and slot change in one lock hold: no thread can find the slot free while the
        // result is still missing.
        MutexLock guard(lock_);
        if (const auto* failure = std::get_if<std::exception_ptr>(&outcome))
            operation->result.emplace(SharedGenerationFailure::of(*failure));
        else
            operation->result.emplace(std::get<JSValue>(outcome));
        if (active_ == operation) active_.reset();
    }
    condition_.notify_all();
    if (const auto* failure = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*failure);
    return std::get<JSValue>(std::move(outcome));
}

JSValue ExclusiveOperations::run(int kind, const Body& body, const std::shared_ptr<GenerationCancellation>& caller) {
    std::shared_ptr<Operation> operation;
    {
        MutexLock guard(lock_);
        operation = begin(kind);
    }
    std::variant<JSValue, std::exception_ptr> outcome;
    GenerationCancellation::Remover unlink = [] {};
    // The link is made inside the guard too: whatever fails once the
    // operation is active still settles it, or every later call would be
    // refused as busy.
    try {
        // If the caller's token is already cancelled, this cancels the operation at once; the body
        // is still called and has to notice it through its own token.
        if (caller) unlink = caller->onCancel([token = operation->cancellation] { token->cancel(); });
        outcome = body(*operation);
    } catch (...) {
        outcome = std::current_exception();
    }
    unlink();
    return settle(operation, std::move(outcome));
}

JSValue ExclusiveOperations::share(int kind, const Body& body) {
    {
        MutexLock guard(lock_);
        if (!disposed_ && !stopping_ && active_ && active_->kind == kind) {
            const std::shared_ptr<Operation> shared = active_;
            waitFor(guard, shared);
            if (const auto* failure = std::get_if<CoreFailure>(&*shared->result)) failure->raise();
            return std::get<JSValue>(*shared->result);
        }
    }
    return run(kind, body);
}

std::shared_ptr<ExclusiveOperations::Operation> ExclusiveOperations::active(int kind) {
    MutexLock guard(lock_);
    return active_ && active_->kind == kind ? active_ : nullptr;
}

void ExclusiveOperations::cancel(int kind) {
    MutexLock guard(lock_);
    const std::shared_ptr<Operation> operation = active_;
    if (!operation || operation->kind != kind) return;
    // Cancelling runs stop actions on this thread, and the operation needs the lock in settle to
    // end, so the lock cannot be held here. Called from the operation's own body, the wait below
    // would never finish.
    guard.unlock();
    operation->cancellation->cancel();
    guard.lock();
    waitFor(guard, operation);
}

void ExclusiveOperations::stop() {
    MutexLock guard(lock_);
    if (stopping_) {
        while (stopping_) guard.wait(condition_);
        return;
    }
    stopping_ = true;
    const std::shared_ptr<Operation> operation = active_;
    if (operation) {
        guard.unlock();
        operation->cancellation->cancel();
        guard.lock();
        waitFor(guard, operation);
    }
    stopping_ = false;
    guard.unlock();
    condition_.notify_all();
}

void ExclusiveOperations::dispose() {
    {
        MutexLock guard(lock_);
        // Set before the stop, so no start can slip in when stop clears its own flag.
        disposed_ = true;
    }
    stop();
}

std::int64_t ExclusiveOperations::attempts() {
    MutexLock guard(lock_);
    return attempts_;
}

}  // namespace orvane
