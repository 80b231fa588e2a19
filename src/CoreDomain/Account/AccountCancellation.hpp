#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "CoreJS/Mutex.hpp"

namespace orvane {

// The cancellation token of one account operation. Handlers run once, on the
// thread that cancels (or, registered late, on the registering thread), and
// never under the token's lock.
class AccountCancellation {
public:
    using Handler = std::function<void()>;
    using Remover = std::function<void()>;

    AccountCancellation();
    AccountCancellation(const AccountCancellation&) = delete;
    AccountCancellation& operator=(const AccountCancellation&) = delete;

    bool isCancelled() const;
    // The remover holds the token weakly: calling it after the handler ran,
    // twice, or after the token is gone does nothing.
    Remover onCancel(Handler handler);
    void cancel();

private:
    struct State {
        mutable Mutex lock;
        bool cancelled ORVANE_GUARDED_BY(lock) = false;
        std::map<std::int64_t, Handler> handlers ORVANE_GUARDED_BY(lock);
        std::int64_t next ORVANE_GUARDED_BY(lock) = 0;
    };
    const std::shared_ptr<State> state_;
};

}  // namespace orvane
