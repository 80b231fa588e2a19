#pragma once

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Account/AccountBinding.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The identity-provider client of sign-in. Building one checks nothing;
// validated() holds the rules every OAuth operation relies on.
struct AccountConfig {
    std::string issuer;
    std::string clientId;
    std::vector<std::string> scopes;

    // The first member a configuration breaks the rules with, and why, in
    // words that hold none of its values.
    struct Refusal {
        std::string member;
        std::string reason;
    };

    // {"issuer", "clientId", "scopes"}.
    JSValue json() const;
    AccountBinding binding() const { return AccountBinding{issuer, clientId}; }
    // Nothing when validated() takes the configuration.
    static std::optional<Refusal> refusal(const AccountConfig& config);
    // Throws AccountOAuthError configurationUnavailable.
    static AccountConfig validated(const AccountConfig& config);

    friend bool operator==(const AccountConfig&, const AccountConfig&) = default;
};

}  // namespace orvane
