// The bounded HTTP exchange of the OAuth client and the classification of
// error answers.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "CoreDomain/Account/AccountOAuth.hpp"
#include "CoreDomain/Account/AccountURL.hpp"
#include "CoreDomain/Account/WWWAuthenticate.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace account_fetch_detail {

// One fetch's exchange state, shared with the transport's event handler.
struct ExchangeState {
    Mutex lock;
    std::condition_variable condition;
    std::optional<HTTPResponseHead> head ORVANE_GUARDED_BY(lock);
    std::vector<std::uint8_t> body ORVANE_GUARDED_BY(lock);
    bool hasOutcome ORVANE_GUARDED_BY(lock) = false;
    std::optional<AccountOAuthError> failure ORVANE_GUARDED_BY(lock);

    // The first outcome wins: a timeout, a cancellation or a late event after it changes nothing.
    // An empty error means the exchange succeeded.
    void settle(std::optional<AccountOAuthError> error) ORVANE_REQUIRES(lock) {
        if (hasOutcome) return;
        hasOutcome = true;
        failure = error;
        condition.notify_all();
    }
};

// A "content-length" read as a decimal integer (optional sign, digits only);
// none when it does not read as one. Saturates instead of overflowing.
std::optional<long double> announcedLength(const std::string& text) {
    // "+12" reads as 12 and "-5" as -5, while "", "+" and "12a" give none.
    std::size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (at == text.size()) return std::nullopt;
    long double value = 0;
    for (; at < text.size(); ++at) {
        if (text[at] < '0' || text[at] > '9') return std::nullopt;
        // The ceiling stays far above kBodyCap, so an endless row of digits still compares as too
        // long.
        value = std::min<long double>(value * 10 + (text[at] - '0'), 1e30L);
    }
    return negative ? -value : value;
}

// Takes the state's lock itself, so whoever triggers an event must not hold it. Events after the
// outcome are dropped.
void handleEvent(ExchangeState& state, const HTTPEvent& event, const std::string& issuer) {
    MutexLock guard(state.lock);
    if (state.hasOutcome) return;
    switch (event.kind) {
        case HTTPEvent::Kind::head: {
            if (state.head) return;
            state.head = event.head;
            const HTTPResponseHead& head = *state.head;
            // Settles on the status alone, without waiting for the body. As connectionFailed, a
            // busy or failing server makes a revalidation end as offline, not as expired.
            if (head.status >= 500 || head.status == 429) {
                state.settle(AccountOAuthError::connectionFailed);
                return;
            }
            if (auto length = head.headers.find("content-length"); length != head.headers.end()) {
                const auto announced = announcedLength(length->second);
                // Refuses early on the announced size: 131072 passes, 131073 does not. The header
                // may be absent or wrong, so the body case below counts the real bytes as well.
                if (announced && *announced > static_cast<long double>(AccountOAuth::kBodyCap)) {
                    state.settle(AccountOAuthError::signInFailed);
                    return;
                }
            }
            // The request URL was checked before sending, but the answer may name another one. It
            // has to be on the issuer's origin too.
            if (head.url) {
                const auto url = AccountURL::parse(*head.url);
                if (!url || url->origin() != issuer) state.settle(AccountOAuthError::signInFailed);
            }
            return;
        }
        case HTTPEvent::Kind::body:
            // Checked before the bytes are appended, so the stored body never grows past the cap.
            if (state.body.size() + event.bytes.size() > AccountOAuth::kBodyCap) {
                state.settle(AccountOAuthError::signInFailed);
                return;
            }
            state.body.insert(state.body.end(), event.bytes.begin(), event.bytes.end());
            return;
        case HTTPEvent::Kind::end:
            // An end without a head is no answer at all. Success therefore implies that the head
            // is set, which fetch relies on.
            state.settle(state.head ? std::nullopt
                                    : std::optional<AccountOAuthError>(AccountOAuthError::connectionFailed));
            return;
        case HTTPEvent::Kind::failed:
            state.settle(AccountOAuthError::connectionFailed);
            return;
    }
}

}  // namespace account_fetch_detail

// Reports two different errors: signInFailed for a URL that does not parse,
// configurationUnavailable for one that parses but breaks a rule. The origin is compared with the
// whole issuer string, so a configured issuer with a path would not match.
void AccountOAuth::trusted(const std::string& url, const AccountConfig& config) {
    const auto parsed = AccountURL::parse(url);
    if (!parsed) throw AccountOAuthError(AccountOAuthError::signInFailed);
    if (parsed->origin() != config.issuer || parsed->scheme != "https" || parsed->user || parsed->password ||
        parsed->fragment) {
        throw AccountOAuthError(AccountOAuthError::configurationUnavailable);
    }
}

