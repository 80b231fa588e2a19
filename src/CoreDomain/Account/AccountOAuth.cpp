/*
 * Runs the OAuth sign-in with an authorization code and PKCE, and the refresh, identify and revoke
 * operations on the tokens it yields. Each operation validates its config, then works inside
 * framed(), which decides the error that leaves, and begins with discover(), so the endpoints are
 * read anew each time. signIn() listens for the callback before it opens the URL, checks the
 * answer, trades the code for tokens and loads the user; refresh() shares the last two steps.
 * tokenResponse() must run before tokens(), because it turns a textual expires_in into the number
 * tokens() reads.
 */
#include "CoreDomain/Account/AccountOAuth.hpp"

#include <sys/random.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "CoreDomain/Account/AccountURL.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace account_oauth_detail {

constexpr const char* kFormType = "application/x-www-form-urlencoded;charset=UTF-8";

// Every 3 bytes become 4 characters; a rest of 1 byte gives 2 and a rest of 2 gives 3, with no "="
// padding. For 32 bytes that is 10 full groups and a rest of 2, so 40 + 3 = 43 characters, which
// is also what the reserve computes.
std::string base64url(const std::uint8_t* bytes, std::size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((length * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63], kAlphabet[n & 63]};
    }
    if (length - i == 1) {
        const std::uint32_t n = bytes[i] << 16;
        out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63]};
    } else if (length - i == 2) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += {kAlphabet[(n >> 18) & 63], kAlphabet[(n >> 12) & 63], kAlphabet[(n >> 6) & 63]};
    }
    return out;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string_view textOf(const std::vector<std::uint8_t>& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Nothing stands for a body that is not valid JSON. Any valid JSON value passes, an array or a
// number included, so callers still have to check for an object.
std::optional<JSValue> parsedBody(const AccountHTTPResponse& response) {
    try {
        return JSValue::parse(textOf(response.body));
    } catch (const JSONParseError&) {
        return std::nullopt;
    } catch (const JSValue::InvalidText&) {
        return std::nullopt;
    }
}

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of other
// characters stay as they are.
std::string lowered(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

const std::string* nonEmptyString(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    return text && !text->empty() ? text : nullptr;
}

// The noreturn mark lets value-returning functions end in this call, and lets code after a failed
// check use the checked value.
[[noreturn]] void failWith(AccountOAuthError::Value value) { throw AccountOAuthError(value); }

// The frame of the four operations: a failure leaves as `cancelled` when the
// token is cancelled, an AccountOAuthError as it is, anything else as signInFailed.
template <typename Body>
auto framed(AccountCancellation& cancellation, Body&& body) -> decltype(body()) {
    // The token is asked only after a failure: a body that completes despite a late cancellation
    // still returns its result.
    try {
        return body();
    } catch (const AccountOAuthError& error) {
        if (cancellation.isCancelled()) failWith(AccountOAuthError::cancelled);
        throw;
    } catch (...) {
        if (cancellation.isCancelled()) failWith(AccountOAuthError::cancelled);
        failWith(AccountOAuthError::signInFailed);
    }
}

// What the thread running `open` reports.
struct Opened {
    Mutex lock;
    std::condition_variable condition;
    bool done ORVANE_GUARDED_BY(lock) = false;
    // Means something only once done is true; empty then says that open returned normally.
    std::optional<AccountOAuthError> failure ORVANE_GUARDED_BY(lock);
};

// An endpoint of the discovery document: a string on the issuer's origin.
std::string endpointOf(const JSValue& document, const char* key, const AccountConfig& config) {
    // A missing endpoint or one on another origin counts as configurationUnavailable, while a text
    // that does not parse as a URL counts as signInFailed.
    const std::string* text = document.stringMember(key);
    if (text == nullptr) failWith(AccountOAuthError::configurationUnavailable);
    const auto url = AccountURL::parse(*text);
    if (!url) failWith(AccountOAuthError::signInFailed);
    // The origin is compared as text with the configured issuer. A query is let through, and
    // authorizationURL() merges it into the request.
    if (url->origin() != config.issuer || url->scheme != "https" || url->user || url->password || url->fragment) {
        failWith(AccountOAuthError::configurationUnavailable);
    }
    return *text;
}

}  // namespace account_oauth_detail

AccountOAuth::AccountOAuth(std::shared_ptr<HTTPTransport> http, std::shared_ptr<const LoopbackHTTP> loopback,
                           std::function<std::int64_t()> now, double requestTimeout, double signInTimeout,
                           std::shared_ptr<const WorkClock> clock)
    : http_(std::move(http)),
      loopback_(std::move(loopback)),
      now_(std::move(now)),
      requestTimeout_(requestTimeout),
      signInTimeout_(signInTimeout),
      clock_(std::move(clock)) {}

// Gives 32 random bytes from the kernel as 43 characters. signIn() calls it twice, so state and
// verifier are independent of each other.
std::string AccountOAuth::randomValue() {
    using namespace account_oauth_detail;
    std::uint8_t bytes[32];
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
    // filled.
    while (filled < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (n < 0) {
            // An interrupted call is simply repeated; any other error ends the sign-in, so a
            // partly filled buffer is never used.
            if (errno == EINTR) continue;
            failWith(AccountOAuthError::signInFailed);
        }
        filled += static_cast<std::size_t>(n);
    }
    return base64url(bytes, sizeof bytes);
}

// The S256 challenge hashes the verifier's 43 characters as sent, not the 32 bytes behind them;
// the server does the same with the verifier it gets in the token request.
std::string AccountOAuth::challenge(const std::string& verifier) {
    using namespace account_oauth_detail;
    CoreSHA256 hasher;
    hasher.update(std::string_view(verifier));
    const std::string hex = hasher.hexDigest();
    std::uint8_t digest[32];
    // The hasher gives hexadecimal text, so each pair of digits is turned back into one byte: "0f"
    // becomes 15, and 64 digits fill the 32 bytes.
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, digest[i], 16);
    }
    return base64url(digest, sizeof digest);
}

