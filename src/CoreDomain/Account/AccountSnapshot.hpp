#pragma once

#include <optional>

#include "CoreDomain/Account/AccountErrorCode.hpp"
#include "CoreDomain/Account/AccountStatus.hpp"
#include "CoreDomain/Account/AccountUser.hpp"

namespace orvane {

// What the renderer is shown of the account.
struct AccountSnapshot {
    AccountStatus status;
    std::optional<AccountUser> user;
    std::optional<AccountErrorCode> error;

    // {"status", "user" or null, "error" or null}, nulls written out.
    JSValue json() const;

    friend bool operator==(const AccountSnapshot&, const AccountSnapshot&) = default;
};

}  // namespace orvane
