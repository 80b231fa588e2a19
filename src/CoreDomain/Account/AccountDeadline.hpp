#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "CoreJS/Mutex.hpp"

namespace orvane {

// Runs an action once after a number of seconds unless stopped first, on a
// thread "orvane.account.deadline" that waits on a timed condition.
class AccountDeadline {
public:
    static constexpr std::size_t stackBytes = 262'144;

    // Throws std::system_error when its thread cannot be started.
    AccountDeadline(double seconds, std::function<void()> action);
    AccountDeadline(const AccountDeadline&) = delete;
    AccountDeadline& operator=(const AccountDeadline&) = delete;
    // Stops it.
    ~AccountDeadline();

    void stop();

private:
    struct State {
        Mutex lock;
        std::condition_variable condition;
        bool stopped ORVANE_GUARDED_BY(lock) = false;
    };
    const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace orvane