// Follows JavaScript's truthiness: a missing member, null, false, 0, NaN and the empty string are
// false, while arrays and objects are true even when empty.
bool AccountOAuth::truthy(const JSValue* value) {
    using namespace account_oauth_detail;
    if (value == nullptr) return false;
    switch (value->kind()) {
        case JSValue::Kind::Null:
            return false;
        case JSValue::Kind::Bool:
            return *value->boolean();
        case JSValue::Kind::Number: {
            const double n = *value->number();
            return n != 0 && !std::isnan(n);
        }
        case JSValue::Kind::String:
            return !value->string()->empty();
        case JSValue::Kind::Array:
        case JSValue::Kind::Object:
            return true;
    }
    return false;
}

// Reads like JavaScript's parseFloat: leading white space is skipped, the longest numeric prefix
// counts and the rest is ignored. "3600s" gives 3600 and "abc" gives NaN, which tokenResponse()
// refuses.
double AccountOAuth::parseFloat(std::string_view text) {
    using namespace account_oauth_detail;
    std::size_t at = 0;
    while (at < text.size()) {
        const DecodedScalar scalar = decodeScalar(text, at);
        if (!u_hasBinaryProperty(static_cast<UChar32>(scalar.scalar), UCHAR_WHITE_SPACE)) break;
        at += scalar.length;
    }
    std::string_view rest = text.substr(at);
    // Handled apart because the scan below accepts only digits, so these words would end as NaN.
    if (rest.starts_with("Infinity") || rest.starts_with("+Infinity")) return INFINITY;
    if (rest.starts_with("-Infinity")) return -INFINITY;
    // ^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?
    const auto digit = [&](std::size_t i) { return i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; };
    std::size_t end = 0;
    if (end < rest.size() && (rest[end] == '+' || rest[end] == '-')) ++end;
    if (digit(end)) {
        while (digit(end)) ++end;
        if (end < rest.size() && rest[end] == '.') {
            ++end;
            while (digit(end)) ++end;
        }
    } else if (end < rest.size() && rest[end] == '.' && digit(end + 1)) {
        ++end;
        while (digit(end)) ++end;
    } else {
        // No digit stands where the number must begin, as in "", "+" or a lone ".".
        return NAN;
    }
    if (end < rest.size() && (rest[end] == 'e' || rest[end] == 'E')) {
        // The exponent is scanned with an index of its own and taken only if it has a digit:
        // "12e+3" is used whole and gives 12000, while "12e+" leaves end at 2 and gives 12.
        std::size_t exponent = end + 1;
        if (exponent < rest.size() && (rest[exponent] == '+' || rest[exponent] == '-')) ++exponent;
        if (digit(exponent)) {
            while (digit(exponent)) ++exponent;
            end = exponent;
        }
    }
    // The copy gives strtod its terminating null and hides what the scan left out. For "0x10" only
    // "0" is passed on, so it is not read as hexadecimal 16.
    const std::string prefix(rest.substr(0, end));
    char* parsedEnd = nullptr;
    const double value = std::strtod(prefix.c_str(), &parsedEnd);
    // strtod uses the locale's decimal point. If it stops before the end of the prefix, the result
    // is NaN and not a shortened number.
    if (parsedEnd != prefix.c_str() + prefix.size()) return NAN;
    return value;
}

