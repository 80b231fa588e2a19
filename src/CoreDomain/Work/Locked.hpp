#pragma once

#include <mutex>
#include <utility>

#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// One value handed between threads, read and written only under its own lock.
template <typename Value>
class Locked {
public:
    Locked() = default;
    explicit Locked(Value value) : stored_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    Value get() const {
        MutexLock guard(lock_);
        return stored_;
    }
    void set(Value value) {
        MutexLock guard(lock_);
        stored_ = std::move(value);
    }
    // Runs the body with the value under the lock and returns what it returns.
    template <typename Body>
    auto with(Body&& body) -> decltype(body(std::declval<Value&>())) {
        MutexLock guard(lock_);
        return body(stored_);
    }

private:
    mutable Mutex lock_;
    Value stored_ ORVANE_GUARDED_BY(lock_){};
};

}  // namespace orvane
