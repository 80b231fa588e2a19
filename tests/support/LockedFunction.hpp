#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>

namespace orvane::test {

// A callback that a test replaces while the threads of the code under test
// call it. A call runs a copy taken under the lock, outside it, so the
// callback may block or call back in.
template <typename Signature>
class LockedFunction;

template <typename Result, typename... Arguments>
class LockedFunction<Result(Arguments...)> {
public:
    using Function = std::function<Result(Arguments...)>;

    LockedFunction() = default;
    LockedFunction(Function function) : function_(std::move(function)) {}
    LockedFunction& operator=(Function next) {
        std::lock_guard guard(lock_);
        function_ = std::move(next);
        return *this;
    }
    // Also what `= {}` picks.
    LockedFunction& operator=(std::nullptr_t) { return *this = Function(); }
    Function get() const {
        std::lock_guard guard(lock_);
        return function_;
    }
    explicit operator bool() const { return static_cast<bool>(get()); }
    Result operator()(Arguments... arguments) const { return get()(std::forward<Arguments>(arguments)...); }

private:
    mutable std::mutex lock_;
    Function function_;
};

}  // namespace orvane::test