AccountOAuth::Server AccountOAuth::discover(const AccountConfig& config, AccountCancellation& cancellation) const {
    using namespace account_oauth_detail;
    const AccountHTTPResponse response = fetch(config.issuer + "/.well-known/openid-configuration", "GET",
                                               {{"accept", "application/json"}}, std::nullopt, config, cancellation);
    if (response.status != 200) failWith(AccountOAuthError::signInFailed);
    const std::optional<JSValue> document = parsedBody(response);
    if (!document || document->object() == nullptr) failWith(AccountOAuthError::signInFailed);
    const std::string* issuer = nonEmptyString((*document)["issuer"]);
    if (issuer == nullptr) failWith(AccountOAuthError::signInFailed);
    const auto issuerURL = AccountURL::parse(*issuer);
    // The slash is added for the comparison, so config.issuer has to be held without one at its
    // end.
    if (!issuerURL || issuerURL->href() != config.issuer + "/") failWith(AccountOAuthError::signInFailed);

    Server server;
    // Kept as the document spells it, because validatedResponse() compares the callback's iss with
    // this exact text.
    server.issuer = *issuer;
    server.authorization = endpointOf(*document, "authorization_endpoint", config);
    server.token = endpointOf(*document, "token_endpoint", config);
    server.userinfo = endpointOf(*document, "userinfo_endpoint", config);

    const JSValue* revocation = (*document)["revocation_endpoint"];
    // The revocation endpoint is optional: when it is absent, null or empty, the other operations
    // go on and only revoke() fails.
    if (truthy(revocation)) {
        const std::string* text = revocation->string();
        if (text == nullptr) failWith(AccountOAuthError::signInFailed);
        trusted(*text, config);
        server.revocation = *text;
    }

    // A document that does not list its methods is accepted. A list needs an element equal to
    // "S256", while a plain text only has to contain it, so "plain S256" passes and a list with
    // just "plain" is refused.
    const JSValue* methods = (*document)["code_challenge_methods_supported"];
    if (truthy(methods)) {
        if (const std::string* text = methods->string()) {
            if (text->find("S256") == std::string::npos) failWith(AccountOAuthError::configurationUnavailable);
        } else if (const JSValue::Array* list = methods->array()) {
            bool offered = false;
            for (const JSValue& element : *list) offered = offered || (element.string() && *element.string() == "S256");
            if (!offered) failWith(AccountOAuthError::configurationUnavailable);
        } else {
            failWith(AccountOAuthError::signInFailed);
        }
    }
    // When set, validatedResponse() refuses a callback that carries no iss.
    server.requiresIssuerParameter = truthy((*document)["authorization_response_iss_parameter_supported"]);
    return server;
}

