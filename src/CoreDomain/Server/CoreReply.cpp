/*
 * Delivers the outcome of a call once, whichever thread finishes first, by funnelling every path
 * through finish().
 */
#include "CoreDomain/Server/CoreReply.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

void CoreReply::succeed(CoreMethodResult result) { finish(std::move(result)); }

void CoreReply::fail(const std::exception_ptr& error) { finish(CoreFailure::of(error)); }

void CoreReply::fail(CoreFailure failure) { finish(std::move(failure)); }

void CoreReply::answer(const std::function<CoreMethodResult()>& work, Catch caught) {
    Outcome outcome = [&]() -> Outcome {
        try {
            return work();
        } catch (...) {
            return caught();
        }
    }();
    // Outside the try above, so an exception from the completion itself is not mistaken for a
    // failure of `work`.
    finish(std::move(outcome));
}

void CoreReply::finish(Outcome outcome) {
    Completion complete;
    {
        MutexLock guard(lock_);
        // Swapping leaves complete_ empty, which is how a later call finds nothing to run.
        complete.swap(complete_);
    }
    if (complete) complete(std::move(outcome));
}

}  // namespace orvane
