#pragma once

#include "CoreDomain/Account/AccountTokens.hpp"
#include "CoreDomain/Account/AccountUser.hpp"

namespace orvane {

// The result of a sign-in or a refresh.
struct AccountAuthorization {
    AccountUser user;
    AccountTokens tokens;

    friend bool operator==(const AccountAuthorization&, const AccountAuthorization&) = default;
};

}  // namespace orvane