std::string AccountOAuth::authorizationURL(const Server& server, const AccountConfig& config,
                                           const std::string& redirectUri, const std::string& state,
                                           const std::string& challenge) {
    using namespace account_oauth_detail;
    const auto endpoint = AccountURL::parse(server.authorization);
    if (!endpoint) failWith(AccountOAuthError::signInFailed);
    std::string scope;
    // Joins the scopes with single spaces, so "a" and "b" become "a b"; no scopes give an empty
    // text.
    for (std::size_t i = 0; i < config.scopes.size(); ++i) scope += (i ? " " : "") + config.scopes[i];
    const AccountForm::Pairs ours{
        {"client_id", config.clientId},
        {"response_type", "code"},
        {"redirect_uri", redirectUri},
        {"scope", scope},
        {"state", state},
        {"code_challenge", challenge},
        {"code_challenge_method", "S256"},
    };
    // Parameters already in the endpoint's query survive unless the request sets the same name.
    // From "client_id=x&theme=dark" only theme is kept, and the seven own pairs follow it, so none
    // of their names appears twice.
    AccountForm::Pairs kept;
    for (auto& pair : AccountForm::parse(endpoint->query.value_or(""))) {
        bool replaced = false;
        for (const auto& [name, value] : ours) replaced = replaced || pair.first == name;
        if (!replaced) kept.push_back(std::move(pair));
    }
    kept.insert(kept.end(), ours.begin(), ours.end());
    return endpoint->origin() + endpoint->path + "?" + AccountForm::serialize(kept);
}

// Lets open run on its own thread and returns when open has succeeded or the callback has settled,
// whichever is seen first. An open that never returns therefore cannot hold up a sign-in whose
// answer has already come. A failure of open is thrown on the caller's thread.
void AccountOAuth::race(const Open& open, const std::string& url, AccountCallback& callback) {
    using namespace account_oauth_detail;
    auto opened = std::make_shared<Opened>();
    try {
        // The thread may outlive the sign-in; it owns only its copies and `opened`.
        WorkThread::start("orvane.account.open", 524288, [opened, open, url] {
            std::optional<AccountOAuthError> failure;
            // Whatever open throws is stored as a value, since race() can only rethrow it on its
            // own thread.
            try {
                open(url);
            } catch (const AccountOAuthError& error) {
                failure = error;
            } catch (...) {
                failure = AccountOAuthError(AccountOAuthError::signInFailed);
            }
            {
                MutexLock guard(opened->lock);
                opened->done = true;
                opened->failure = failure;
            }
            opened->condition.notify_all();
        }).detach();
    } catch (const std::exception&) {
        failWith(AccountOAuthError::signInFailed);
    }
    for (;;) {
        {
            MutexLock guard(opened->lock);
            // Open's outcome is looked at before the callback, so its failure wins if both are
            // there in the same round. Success returns at once, usually before the user has
            // answered; signIn() then waits for the result itself.
            if (opened->done) {
                if (opened->failure) throw *opened->failure;
                return;
            }
        }
        // Each round gives the callback up to 100 ms, which is also about the longest time a
        // finished open goes unnoticed.
        if (callback.waitSettled(std::chrono::milliseconds(100))) break;
    }
    // The pairs are dropped here; signIn() asks for them again after race().
    callback.result();
}

// Checks iss before anything else, so an answer naming another issuer is refused before its error
// or code is looked at. The state value is not compared here; signIn() hands it to the callback
// listener.
std::string AccountOAuth::validatedResponse(const AccountForm::Pairs& pairs, const Server& server) {
    using namespace account_oauth_detail;
    // With a repeated name the first value counts: "code=a&code=b" yields "a".
    const auto first = [&](std::string_view name) -> const std::string* {
        for (const auto& [pairName, value] : pairs) {
            if (pairName == name) return &value;
        }
        return nullptr;
    };
    const std::string* iss = first("iss");
    if (iss && !iss->empty()) {
        if (*iss != server.issuer) failWith(AccountOAuthError::signInFailed);
    } else if (pairs.empty() || server.requiresIssuerParameter) {
        failWith(AccountOAuthError::signInFailed);
    }
    const std::string* error = first("error");
    if (error && !error->empty()) failWith(AccountOAuthError::signInFailed);
    const std::string* code = first("code");
    if (code == nullptr || code->empty()) failWith(AccountOAuthError::signInFailed);
    return *code;
}

