/*
 * Takes a Codex profile through a browser sign-in by moving stage_ forward one step at a time. An
 * embedded CodexSessionProbe handles messages until its check has finished; then a login request
 * goes out, its URL is checked and passed to the callback, and the matching completion notice
 * triggers a second account read. handle() treats notices first, at every stage, and matches
 * answers to the one id the stage awaits. Each failure goes through fail(), which keeps the first
 * code and rejects the probe for good.
 */
#include "CoreDomain/Generation/CodexSignInProbe.hpp"

#include "CoreDomain/Generation/CodexProtocolStop.hpp"
#include "CoreDomain/Generation/CodexShapeRefused.hpp"
#include "CoreDomain/Generation/CodexText.hpp"
#include "CoreJS/JSText.hpp"

#ifndef ORVANE_CODEX_WEB_HOST
#error "ORVANE_CODEX_WEB_HOST names the service's main web host"
#endif
#ifndef ORVANE_CODEX_SIGNIN_HOST
#error "ORVANE_CODEX_SIGNIN_HOST names the service's sign-in host"
#endif

namespace orvane {

namespace {

// Counts notices at every stage. Those forwarded to the preflight probe are also counted there.
constexpr int maximumNotifications = 128;
constexpr std::int64_t maximumUrlUnits = 16'384;
// Both ids stay clear of those the preflight probe uses on the same connection, the highest of
// which is 12.
constexpr int loginRequest = 100;
constexpr int accountRequest = 101;

// Changes only A to Z, whatever the locale, so that host names compare without regard to case.
std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Asks for the full session check, with the credential store required to be "file". A preflight
// that finds a signed-in account therefore goes on to start a thread; one that finds none finishes
// at account/read.
CodexSessionProbe::Options signInPreflight(std::string cwd, CodexInventory inventory,
                                           CodexSessionProbe::AuthExpectation expectation) {
    CodexSessionProbe::Options options;
    options.cwd = std::move(cwd);
    options.inventory = std::move(inventory);
    options.authExpectation = expectation;
    options.requireFileCredentialStore = true;
    options.modelCatalogOnly = false;
    return options;
}

}  // namespace

std::string_view CodexSignInProbe::rawValue(Stage stage) noexcept {
    switch (stage) {
        case Stage::preflight:
            return "preflight";
        case Stage::loginResponse:
            return "login-response";
        case Stage::loginCompletion:
            return "login-completion";
        case Stage::accountVerification:
            return "account-verification";
        case Stage::complete:
            return "complete";
    }
    return "preflight";
}

// Exact inverse of rawValue(); unknown text gives nullopt. A new stage must be added to this list
// as well.
std::optional<CodexSignInProbe::Stage> CodexSignInProbe::stage(std::string_view raw) noexcept {
    for (const Stage value : {Stage::preflight, Stage::loginResponse, Stage::loginCompletion,
                              Stage::accountVerification, Stage::complete}) {
        if (rawValue(value) == raw) return value;
    }
    return std::nullopt;
}

const std::string& CodexSignInProbe::webHost() {
    static const std::string host = lowered(ORVANE_CODEX_WEB_HOST);
    return host;
}

const std::string& CodexSignInProbe::signInHost() {
    static const std::string host = lowered(ORVANE_CODEX_SIGNIN_HOST);
    return host;
}

// Accepts the URL by its parts and returns it unchanged. Example with a sign-in host of HOST:
// after the scheme, "HOST/oauth/authorize?x=1" is cut at index 4, leaving "HOST" as authority and
// "/oauth/authorize" as path, so it passes. On the web host any path is accepted.
std::optional<std::string> CodexSignInProbe::authorizationUrl(const JSValue* value) {
    if (value == nullptr || value->string() == nullptr) return std::nullopt;
    const std::string& url = *value->string();
    if (JSText::length(url) > maximumUrlUnits || !url.starts_with("https://")) return std::nullopt;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        // Refuses spaces, control characters, fragments and backslashes before the URL is split,
        // so the split below works on the plain form only.
        if (byte < 0x21 || c == '#' || c == '\\' || byte == 0x7F) return std::nullopt;
    }
    const std::string_view rest = std::string_view(url).substr(8);
    const std::size_t authorityEnd = rest.find_first_of("/?");
    const std::string authority = lowered(rest.substr(0, authorityEnd));
    // Rules out user info and ports, so what remains can be compared with a host name as a whole.
    if (authority.find_first_of("@:") != std::string::npos) return std::nullopt;
    if (authority == webHost()) return url;
    if (authority != signInHost()) return std::nullopt;
    // Without a '/' or '?' the position is npos, and substr(npos) would throw; the empty text
    // fails the path test instead.
    const std::string_view afterAuthority = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
    const std::string_view path = afterAuthority.substr(0, afterAuthority.find('?'));
    if (path != "/oauth/authorize") return std::nullopt;
    return url;
}

// The preflight probe takes a copy of write and write_ then takes the original. This relies on
// preflight_ being declared before write_, since members are initialized in declaration order.
CodexSignInProbe::CodexSignInProbe(Write write, std::string cwd, CodexInventory inventory,
                                   CodexSessionProbe::AuthExpectation authExpectation,
                                   OnAuthorizationUrl onAuthorizationUrl)
    : preflight_(write, signInPreflight(std::move(cwd), std::move(inventory), authExpectation)),
      write_(std::move(write)),
      onAuthorizationUrl_(std::move(onAuthorizationUrl)) {}

