#include "CoreDomain/Account/AccountCallback.hpp"

#include <array>
#include <cmath>

#include "CoreDomain/Account/AccountText.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace account_callback_detail {

// The expected "host" header; the listener is running before it is known.
struct HostBox {
    Mutex lock;
    std::string stored ORVANE_GUARDED_BY(lock);
};

// The callback, once it is made.
struct Pending {
    Mutex lock;
    std::weak_ptr<AccountCallback> stored ORVANE_GUARDED_BY(lock);
};

constexpr std::array<std::string_view, 6> kAllowed{"code", "state", "error", "error_description", "error_uri", "iss"};

LoopbackResponse pageResponse(int status, std::string body, bool stopAccepting) {
    LoopbackResponse response;
    response.status = status;
    response.headers = {
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'"},
        {"Content-Type", "text/plain; charset=utf-8"},
        {"Connection", "close"},
    };
    response.body = std::move(body);
    response.stopAccepting = stopAccepting;
    return response;
}

}  // namespace account_callback_detail

LoopbackResponse AccountCallback::acceptedResponse() {
    return account_callback_detail::pageResponse(200, "Sign-in received. You can close this tab and return to Orvane.",
                                                 true);
}

LoopbackResponse AccountCallback::refusedResponse() {
    return account_callback_detail::pageResponse(400, "This sign-in response could not be accepted.", false);
}

AccountCallback::AccountCallback(std::string redirectUri, std::shared_ptr<LoopbackServer> server)
    : redirectUri_(std::move(redirectUri)), shared_(std::make_shared<Shared>()) {
    shared_->server = std::move(server);
}

AccountCallback::~AccountCallback() {
    close();
    {
        MutexLock guard(shared_->lock);
        shared_->gone = true;
    }
    shared_->condition.notify_all();
}

std::shared_ptr<AccountCallback> AccountCallback::listen(const std::string& expectedState,
                                                         AccountCancellation& cancellation, double timeoutSeconds,
                                                         const LoopbackHTTP& http,
                                                         std::shared_ptr<const WorkClock> clock) {
    using namespace account_callback_detail;
    if (cancellation.isCancelled()) throw AccountOAuthError(AccountOAuthError::cancelled);
    auto hostBox = std::make_shared<HostBox>();
    auto pending = std::make_shared<Pending>();

    std::shared_ptr<LoopbackServer> server;
    try {
        server = http.listen([hostBox, pending, expectedState](const LoopbackRequest& request) {
            std::shared_ptr<AccountCallback> callback;
            {
                MutexLock guard(pending->lock);
                callback = pending->stored.lock();
            }
            if (!callback) return refusedResponse();
            std::string expectedHost;
            {
                MutexLock guard(hostBox->lock);
                expectedHost = hostBox->stored;
            }
            return callback->receive(request, expectedHost, expectedState);
        });
    } catch (...) {
        throw AccountOAuthError(AccountOAuthError::signInFailed);
    }
    if (!server) throw AccountOAuthError(AccountOAuthError::signInFailed);

    const std::string port = std::to_string(server->port());
    {
        MutexLock guard(hostBox->lock);
        hostBox->stored = "127.0.0.1:" + port;
    }
    std::shared_ptr<AccountCallback> callback(new AccountCallback("http://127.0.0.1:" + port + "/callback", server));
    {
        MutexLock guard(pending->lock);
        pending->stored = callback;
    }

    std::weak_ptr<AccountCallback> weak = callback;
    AccountCancellation::Remover remover = cancellation.onCancel([weak] {
        if (auto alive = weak.lock()) {
            settleFailure(*alive->shared_, AccountOAuthError::cancelled);
            removeCancelOf(*alive->shared_);
        }
    });
    {
        MutexLock guard(callback->shared_->lock);
        callback->shared_->removeCancel = std::move(remover);
    }

    const auto seconds = std::isfinite(timeoutSeconds) ? std::max(0.0, timeoutSeconds) : 0.0;
    const auto deadline = clock->now() + std::chrono::duration_cast<WorkClock::TimePoint::duration>(
                                             std::chrono::duration<double>(std::min(seconds, 1e9)));
    try {
        // Owns only `shared` and copies: it may outlive the callback.
        WorkThread::start("orvane.account.callback", 262144, [shared = callback->shared_, clock, deadline] {
            runTimer(shared, *clock, deadline);
        }).detach();
    } catch (...) {
        callback->close();
        throw AccountOAuthError(AccountOAuthError::signInFailed);
    }
    return callback;
}

