/*
 * Stores the first result under the lock and only then opens the gate, so `wait` can dereference
 * `result_` without testing it.
 */
#include "CoreDomain/UI/SharedAnswer.hpp"
#include "CoreJS/MutexLock.hpp"

#include <mutex>
#include <utility>

namespace orvane {

void SharedAnswer::finish(Result result) {
    {
        MutexLock guard(lock_);
        if (result_) return;
        result_.emplace(std::move(result));
    }
    done.open();
}

JSValue SharedAnswer::wait() {
    done.wait();
    MutexLock guard(lock_);
    if (const auto* error = std::get_if<CoreFailure>(&*result_)) error->raise();
    return std::get<JSValue>(*result_);
}

}  // namespace orvane
