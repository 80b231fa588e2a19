#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Account/AccountCallback.hpp"
#include "CoreDomain/Account/AccountHTTPResponse.hpp"
#include "CoreDomain/Account/AccountOAuthTransport.hpp"
#include "CoreDomain/Account/LoopbackHTTP.hpp"
#include "CoreDomain/Ports/HTTPTransport.hpp"
#include "CoreDomain/Work/WorkClock.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The OAuth 2.0 client of the account area: authorization code with PKCE
// (S256) against one OpenID Connect issuer, a one-shot loopback redirect,
// refresh, userinfo and revocation. Keeps no state between calls; every
// operation fetches the discovery document afresh. Nothing here logs.
class AccountOAuth final : public AccountOAuthTransport {
public:
    // The checked discovery document.
    struct Server {
        std::string issuer;  // as written in the document
        std::string authorization;
        std::string token;
        std::string userinfo;
        std::optional<std::string> revocation;
        bool requiresIssuerParameter = false;
    };

    AccountOAuth(std::shared_ptr<HTTPTransport> http, std::shared_ptr<const LoopbackHTTP> loopback,
                 std::function<std::int64_t()> now, double requestTimeout, double signInTimeout,
                 std::shared_ptr<const WorkClock> clock = WorkClock::system());

    AccountAuthorization signIn(const AccountConfig& config, Open open, AccountCancellation& cancellation) override;
    AccountAuthorization refresh(const AccountConfig& config, const AccountTokens& tokens,
                                 const std::string& expectedUserId, AccountCancellation& cancellation) override;
    AccountUser identify(const AccountConfig& config, const AccountTokens& tokens, const std::string& expectedUserId,
                         AccountCancellation& cancellation) override;
    void revoke(const AccountConfig& config, const AccountTokens& tokens, AccountCancellation& cancellation) override;

    Server discover(const AccountConfig& config, AccountCancellation& cancellation) const;
    // 32 bytes from the system's secure random source, base64url without padding (43 characters).
    static std::string randomValue();
    // base64url(SHA-256(verifier)) without padding.
    static std::string challenge(const std::string& verifier);
    // Runs `open` on a thread of its own while watching the callback; returns
    // once `open` has succeeded or the callback has settled successfully.
    static void race(const Open& open, const std::string& url, AccountCallback& callback);
    static std::string authorizationURL(const Server& server, const AccountConfig& config,
                                        const std::string& redirectUri, const std::string& state,
                                        const std::string& challenge);
    // The authorization code of an accepted redirect.
    static std::string validatedResponse(const AccountForm::Pairs& pairs, const Server& server);
    // The checked JSON object of a token endpoint answer.
    static JSValue tokenResponse(const AccountHTTPResponse& response);
    AccountTokens tokens(const JSValue& object, const std::optional<std::string>& previousRefresh) const;
    AccountUser user(const Server& server, const AccountConfig& config, const AccountTokens& tokens,
                     const std::optional<std::string>& expected, AccountCancellation& cancellation) const;
    static bool truthy(const JSValue* value);
    // JavaScript's parseFloat.
    static double parseFloat(std::string_view text);

    // The bounded exchange: only "https" on the issuer's origin, 131,072
    // bytes at most, `requestTimeout`, ended at once by the token.
    AccountHTTPResponse fetch(const std::string& url, const std::string& method,
                              const std::map<std::string, std::string>& headers,
                              std::optional<std::vector<std::uint8_t>> body, const AccountConfig& config,
                              AccountCancellation& cancellation) const;
    static void trusted(const std::string& url, const AccountConfig& config);
    static void checkBodyError(const AccountHTTPResponse& response);
    static bool hasChallenge(const AccountHTTPResponse& response);

    static constexpr std::size_t kBodyCap = 131072;

private:
    std::shared_ptr<HTTPTransport> http_;
    std::shared_ptr<const LoopbackHTTP> loopback_;
    std::function<std::int64_t()> now_;
    double requestTimeout_;
    double signInTimeout_;
    // What the sign-in's timeout runs on.
    std::shared_ptr<const WorkClock> clock_;
};

}  // namespace orvane
