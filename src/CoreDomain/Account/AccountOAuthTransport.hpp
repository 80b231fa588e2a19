#pragma once

#include <functional>
#include <string>

#include "CoreDomain/Account/AccountAuthorization.hpp"
#include "CoreDomain/Account/AccountCancellation.hpp"
#include "CoreDomain/Account/AccountConfig.hpp"
#include "CoreDomain/Account/AccountTokens.hpp"
#include "CoreDomain/Account/AccountUser.hpp"

namespace orvane {

// The four OAuth operations the account service runs. Each blocks its caller
// and fails with one AccountOAuthError.
class AccountOAuthTransport {
public:
    // Opens the authorization URL in the browser; may fail.
    using Open = std::function<void(const std::string& url)>;

    virtual ~AccountOAuthTransport() = default;

    virtual AccountAuthorization signIn(const AccountConfig& config, Open open, AccountCancellation& cancellation) = 0;
    virtual AccountAuthorization refresh(const AccountConfig& config, const AccountTokens& tokens,
                                         const std::string& expectedUserId, AccountCancellation& cancellation) = 0;
    virtual AccountUser identify(const AccountConfig& config, const AccountTokens& tokens,
                                 const std::string& expectedUserId, AccountCancellation& cancellation) = 0;
    virtual void revoke(const AccountConfig& config, const AccountTokens& tokens,
                        AccountCancellation& cancellation) = 0;
};

}  // namespace orvane
