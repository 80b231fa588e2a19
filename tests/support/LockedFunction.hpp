#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace orvane::test {

// A callback that a test replaces while the threads of the code under test
// call it. A call takes the current callback under the lock and runs it
// outside it, so the callback may block or call back in. Every call runs the
// one object the test set, so a stateful (mutable) callback keeps its state.
template <typename Signature>
class LockedFunction;

template <typename Result, typename... Arguments>
class LockedFunction<Result(Arguments...)> {
public:
    using Function = std::function<Result(Arguments...)>;

    LockedFunction() = default;
    LockedFunction(Function function) : function_(held(std::move(function))) {}
    LockedFunction& operator=(Function next) {
        std::shared_ptr<Function> replacement = held(std::move(next));
        std::lock_guard guard(lock_);
        function_.swap(replacement);
        return *this;
    }
    // Also what `= {}` picks.
    LockedFunction& operator=(std::nullptr_t) { return *this = Function(); }
    Function get() const {
        std::shared_ptr<Function> current;
        {
            std::lock_guard guard(lock_);
            current = function_;
        }
        if (!current) return Function();
        return
            [current](Arguments... arguments) -> Result { return (*current)(std::forward<Arguments>(arguments)...); };
    }
    explicit operator bool() const { return static_cast<bool>(get()); }
    Result operator()(Arguments... arguments) const { return get()(std::forward<Arguments>(arguments)...); }

private:
    static std::shared_ptr<Function> held(Function function) {
        if (!function) return nullptr;
        return std::make_shared<Function>(std::move(function));
    }

    mutable std::mutex lock_;
    std::shared_ptr<Function> function_;
};

}  // namespace orvane::test
