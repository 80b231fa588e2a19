#pragma once

#include <memory>

#include "CoreDomain/Account/AccountMainRequests.hpp"
#include "CoreDomain/Account/AccountOAuthTransport.hpp"

namespace orvane {

// The OAuth operations of a QA core, run by the shell: each is one "standIn"
// request. The shell's error texts that name an OAuth error become that
// error; every other text, "unanswered" included, is signInFailed.
class MainStandInOAuth final : public AccountOAuthTransport {
public:
    static constexpr double requestTimeoutSeconds = 600.0;

    explicit MainStandInOAuth(std::shared_ptr<AccountMainRequests> requests) : requests_(std::move(requests)) {}

    AccountAuthorization signIn(const AccountConfig& config, Open open, AccountCancellation& cancellation) override;
    AccountAuthorization refresh(const AccountConfig& config, const AccountTokens& tokens,
                                 const std::string& expectedUserId, AccountCancellation& cancellation) override;
    AccountUser identify(const AccountConfig& config, const AccountTokens& tokens, const std::string& expectedUserId,
                         AccountCancellation& cancellation) override;
    void revoke(const AccountConfig& config, const AccountTokens& tokens, AccountCancellation& cancellation) override;

private:
    JSValue standIn(JSObject params, AccountCancellation& cancellation);

    std::shared_ptr<AccountMainRequests> requests_;
};

}  // namespace orvane
