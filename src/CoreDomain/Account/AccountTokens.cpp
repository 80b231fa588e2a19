/*
 * Writes a session's tokens as a JSON object and reads them back, where reading checks each member
 * before storing it and throws at the first bad one, so a caller gets a complete value or none.
 */
#include "CoreDomain/Account/AccountTokens.hpp"

#include <cmath>

#include "CoreDomain/Account/AccountParseError.hpp"
#include "CoreDomain/Account/AccountText.hpp"

namespace orvane {

JSValue AccountTokens::json() const {
    return JSValue(JSObject{
        {"accessToken", JSValue(accessToken)},
        {"refreshToken", refreshToken ? JSValue(*refreshToken) : JSValue(nullptr)},
        {"expiresAt", JSValue(expiresAt)},
    });
}

AccountTokens AccountTokens::parse(const JSValue* value) {
    if (value == nullptr || value->object() == nullptr) throw AccountParseError();
    AccountTokens tokens;
    const std::string* accessText = value->stringMember("accessToken");
    if (accessText == nullptr || !AccountText::token(*accessText)) throw AccountParseError();
    tokens.accessToken = *accessText;

    // A missing member is an error, while an explicit null is the valid way to say that there is
    // no refresh token.
    const JSValue* refresh = (*value)["refreshToken"];
    if (refresh == nullptr) throw AccountParseError();
    if (!refresh->isNull()) {
        const std::string* refreshText = refresh->string();
        if (refreshText == nullptr || !AccountText::token(*refreshText)) throw AccountParseError();
        tokens.refreshToken = *refreshText;
    }

    const std::optional<double> number = value->numberMember("expiresAt");
    // These tests run while the number is still a double, because casting NaN or an out-of-range
    // double to an integer is undefined. 1.5 fails the trunc test and 0 fails the lower bound.
    if (!number || !std::isfinite(*number) || std::trunc(*number) != *number || *number <= 0 ||
        *number > 9007199254740991.0) {
        throw AccountParseError();
    }
    tokens.expiresAt = static_cast<std::int64_t>(*number);
    return tokens;
}

}  // namespace orvane
