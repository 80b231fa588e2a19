#pragma once

#include "CoreDomain/Account/AccountConfig.hpp"
#include "CoreDomain/Account/AccountTokens.hpp"
#include "CoreDomain/Account/AccountUser.hpp"

namespace orvane {

// A signed-in session as the service holds it and the storage seals it.
struct AccountSession {
    AccountConfig config;
    AccountUser user;
    AccountTokens tokens;

    friend bool operator==(const AccountSession&, const AccountSession&) = default;
};

}  // namespace orvane
