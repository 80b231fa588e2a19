#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "CoreDomain/Server/CoreFailure.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// A one-shot answer box: the first answer, value or error, wins and every
// later one is dropped. Waiters block until it comes, without a time-out:
// whoever fills the box bounds the wait.
template <typename T>
class PendingAnswer {
public:
    // False when the box already held an answer.
    bool answer(T value) { return finish(Outcome(std::in_place_index<0>, std::move(value))); }
    bool fail(CoreFailure error) { return finish(Outcome(std::in_place_index<1>, std::move(error))); }

    // The value, or a copy of the error thrown: each waiter throws its own.
    T wait() {
        MutexLock guard(lock_);
        while (!outcome_) guard.wait(changed_);
        if (outcome_->index() == 1) std::get<1>(*outcome_).raise();
        return std::get<0>(*outcome_);
    }

    bool answered() {
        MutexLock guard(lock_);
        return outcome_.has_value();
    }

private:
    using Outcome = std::variant<T, CoreFailure>;

    bool finish(Outcome outcome) {
        {
            MutexLock guard(lock_);
            if (outcome_) return false;
            outcome_.emplace(std::move(outcome));
        }
        changed_.notify_all();
        return true;
    }

    Mutex lock_;
    std::condition_variable changed_;
    std::optional<Outcome> outcome_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
