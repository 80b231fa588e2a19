#pragma once

#include <string>

#include "CoreJS/JSValue.hpp"

namespace orvane::test {

// A client description that passes every check of the account configuration
// for its environment ("development" or "production").
inline JSValue accountClientDescription(const std::string& environment, const std::string& issuer,
                                        const std::string& clientId) {
    return JSValue(JSObject{
        {"environment", JSValue(environment)},
        {"provider", JSValue("clerk")},
        {"issuer", JSValue(issuer)},
        {"clientId", JSValue(clientId)},
        {"scopes", JSValue(JSValue::Array{JSValue("email"), JSValue("offline_access"), JSValue("profile")})},
        {"publicClient", JSValue(true)},
        {"pkceRequired", JSValue(true)},
        {"codeChallengeMethod", JSValue("S256")},
        {"consentScreen", JSValue(true)},
        {"registeredRedirectUri", JSValue("http://127.0.0.1/callback")},
    });
}

}  // namespace orvane::test
