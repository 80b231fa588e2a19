/*
 * Forwards each account operation as a request whose parameters start with the operation's name
 * and the configuration. The public methods add tokens and the expected user id where needed, and
 * all of them go through standIn, which blocks the caller for the answer and translates a failed
 * request. Answers are then parsed with the same checks as stored accounts. Both a failed request
 * and an unusable answer thus reach the caller as AccountOAuthError.
 */
#include "CoreDomain/Account/MainStandInOAuth.hpp"

#include "CoreDomain/Account/AccountOAuthError.hpp"

namespace orvane {

namespace main_stand_in_detail {

// A missing "user" or "tokens" member reaches parse as a null pointer and throws there. Catching
// everything keeps AccountParseError from leaving this class, whose callers deal in OAuth errors.
AccountAuthorization authorization(const JSValue& result) {
    try {
        return AccountAuthorization{AccountUser::parse(result["user"]), AccountTokens::parse(result["tokens"])};
    } catch (...) {
        throw AccountOAuthError(AccountOAuthError::signInFailed);
    }
}

JSObject paramsOf(const char* operation, const AccountConfig& config) {
    return JSObject{{"operation", JSValue(operation)}, {"config", config.json()}};
}

}  // namespace main_stand_in_detail

// Only Failure is translated here; any other exception from the call passes through unchanged. The
// parameters are taken by value so that they can be moved into the request.
JSValue MainStandInOAuth::standIn(JSObject params, AccountCancellation& cancellation) {
    try {
        return requests_->call("standIn", JSValue(std::move(params)), requestTimeoutSeconds, &cancellation);
    } catch (const AccountMainRequests::Failure& failure) {
        throw AccountOAuthError::fromRaw(failure.message).value_or(AccountOAuthError(AccountOAuthError::signInFailed));
    }
}

AccountAuthorization MainStandInOAuth::signIn(const AccountConfig& config, Open, AccountCancellation& cancellation) {
    return main_stand_in_detail::authorization(standIn(main_stand_in_detail::paramsOf("signIn", config), cancellation));
}

AccountAuthorization MainStandInOAuth::refresh(const AccountConfig& config, const AccountTokens& tokens,
                                               const std::string& expectedUserId, AccountCancellation& cancellation) {
    JSObject params = main_stand_in_detail::paramsOf("refresh", config);
    params.set("tokens", tokens.json());
    params.set("expectedUserId", JSValue(expectedUserId));
    return main_stand_in_detail::authorization(standIn(std::move(params), cancellation));
}

// Reads only "user" from the answer, so unlike refresh it does not need the answer to carry
// tokens.
AccountUser MainStandInOAuth::identify(const AccountConfig& config, const AccountTokens& tokens,
                                       const std::string& expectedUserId, AccountCancellation& cancellation) {
    JSObject params = main_stand_in_detail::paramsOf("identify", config);
    params.set("tokens", tokens.json());
    params.set("expectedUserId", JSValue(expectedUserId));
    const JSValue result = standIn(std::move(params), cancellation);
    try {
        return AccountUser::parse(result["user"]);
    } catch (...) {
        throw AccountOAuthError(AccountOAuthError::signInFailed);
    }
}

void MainStandInOAuth::revoke(const AccountConfig& config, const AccountTokens& tokens,
                              AccountCancellation& cancellation) {
    JSObject params = main_stand_in_detail::paramsOf("revoke", config);
    params.set("tokens", tokens.json());
    // The answer's content is ignored; returning without an exception is the sign of success.
    standIn(std::move(params), cancellation);
}

}  // namespace orvane