AccountHTTPResponse AccountOAuth::fetch(const std::string& url, const std::string& method,
                                        const std::map<std::string, std::string>& headers,
                                        std::optional<std::vector<std::uint8_t>> body, const AccountConfig& config,
                                        AccountCancellation& cancellation) const {
    using namespace account_fetch_detail;
    try {
        trusted(url, config);
    } catch (const AccountOAuthError& error) {
        // A URL that cannot be parsed counts here as a failed connection, while a broken rule
        // keeps its own error.
        if (error.value == AccountOAuthError::signInFailed)
            throw AccountOAuthError(AccountOAuthError::connectionFailed);
        throw;
    }
    // Shared with the event handler, so an event that arrives after fetch has returned still finds
    // a live state.
    auto state = std::make_shared<ExchangeState>();
    std::shared_ptr<HTTPExchange> exchange =
        http_->send(HTTPRequest{url, method, headers, std::move(body)},
                    [state, issuer = config.issuer](const HTTPEvent& event) { handleEvent(*state, event, issuer); });

    // The cancellation handler goes on every way out of the fetch.
    AccountCancellation::Remover remover;
    // Set up before the handler is registered, so a throw further down still removes it. The
    // remover is empty if registration itself failed, hence the check.
    CoreReleaseGuard removal("account_cancel_release_failed", "removing a sign-in request's cancellation handler", [&] {
        if (remover) remover();
    });
    // Holds the state weakly: a cancellation that comes after the fetch has let go of it does
    // nothing.
    remover = cancellation.onCancel([weak = std::weak_ptr<ExchangeState>(state)] {
        if (auto alive = weak.lock()) {
            MutexLock guard(alive->lock);
            alive->settle(AccountOAuthError::cancelled);
        }
    });

    // A negative or non-finite timeout becomes 0, which gives up at once unless an outcome is
    // already there. The upper bound keeps the conversion to the clock's duration in range.
    const double seconds = std::isfinite(requestTimeout_) ? std::clamp(requestTimeout_, 0.0, 1e6) : 0.0;
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    {
        MutexLock guard(state->lock);
        // The loop absorbs spurious wakeups. The deadline is fixed beforehand, so it covers the
        // whole exchange and does not start again with each event.
        while (!state->hasOutcome) {
            if (guard.waitUntil(state->condition, deadline) == std::cv_status::timeout) {
                if (!state->hasOutcome) state->settle(AccountOAuthError::connectionFailed);
                break;
            }
        }
    }
    // Called after the lock is released, since handleEvent takes the same lock.
    if (exchange) exchange->cancel();
    // Cancellation is checked before the outcome, so it wins even over an answer that arrived
    // completely.
    if (cancellation.isCancelled()) throw AccountOAuthError(AccountOAuthError::cancelled);

    MutexLock guard(state->lock);
    if (state->failure) throw *state->failure;
    AccountHTTPResponse response;
    response.status = state->head->status;
    response.headers = state->head->headers;
    response.body = state->body;
    return response;
}

bool AccountOAuth::hasChallenge(const AccountHTTPResponse& response) {
    const auto found = response.headers.find("www-authenticate");
    return found != response.headers.end() && WWWAuthenticate::challenges(found->second) > 0;
}

// Returns only for status 200. A challenge in the headers means an expired session whatever the
// status; otherwise a 4xx JSON body decides. So 400 with "invalid_grant" gives sessionExpired,
// while 400 with "invalid_request", or a 204, gives signInFailed.
void AccountOAuth::checkBodyError(const AccountHTTPResponse& response) {
    if (response.status == 200) return;
    if (hasChallenge(response)) throw AccountOAuthError(AccountOAuthError::sessionExpired);
    if (response.status >= 400 && response.status <= 499 && response.contentType() == "application/json") {
        // The handlers below catch only unreadable JSON or text, so the sessionExpired thrown
        // inside passes through them. An unreadable body falls to signInFailed.
        try {
            const JSValue body = JSValue::parse(
                std::string_view(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
            const std::string* text = body.stringMember("error");
            if (text && (*text == "invalid_grant" || *text == "invalid_token")) {
                throw AccountOAuthError(AccountOAuthError::sessionExpired);
            }
        } catch (const JSONParseError&) {
        } catch (const JSValue::InvalidText&) {
        }
    }
    throw AccountOAuthError(AccountOAuthError::signInFailed);
}

}  // namespace orvane
