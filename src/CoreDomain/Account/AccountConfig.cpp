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

AccountConfig AccountConfig::validated(const AccountConfig& config) {
    const auto refuse = [] { return AccountOAuthError(AccountOAuthError::configurationUnavailable); };
    const std::optional<AccountURL> url = AccountURL::parse(config.issuer);
    if (!url || url->scheme != "https" || url->origin() != config.issuer || url->user || url->password) throw refuse();
    // The issuer is the origin exactly, so no path, query or fragment was written.
    if (!isValidUTF8(config.clientId) || utf16Length(config.clientId) > 512 ||
        !AccountText::printable(config.clientId)) {
        throw refuse();
    }
    if (config.scopes.size() != 3) throw refuse();
    for (std::size_t i = 0; i < config.scopes.size(); ++i) {
        const std::string& scope = config.scopes[i];
        if (scope != "email" && scope != "profile" && scope != "offline_access") throw refuse();
        if (std::find(config.scopes.begin(), config.scopes.begin() + static_cast<std::ptrdiff_t>(i), scope) !=
            config.scopes.begin() + static_cast<std::ptrdiff_t>(i)) {
            throw refuse();
        }
    }
    return AccountConfig{url->origin(), config.clientId, config.scopes};
}

}  // namespace orvane