// The first code wins. A specific failure inside handle() is caught by receive(), which calls this
// again with a general code, and the specific one is thrown once more.
void CodexSignInProbe::fail(const std::string& code) {
    if (!failureCode_) failureCode_ = code;
    rejected_ = true;
    throw CodexProtocolStop(*failureCode_);
}

void CodexSignInProbe::send(int id, std::string_view method, JSValue params) {
    sentMethods_.emplace_back(method);
    write_(JSValue::obj({{"id", id}, {"method", JSValue(method)}, {"params", std::move(params)}}));
}

void CodexSignInProbe::start() {
    if (started_ || rejected_) fail("already-started");
    started_ = true;
    try {
        preflight_.start();
    } catch (...) {
        // Hides the preflight's own code, which stays available through preflight().failureCode().
        fail("preflight-rejected");
    }
}

void CodexSignInProbe::receive(const JSValue& message) {
    // A message before start() also rejects the probe, so a later start() fails as well.
    if (!started_ || rejected_) fail("inactive-sign-in-probe");
    try {
        handle(message);
    } catch (...) {
        fail("invalid-sign-in-response");
    }
}

void CodexSignInProbe::handle(const JSValue& message) {
    const JSObject* object = message.object();
    if (object == nullptr) throw CodexShapeRefused();
    const JSValue* method = object->get("method");
    if (method != nullptr && method->string() != nullptr) {
        if (object->has("id")) fail("server-request-refused");
        if (++notifications_ > maximumNotifications) fail("too-many-notifications");
        const std::string& name = *method->string();
        // completeLogin() checks the stage itself, so a completion notice that comes too early or
        // twice is refused.
        if (name == "account/login/completed") {
            completeLogin(object->get("params"));
            return;
        }
        if (name == "account/updated") return;
        // Reached only by account notices other than the two above. All remaining notices follow
        // the rules of the preflight probe, even after it has finished.
        if (name.starts_with("account/")) fail("unexpected-account-activity");
        preflight_.receive(message);
        return;
    }
    if (stage_ == Stage::preflight) {
        try {
            preflight_.receive(message);
        } catch (...) {
            fail("preflight-rejected");
        }
        // Signed out or signed in, a finished preflight leads to the login request. The stage
        // changes before sending, so an answer that arrives during the write is matched against
        // loginRequest.
        if (preflight_.finished() && !preflight_.rejected()) {
            stage_ = Stage::loginResponse;
            send(loginRequest, "account/login/start", JSValue::obj({{"type", "chatgpt"}}));
        }
        return;
    }
    int awaited = 0;
    if (stage_ == Stage::loginResponse) {
        awaited = loginRequest;
    } else if (stage_ == Stage::accountVerification) {
        awaited = accountRequest;
    } else {
        // No answer is due while the browser sign-in is pending or after completion, so one that
        // arrives then rejects the probe.
        fail("unexpected-sign-in-response");
    }
    const JSValue* id = object->get("id");
    if (id == nullptr || id->number() != static_cast<double>(awaited)) fail("unexpected-sign-in-response");
    const JSValue* result = object->get("result");
    if (object->has("error") || result == nullptr) fail("sign-in-rpc-rejected");
    if (result->object() == nullptr) throw CodexShapeRefused();
    if (stage_ == Stage::loginResponse) {
        const JSValue* loginId = (*result)["loginId"];
        if (!JSValue::isText((*result)["type"], "chatgpt") || !CodexText::isIdentifier(loginId)) {
            fail("unsupported-login-response");
        }
        const auto url = authorizationUrl((*result)["authUrl"]);
        if (!url) fail("unsupported-authorization-url");
        // Kept to tie the completion notice to this login. It is stored, and the stage advanced,
        // before the callback runs, so a notice that arrives during the callback is accepted.
        loginId_ = *loginId->string();
        stage_ = Stage::loginCompletion;
        try {
            onAuthorizationUrl_(*url);
        } catch (...) {
            fail("authorization-url-handler-failed");
        }
        return;
    }
    const JSValue* account = (*result)["account"];
    if (account == nullptr || account->object() == nullptr) throw CodexShapeRefused();
    const JSValue* requiresAuth = (*result)["requiresOpenaiAuth"];
    // The completion notice alone is not enough: the account itself must now report the sign-in,
    // by the same two values the preflight checks.
    if (!JSValue::isText((*account)["type"], "chatgpt") || requiresAuth == nullptr || requiresAuth->boolean() != true) {
        fail("chatgpt-auth-not-verified");
    }
    stage_ = Stage::complete;
}

void CodexSignInProbe::completeLogin(const JSValue* params) {
    if (stage_ != Stage::loginCompletion || !loginId_) fail("unexpected-login-completion");
    if (params == nullptr || params->object() == nullptr) throw CodexShapeRefused();
    if (!JSValue::isText((*params)["loginId"], *loginId_)) fail("login-completion-id-mismatch");
    const JSValue* success = (*params)["success"];
    const JSValue* error = (*params)["error"];
    // An error field may be absent or null. Success has to be exactly true, so a missing or
    // non-boolean value fails.
    if (success == nullptr || success->boolean() != true || (error != nullptr && !error->isNull())) {
        fail("login-not-successful");
    }
    stage_ = Stage::accountVerification;
    send(accountRequest, "account/read", JSValue::obj({{"refreshToken", false}}));
}

}  // namespace orvane