// Checks the shape of a token endpoint's answer and returns its body, with expires_in as a number
// if it was given. Optional members may be missing, but if present they must have the right type.
JSValue AccountOAuth::tokenResponse(const AccountHTTPResponse& response) {
    using namespace account_oauth_detail;
    checkBodyError(response);
    std::optional<JSValue> body = parsedBody(response);
    if (!body || body->object() == nullptr) failWith(AccountOAuthError::signInFailed);
    const std::string* tokenType = nonEmptyString((*body)["token_type"]);
    if (nonEmptyString((*body)["access_token"]) == nullptr || tokenType == nullptr) {
        failWith(AccountOAuthError::signInFailed);
    }
    // The text "3600" and the number 3600 both end up as the number. A missing value or 0 passes
    // here and is refused by tokens().
    if (const JSValue* expires = (*body)["expires_in"]) {
        double seconds = 0;
        if (const std::string* text = expires->string()) {
            seconds = parseFloat(*text);
        } else if (const auto number = expires->number()) {
            seconds = *number;
        } else {
            failWith(AccountOAuthError::signInFailed);
        }
        // Also catches the NaN that parseFloat() returns for a text without a number.
        if (!std::isfinite(seconds) || seconds < 0) failWith(AccountOAuthError::signInFailed);
        body->object()->set("expires_in", JSValue(seconds));
    }
    if (const JSValue* refresh = (*body)["refresh_token"]; refresh && nonEmptyString(refresh) == nullptr) {
        failWith(AccountOAuthError::signInFailed);
    }
    if (const JSValue* scope = (*body)["scope"]; scope && scope->string() == nullptr) {
        failWith(AccountOAuthError::signInFailed);
    }
    if (const JSValue* idToken = (*body)["id_token"]; idToken && nonEmptyString(idToken) == nullptr) {
        failWith(AccountOAuthError::signInFailed);
    }
    const std::string type = lowered(*(*body)["token_type"]->string());
    // "dpop" is a valid answer here, yet tokens() takes only "bearer", so it still ends as
    // signInFailed.
    if (type != "bearer" && type != "dpop") failWith(AccountOAuthError::signInFailed);
    return std::move(*body);
}

// Turns a checked token response into stored tokens with an absolute expiry. The lifetime must be
// above 0 and at most 31536000 seconds.
AccountTokens AccountOAuth::tokens(const JSValue& object, const std::optional<std::string>& previousRefresh) const {
    using namespace account_oauth_detail;
    const JSValue* type = object["token_type"];
    if (!type || !type->string() || lowered(*type->string()) != "bearer") failWith(AccountOAuthError::signInFailed);
    const std::optional<double> seconds = object.numberMember("expires_in");
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0 || *seconds > 31536000) {
        failWith(AccountOAuthError::signInFailed);
    }
    const JSValue* access = object["access_token"];
    if (!access || !access->string()) failWith(AccountOAuthError::signInFailed);
    const std::int64_t now = now_();
    // A response without a new refresh token keeps the previous one. At sign-in there is no
    // previous one, so the member becomes null, and a later refresh() reports sessionExpired.
    JSValue refresh(nullptr);
    if (const JSValue* given = object["refresh_token"]; given && given->string()) {
        refresh = *given;
    } else if (previousRefresh) {
        refresh = JSValue(*previousRefresh);
    }
    // expiresAt is in the unit of now_, milliseconds: 3600 seconds at a now of 1000000 give 3600 *
    // 1000 + 1000000 = 4600000. Fractions are rounded down.
    const JSValue candidate(JSObject{
        {"accessToken", *access},
        {"refreshToken", refresh},
        {"expiresAt", JSValue(std::floor(*seconds * 1000 + static_cast<double>(now)))},
    });
    try {
        return AccountTokens::parse(&candidate);
    } catch (const std::exception&) {
        failWith(AccountOAuthError::signInFailed);
    }
}

