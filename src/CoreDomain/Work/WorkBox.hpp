#pragma once

#include <mutex>
#include <utility>

#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// One value shared between threads under its own lock.
template <typename Value>
class WorkBox {
public:
    explicit WorkBox(Value stored = Value()) : stored_(std::move(stored)) {}
    WorkBox(const WorkBox&) = delete;
    WorkBox& operator=(const WorkBox&) = delete;

    Value get() const {
        MutexLock guard(lock_);
        return stored_;
    }
    void set(Value value) {
        MutexLock guard(lock_);
        stored_ = std::move(value);
    }
    // Stores `value` and returns what was there before.
    Value swap(Value value) {
        MutexLock guard(lock_);
        std::swap(stored_, value);
        return value;
    }
    // Runs `change` on the stored value under the lock; returns its result.
    template <typename Change>
    auto with(Change&& change) {
        MutexLock guard(lock_);
        return std::forward<Change>(change)(stored_);
    }

private:
    mutable Mutex lock_;
    Value stored_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
