#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Account/AccountCancellation.hpp"
#include "CoreDomain/Account/AccountForm.hpp"
#include "CoreDomain/Account/AccountOAuthError.hpp"
#include "CoreDomain/Account/LoopbackHTTP.hpp"
#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The one-shot receiver of the browser's sign-in redirect on 127.0.0.1. It
// settles once: with the redirect's parameters, cancelled, or timed out.
class AccountCallback {
public:
    using Pairs = AccountForm::Pairs;

    // Fails with cancelled (token already cancelled; nothing is bound) or
    // signInFailed (the listener cannot start). The timeout runs on `clock`.
    static std::shared_ptr<AccountCallback> listen(const std::string& expectedState, AccountCancellation& cancellation,
                                                   double timeoutSeconds, const LoopbackHTTP& http,
                                                   std::shared_ptr<const WorkClock> clock = WorkClock::system());

    AccountCallback(const AccountCallback&) = delete;
    AccountCallback& operator=(const AccountCallback&) = delete;
    // Closes a callback its owner forgot to close, so no listener outlives it.
    ~AccountCallback();

    // "http://127.0.0.1:" port "/callback".
    const std::string& redirectUri() const noexcept { return redirectUri_; }
    // Waits until settled; the pairs, or throws the settling AccountOAuthError.
    Pairs result();
    bool settled() const;
    // Waits on the callback's condition for at most `limit`; whether it is settled.
    bool waitSettled(std::chrono::milliseconds limit) const;
    // Settles a waiting callback as cancelled and stops its listener.
    void close();

    LoopbackResponse receive(const LoopbackRequest& request, const std::string& expectedHost,
                             const std::string& expectedState);
    // The pairs in query order, or none when the request is refused.
    static std::optional<Pairs> validated(const LoopbackRequest& request, std::string_view expectedHost,
                                          std::string_view expectedState);

    static LoopbackResponse acceptedResponse();
    static LoopbackResponse refusedResponse();

private:
    // Shared with the timer thread, which must not keep the callback alive.
    struct Shared {
        mutable Mutex lock;
        mutable std::condition_variable condition;
        bool hasOutcome ORVANE_GUARDED_BY(lock) = false;
        bool succeeded ORVANE_GUARDED_BY(lock) = false;
        Pairs pairs ORVANE_GUARDED_BY(lock);
        AccountOAuthError error ORVANE_GUARDED_BY(lock);
        std::shared_ptr<LoopbackServer> server ORVANE_GUARDED_BY(lock);
        AccountCancellation::Remover removeCancel ORVANE_GUARDED_BY(lock);
        bool gone ORVANE_GUARDED_BY(lock) = false;
    };

    AccountCallback(std::string redirectUri, std::shared_ptr<LoopbackServer> server);
    // Settles with a failure if nothing settled yet; closes the server outside the lock.
    static void settleFailure(Shared& shared, AccountOAuthError error);
    static void removeCancelOf(Shared& shared);
    static void runTimer(const std::shared_ptr<Shared>& shared, const WorkClock& clock, WorkClock::TimePoint deadline);

    const std::string redirectUri_;
    const std::shared_ptr<Shared> shared_;
};

}  // namespace orvane