// Asks the userinfo endpoint whom the access token belongs to. With an expected id the answer must
// name that same user; signIn() passes none, as any account may sign in.
AccountUser AccountOAuth::user(const Server& server, const AccountConfig& config, const AccountTokens& tokens,
                               const std::optional<std::string>& expected, AccountCancellation& cancellation) const {
    using namespace account_oauth_detail;
    const AccountHTTPResponse response =
        fetch(server.userinfo, "GET",
              {{"accept", "application/json, application/jwt"}, {"authorization", "Bearer " + tokens.accessToken}},
              std::nullopt, config, cancellation);
    // Must come before the status and type checks, which would turn a refused token into
    // signInFailed and hide that the session has expired.
    if (hasChallenge(response)) failWith(AccountOAuthError::sessionExpired);
    const auto contentType = response.headers.find("content-type");
    // The type may carry parameters, as in "application/json; charset=utf-8". The request's accept
    // header also names application/jwt, but such an answer is refused here.
    if (contentType == response.headers.end() ||
        lowered(contentType->second).find("application/json") == std::string::npos || response.status != 200 ||
        response.contentType() == "application/jwt") {
        failWith(AccountOAuthError::signInFailed);
    }
    const std::optional<JSValue> body = parsedBody(response);
    if (!body || body->object() == nullptr) failWith(AccountOAuthError::signInFailed);
    const std::string* sub = nonEmptyString((*body)["sub"]);
    if (sub == nullptr) failWith(AccountOAuthError::signInFailed);
    const JSValue* name = (*body)["name"];
    const JSValue* email = (*body)["email"];
    // Falsy values such as an empty name become null; other values go on unchanged, and
    // AccountUser::parse decides whether they are allowed.
    const JSValue candidate(JSObject{
        {"id", JSValue(*sub)},
        {"name", truthy(name) ? *name : JSValue(nullptr)},
        {"email", truthy(email) ? *email : JSValue(nullptr)},
    });
    AccountUser user;
    try {
        user = AccountUser::parse(&candidate);
    } catch (const std::exception&) {
        failWith(AccountOAuthError::signInFailed);
    }
    if (expected && *expected != user.id) failWith(AccountOAuthError::accountMismatch);
    return user;
}

AccountAuthorization AccountOAuth::signIn(const AccountConfig& configIn, Open open, AccountCancellation& cancellation) {
    using namespace account_oauth_detail;
    // Validated outside framed(), so an error from here leaves unchanged and is not turned into
    // signInFailed.
    const AccountConfig config = AccountConfig::validated(configIn);
    return framed(cancellation, [&] {
        const Server server = discover(config, cancellation);
        const std::string state = randomValue();
        const std::string verifier = randomValue();
        const std::string codeChallenge = challenge(verifier);
        if (cancellation.isCancelled()) failWith(AccountOAuthError::cancelled);
        // Only this operation listens for a callback, so a missing loopback is reported here and
        // not at construction.
        if (!loopback_) failWith(AccountOAuthError::signInFailed);
        // Listening has to start before the URL is built, because the URL carries the listener's
        // redirect address.
        const std::shared_ptr<AccountCallback> callback =
            AccountCallback::listen(state, cancellation, signInTimeout_, *loopback_, clock_);
        // Closes the listener on every way out, exceptions included. It is declared after callback
        // and so destroyed before it, which keeps the reference valid.
        struct CloseOnExit {
            AccountCallback& callback;
            ~CloseOnExit() { callback.close(); }
        } closer{*callback};

        const std::string url = authorizationURL(server, config, callback->redirectUri(), state, codeChallenge);
        race(open, url, *callback);
        const AccountForm::Pairs pairs = callback->result();
        const std::string code = validatedResponse(pairs, server);
        // Last look at the token before the code is spent, since an authorization code can be
        // redeemed only once.
        if (cancellation.isCancelled()) failWith(AccountOAuthError::cancelled);

        // The redirect address must equal the one in the authorization URL. The verifier leaves
        // the process here for the first time; until now only its hash was sent.
        const std::string form = AccountForm::serialize({
            {"redirect_uri", callback->redirectUri()},
            {"code", code},
            {"code_verifier", verifier},
            {"grant_type", "authorization_code"},
            {"client_id", config.clientId},
        });
        const AccountHTTPResponse response =
            fetch(server.token, "POST", {{"content-type", kFormType}, {"accept", "application/json"}}, bytesOf(form),
                  config, cancellation);
        const AccountTokens issued = tokens(tokenResponse(response), std::nullopt);
        AccountUser signedIn = user(server, config, issued, std::nullopt, cancellation);
        return AccountAuthorization{std::move(signedIn), issued};
    });
}