void AccountCallback::runTimer(const std::shared_ptr<Shared>& shared, const WorkClock& clock,
                               WorkClock::TimePoint deadline) {
    {
        MutexLock guard(shared->lock);
        while (!shared->hasOutcome && !shared->gone && clock.now() < deadline)
            clock.waitUntil(shared->condition, guard, deadline);
        if (shared->gone && !shared->hasOutcome) return;
    }
    settleFailure(*shared, AccountOAuthError::signInTimeout);
    removeCancelOf(*shared);
}

void AccountCallback::settleFailure(Shared& shared, AccountOAuthError error) {
    std::shared_ptr<LoopbackServer> server;
    {
        MutexLock guard(shared.lock);
        if (shared.hasOutcome) return;
        shared.hasOutcome = true;
        shared.error = error;
        server = std::move(shared.server);
        shared.server.reset();
    }
    // Closed before the waiters wake, so whoever sees the failure finds the
    // listener stopped.
    if (server) server->close();
    shared.condition.notify_all();
}

void AccountCallback::removeCancelOf(Shared& shared) {
    AccountCancellation::Remover remover;
    {
        MutexLock guard(shared.lock);
        remover = shared.removeCancel;
    }
    if (remover) remover();
}

AccountCallback::Pairs AccountCallback::result() {
    MutexLock guard(shared_->lock);
    while (!shared_->hasOutcome) guard.wait(shared_->condition);
    if (!shared_->succeeded) throw shared_->error;
    return shared_->pairs;
}

bool AccountCallback::settled() const {
    MutexLock guard(shared_->lock);
    return shared_->hasOutcome;
}

bool AccountCallback::waitSettled(std::chrono::milliseconds limit) const {
    MutexLock guard(shared_->lock);
    const auto deadline = guard.deadlineAfter(limit);
    while (!shared_->hasOutcome)
        if (guard.waitUntil(shared_->condition, deadline) == std::cv_status::timeout) return shared_->hasOutcome;
    return true;
}

void AccountCallback::close() {
    settleFailure(*shared_, AccountOAuthError::cancelled);
    removeCancelOf(*shared_);
}

LoopbackResponse AccountCallback::receive(const LoopbackRequest& request, const std::string& expectedHost,
                                          const std::string& expectedState) {
    std::optional<Pairs> pairs = validated(request, expectedHost, expectedState);
    if (!pairs) return refusedResponse();
    {
        MutexLock guard(shared_->lock);
        if (shared_->hasOutcome) return refusedResponse();
        shared_->hasOutcome = true;
        shared_->succeeded = true;
        shared_->pairs = std::move(*pairs);
        // Not closed: the 200 answer itself asks the listener to stop accepting.
        shared_->server.reset();
    }
    shared_->condition.notify_all();
    removeCancelOf(*shared_);
    return acceptedResponse();
}

std::optional<AccountCallback::Pairs> AccountCallback::validated(const LoopbackRequest& request,
                                                                 std::string_view expectedHost,
                                                                 std::string_view expectedState) {
    using account_callback_detail::kAllowed;
    if (request.method != "GET") return std::nullopt;
    const std::optional<std::string> host = request.first("host");
    if (!host || *host != expectedHost) return std::nullopt;
    if (request.has("transfer-encoding")) return std::nullopt;
    for (const auto& [name, value] : request.headers) {
        if (name == "content-length" && value != "0") return std::nullopt;
    }
    const std::string_view target = request.target;
    if (target.empty() || !isValidUTF8(target) || utf16Length(target) > 4096) return std::nullopt;
    constexpr std::string_view prefix = "/callback?";
    if (!target.starts_with(prefix)) return std::nullopt;
    std::string_view query = target.substr(prefix.size());
    const std::size_t hash = query.find('#');
    if (hash != std::string_view::npos) {
        if (hash != query.size() - 1) return std::nullopt;
        query.remove_suffix(1);
    }
    Pairs pairs = AccountForm::parse(query);
    std::array<int, kAllowed.size()> counts{};
    for (const auto& [name, value] : pairs) {
        std::size_t index = 0;
        while (index < kAllowed.size() && kAllowed[index] != name) ++index;
        if (index == kAllowed.size() || ++counts[index] > 1) return std::nullopt;
    }
    const auto find = [&](std::string_view name) -> const std::string* {
        for (const auto& [pairName, value] : pairs) {
            if (pairName == name) return &value;
        }
        return nullptr;
    };
    const std::string* state = find("state");
    if (state == nullptr || *state != expectedState) return std::nullopt;
    const std::string* code = find("code");
    const std::string* error = find("error");
    if ((code == nullptr) == (error == nullptr)) return std::nullopt;
    if (code != nullptr && (utf16Length(*code) > 2048 || !AccountText::printable(*code))) return std::nullopt;
    return pairs;
}

}  // namespace orvane
