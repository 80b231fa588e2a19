#include "CoreDomain/Generation/BoundedHTTPFetch.hpp"

#include <condition_variable>
#include <mutex>

#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace bounded_fetch_detail {

constexpr const char* kCancelled = "The request was cancelled.";
constexpr const char* kTimedOut = "The server request timed out. Check the server or try a shorter transcript.";
constexpr const char* kRedirect = "Server redirects are not allowed.";
constexpr const char* kInvalidJSON = "The server returned an invalid or oversized JSON response.";
constexpr const char* kEmpty = "The server returned an empty response.";
constexpr const char* kTooLarge = "The server response exceeded the supported size limit.";
constexpr const char* kFailed = "The server request failed. Check the server, model, and API key.";

// The state one fetch shares between the waiting thread and the transport's callback.
struct FetchState {
    Mutex lock;
    std::condition_variable condition;
    std::optional<HTTPResponseHead> head ORVANE_GUARDED_BY(lock);
    std::size_t chunks ORVANE_GUARDED_BY(lock) = 0;
    std::vector<std::uint8_t> body ORVANE_GUARDED_BY(lock);
    bool finished ORVANE_GUARDED_BY(lock) = false;
    std::optional<std::string> failure ORVANE_GUARDED_BY(lock);
};

void fail(FetchState& state, const char* message) ORVANE_REQUIRES(state.lock) {
    state.failure = message;
    state.finished = true;
}

// The announced length when it is plain digits; the refusal checks have
// already held it to the cap.
std::optional<std::size_t> announcedLength(const HTTPResponseHead& head) {
    const auto length = head.headers.find("content-length");
    if (length == head.headers.end() || length->second.empty() || length->second.size() > 15) return std::nullopt;
    std::size_t value = 0;
    for (const char c : length->second) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::size_t>(c - '0');
    }
    return value;
}

void apply(FetchState& state, const HTTPEvent& event, const std::string& url, std::size_t maximumBytes)
    ORVANE_REQUIRES(state.lock) {
    if (state.finished) return;
    switch (event.kind) {
        case HTTPEvent::Kind::head:
            if (state.head) return;
            state.head = event.head;
            if (auto refused = BoundedHTTPFetch::refusal(event.head, url, maximumBytes)) {
                state.failure = std::move(refused);
                state.finished = true;
            } else if (const auto length = announcedLength(event.head)) {
                // Accepted, so within the cap: the body grows once.
                state.body.reserve(*length);
            }
            return;
        case HTTPEvent::Kind::body:
            if (!state.head) return fail(state, kFailed);
            ++state.chunks;
            if (event.bytes.size() > maximumBytes - state.body.size() ||
                state.chunks > BoundedHTTPFetch::maximumChunks) {
                return fail(state, kTooLarge);
            }
            state.body.insert(state.body.end(), event.bytes.begin(), event.bytes.end());
            return;
        case HTTPEvent::Kind::end:
            if (!state.head) return fail(state, kFailed);
            state.finished = true;
            return;
        case HTTPEvent::Kind::failed:
            return fail(state, kFailed);
    }
}

bool isLowerAlphaNumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool isJSONTail(std::string_view text) { return text == "json" || text.starts_with("json;"); }

}  // namespace bounded_fetch_detail

std::vector<std::uint8_t> BoundedHTTPFetch::fetch(HTTPRequest request, std::size_t maximumBytes,
                                                  const std::shared_ptr<GenerationCancellation>& cancellation,
                                                  WorkClock::TimePoint deadline) const {
    using namespace bounded_fetch_detail;
    if (cancellation->isCancelled()) throw GenerationProviderError(kCancelled);

    auto state = std::make_shared<FetchState>();
    const std::string url = request.url;
    // The callback holds the state, never the fetch: a late event after a
    // failure finds it finished and does nothing.
    std::shared_ptr<HTTPExchange> exchange =
        transport_->send(std::move(request), [state, url, maximumBytes](const HTTPEvent& event) {
            bool finished = false;
            {
                MutexLock guard(state->lock);
                apply(*state, event, url, maximumBytes);
                finished = state->finished;
            }
            // The waiter acts only on the end, so the chunks before it wake nobody.
            if (finished) state->condition.notify_all();
        });
    // The stop action only wakes the waiter, which decides the outcome itself.
    const GenerationCancellation::Remover removeStop = cancellation->onCancel([state] {
        { MutexLock guard(state->lock); }
        state->condition.notify_all();
    });

    const WorkClock& clock = cancellation->clock();
    MutexLock guard(state->lock);
    while (!state->finished && !cancellation->isCancelled()) {
        if (clock.now() >= deadline) break;
        clock.waitUntil(state->condition, guard, deadline);
    }
    const char* failure = nullptr;
    std::string recorded;
    if (cancellation->isCancelled()) {
        failure = kCancelled;
    } else if (state->finished && !state->failure) {
        std::vector<std::uint8_t> body = std::move(state->body);
        guard.unlock();
        removeStop();
        return body;
    } else if (state->finished) {
        recorded = *state->failure;
    } else {
        failure = kTimedOut;
    }
    guard.unlock();
    {
        MutexLock finishing(state->lock);
        state->finished = true;
    }
    if (exchange) exchange->cancel();
    removeStop();
    throw GenerationProviderError(failure != nullptr ? std::string(failure) : recorded);
}

std::optional<std::string> BoundedHTTPFetch::refusal(const HTTPResponseHead& head, std::string_view url,
                                                     std::size_t maximumBytes) {
    using namespace bounded_fetch_detail;
    if (head.url && !head.url->empty() && *head.url != url) return std::string(kRedirect);
    if (head.status >= 300 && head.status <= 399) return std::string(kRedirect);
    if (head.status < 200 || head.status > 299) {
        return "The server rejected the request (HTTP " + std::to_string(head.status) + ").";
    }
    const auto contentType = head.headers.find("content-type");
    if (!isJSONContentType(contentType == head.headers.end() ? std::string_view() : contentType->second)) {
        return std::string(kInvalidJSON);
    }
    if (const auto length = head.headers.find("content-length"); length != head.headers.end()) {
        const std::string& text = length->second;
        if (text.empty()) return std::string(kInvalidJSON);
        std::size_t value = 0;
        for (const char c : text) {
            if (c < '0' || c > '9') return std::string(kInvalidJSON);
            // Any length past the cap is refused, so the reading stops there.
            if (value > maximumBytes) continue;
            value = value * 10 + static_cast<std::size_t>(c - '0');
        }
        if (value > maximumBytes) return std::string(kInvalidJSON);
    }
    if (head.status == 204 || head.status == 205) return std::string(kEmpty);
    return std::nullopt;
}

bool BoundedHTTPFetch::isJSONContentType(std::string_view value) {
    using namespace bounded_fetch_detail;
    std::string lowered(value);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    constexpr std::string_view prefix = "application/";
    if (!std::string_view(lowered).starts_with(prefix)) return false;
    const std::string_view subtype = std::string_view(lowered).substr(prefix.size());
    if (isJSONTail(subtype)) return true;
    for (std::size_t i = 0; i < subtype.size(); ++i) {
        const char c = subtype[i];
        if (isLowerAlphaNumeric(c) || c == '-' || c == '.') continue;
        if (c == '+') {
            if (i > 0 && isJSONTail(subtype.substr(i + 1))) return true;
            continue;
        }
        return false;
    }
    return false;
}

}  // namespace orvane
