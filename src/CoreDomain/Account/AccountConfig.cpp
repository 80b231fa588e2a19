/*
 * Checks a sign-in client configuration against fixed rules and writes it as JSON. refusal() goes
 * through issuer, client id and scopes in that order and returns at the first broken rule.
 * validated() builds on it, so both accept exactly the same configurations.
 */
#include "CoreDomain/Account/AccountConfig.hpp"

#include <algorithm>

#include "CoreDomain/Account/AccountOAuthError.hpp"
#include "CoreDomain/Account/AccountText.hpp"
#include "CoreDomain/Account/AccountURL.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

JSValue AccountConfig::json() const {
    JSValue::Array list;
    list.reserve(scopes.size());
    for (const auto& scope : scopes) list.emplace_back(scope);
    return JSValue(JSObject{
        {"issuer", JSValue(issuer)},
        {"clientId", JSValue(clientId)},
        {"scopes", JSValue(std::move(list))},
    });
}

std::optional<AccountConfig::Refusal> AccountConfig::refusal(const AccountConfig& config) {
    const std::optional<AccountURL> url = AccountURL::parse(config.issuer);
    if (!url) return Refusal{"issuer", "not a URL with a host"};
    if (url->scheme != "https") return Refusal{"issuer", "not https"};
    if (url->user || url->password) return Refusal{"issuer", "holds a user name or password"};
    // The issuer is the origin exactly, so no path, query or fragment was written.
    if (url->origin() != config.issuer)
        return Refusal{"issuer",
                       "not an origin alone: lower case, without a default port, a path (not even \"/\"), "
                       "a query or a fragment"};
    // The UTF-8 check comes first so that the length is counted on well-formed text.
    if (!isValidUTF8(config.clientId) || utf16Length(config.clientId) > 512 ||
        !AccountText::printable(config.clientId)) {
        return Refusal{"clientId", "not 1 to 512 printable ASCII characters without spaces"};
    }
    const auto known = [](const std::string& scope) {
        return scope == "email" || scope == "profile" || scope == "offline_access";
    };
    if (!std::all_of(config.scopes.begin(), config.scopes.end(), known))
        return Refusal{"scopes", "holds a scope other than email, profile and offline_access"};
    // Looks for each scope among those before it. With email, email, profile the second entry (i =
    // 1) is found at index 0, so the list is refused here and not for its missing offline_access.
    for (std::size_t i = 0; i < config.scopes.size(); ++i) {
        if (std::find(config.scopes.begin(), config.scopes.begin() + static_cast<std::ptrdiff_t>(i),
                      config.scopes[i]) != config.scopes.begin() + static_cast<std::ptrdiff_t>(i)) {
            return Refusal{"scopes", "names a scope twice"};
        }
    }
    // By now the scopes are known and distinct, so there are at most three and any other count
    // means one is missing. Without the two checks above, a count of 3 would prove nothing.
    if (config.scopes.size() != 3) return Refusal{"scopes", "lacks one of email, profile and offline_access"};
    return std::nullopt;
}

// The member and reason are dropped here; a caller that wants to show them must call refusal()
// itself.
AccountConfig AccountConfig::validated(const AccountConfig& config) {
    if (refusal(config)) throw AccountOAuthError(AccountOAuthError::configurationUnavailable);
    // A taken issuer is its own origin already.
    return config;
}

}  // namespace orvane