AccountAuthorization AccountOAuth::refresh(const AccountConfig& configIn, const AccountTokens& current,
                                           const std::string& expectedUserId, AccountCancellation& cancellation) {
    using namespace account_oauth_detail;
    const AccountConfig config = AccountConfig::validated(configIn);
    // Fails before any request is made, and outside framed(), so the result is sessionExpired even
    // if the token is already cancelled.
    if (!current.refreshToken) failWith(AccountOAuthError::sessionExpired);
    return framed(cancellation, [&] {
        const Server server = discover(config, cancellation);
        const std::string form = AccountForm::serialize({
            {"refresh_token", *current.refreshToken},
            {"grant_type", "refresh_token"},
            {"client_id", config.clientId},
        });
        const AccountHTTPResponse response =
            fetch(server.token, "POST", {{"content-type", kFormType}, {"accept", "application/json"}}, bytesOf(form),
                  config, cancellation);
        // The old refresh token is passed along as the fallback for a server that does not issue a
        // new one.
        const AccountTokens renewed = tokens(tokenResponse(response), current.refreshToken);
        AccountUser confirmed = user(server, config, renewed, expectedUserId, cancellation);
        return AccountAuthorization{std::move(confirmed), renewed};
    });
}

// Asks with the access token as it stands and does not look at its expiry; a refused token shows
// up as sessionExpired from user().
AccountUser AccountOAuth::identify(const AccountConfig& configIn, const AccountTokens& current,
                                   const std::string& expectedUserId, AccountCancellation& cancellation) {
    using namespace account_oauth_detail;
    const AccountConfig config = AccountConfig::validated(configIn);
    return framed(cancellation, [&] {
        const Server server = discover(config, cancellation);
        return user(server, config, current, expectedUserId, cancellation);
    });
}

void AccountOAuth::revoke(const AccountConfig& configIn, const AccountTokens& current,
                          AccountCancellation& cancellation) {
    using namespace account_oauth_detail;
    const AccountConfig config = AccountConfig::validated(configIn);
    framed(cancellation, [&] {
        const Server server = discover(config, cancellation);
        // This operation cannot do without the endpoint that discover() treats as optional.
        if (!server.revocation) failWith(AccountOAuthError::signInFailed);
        // The refresh token goes first, as it could still obtain new access tokens. An error
        // thrown for it ends the loop before the access token is sent.
        std::vector<std::string> order;
        if (current.refreshToken) order.push_back(*current.refreshToken);
        order.push_back(current.accessToken);
        for (const std::string& token : order) {
            const std::string form = AccountForm::serialize({{"token", token}, {"client_id", config.clientId}});
            const AccountHTTPResponse response =
                fetch(*server.revocation, "POST", {{"content-type", kFormType}}, bytesOf(form), config, cancellation);
            checkBodyError(response);
        }
    });
}

}  // namespace orvane
