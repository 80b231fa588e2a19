/*
 * Runs a handler's method inside the process and gives the caller a plain blocking result. The
 * constructor gathers the handlers' methods into one table by name; call looks a name up, runs the
 * body and, where the body answers through a reply, waits for it. The reply and the waiting caller
 * share an Answer, so either may finish first. Each outcome ends as an exception thrown again in
 * call or as a result whose notifications are sent before its value is returned.
 */
#include "CoreDomain/CoreLocalCalls.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "CoreDomain/CoreReply.hpp"
#include "CoreDomain/Recording/RecordingError.hpp"

namespace orvane {

namespace {

// The outcome of one waiting call. A reply completed after the caller gave up
// still finds it alive and its value is dropped with it.
struct Answer {
    std::mutex lock;
    std::condition_variable signalled;
    std::optional<CoreReply::Outcome> outcome;

    void store(CoreReply::Outcome value) {
        {
            std::lock_guard guard(lock);
            outcome = std::move(value);
        }
        // Signalled once the lock is free, so a woken waiter can take it at once.
        signalled.notify_all();
    }

    // Nothing when `timeout` seconds pass first.
    std::optional<CoreReply::Outcome> wait(double timeout) {
        std::unique_lock guard(lock);
        // Checked before sleeping and after every wake-up, so an outcome stored before the wait
        // began is found and a spurious wake-up is ignored.
        auto ready = [this] { return outcome.has_value(); };
        // Tested before the clamp, which would let a NaN through to the cast to whole clock ticks.
        if (!std::isfinite(timeout)) {
            signalled.wait(guard, ready);
        } else {
            // Beyond a few decades the clock's range ends; no caller waits that long.
            const double seconds = std::clamp(timeout, 0.0, 1e9);
            // The clamp makes a negative timeout 0, which still returns an outcome that is already
            // there. On a nanosecond clock the upper bound is 1e18 ticks, which fits 64 bits with
            // room for now().
            auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(seconds));
            if (!signalled.wait_until(guard, std::chrono::steady_clock::now() + limit, ready)) return std::nullopt;
        }
        // Moves the value out while `outcome` stays engaged, so an Answer is good for one wait.
        return std::move(*outcome);
    }
};

std::shared_ptr<CoreReply> replyInto(const std::shared_ptr<Answer>& answer) {
    return std::make_shared<CoreReply>([answer](CoreReply::Outcome outcome) { answer->store(std::move(outcome)); });
}

}  // namespace

CoreLocalCalls::CoreLocalCalls(std::vector<std::shared_ptr<CoreDomainHandler>> handlers, CoreOutput* output)
    : handlers_(std::move(handlers)), output_(output) {
    for (const auto& handler : handlers_) {
        for (auto& method : handler->methods()) {
            std::string name = method.name;
            // When two handlers offer the same name, the later one in the list wins. The name is
            // copied out first because `method` itself is moved in this call.
            methods_.insert_or_assign(std::move(name), std::move(method));
        }
    }
}

JSValue CoreLocalCalls::call(std::string_view name, JSValue params, double timeout) {
    auto found = methods_.find(std::string(name));
    if (found == methods_.end()) throw RecordingError("The core has no method " + std::string(name) + ".", -32000);
    const CoreMethod& method = found->second;

    CoreReply::Outcome outcome = std::visit(
        [&](const auto& body) -> CoreReply::Outcome {
            using Body = std::decay_t<decltype(body)>;
            // An immediate body runs to its end on the calling thread, so `timeout` has no effect
            // on it.
            if constexpr (std::is_same_v<Body, CoreMethod::Immediate>) {
                try {
                    return body.call(JSONValue::from(params));
                } catch (...) {
                    // Kept as an outcome, so that both kinds of body meet at the single rethrow
                    // below.
                    return std::current_exception();
                }
            } else {
                auto answer = std::make_shared<Answer>();
                auto reply = replyInto(answer);
                try {
                    if constexpr (std::is_same_v<Body, CoreMethod::Deferred>)
                        body.call(JSONValue::from(params), reply);
                    else
                        body.call(std::move(params), reply);
                } catch (...) {
                    // A body that throws before it has replied becomes a failed reply; otherwise
                    // the wait below would have nothing to wake it.
                    reply->fail(std::current_exception());
                }
                // Gives up this function's own reference, so during the wait the reply lives only
                // as long as the method's side holds it.
                reply.reset();
                auto waited = answer->wait(timeout);
                // Giving up does not stop the method. Its late outcome lands in the Answer and is
                // dropped, notifications included.
                if (!waited) throw Timeout();
                return std::move(*waited);
            }
        },
        method.body);

    if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
    auto& result = std::get<CoreMethodResult>(outcome);
    // Without an output the notifications are dropped and the call still succeeds.
    if (output_) {
        for (const auto& notification : result.notifications) {
            try {
                output_->send(notification);
            } catch (...) {
                // A notification that cannot go out does not undo the call.
            }
        }
    }
    // `ordered`, when set, is returned as it stands; `result` is converted only in its absence.
    if (result.ordered) return std::move(*result.ordered);
    return value(result.result);
}

// Converts depth first, with one nested call per level: [1,[2]] goes through the outer array, the
// inner array and then the number 2.
JSValue CoreLocalCalls::value(const JSONValue& json) {
    switch (json.kind()) {
        case JSONValue::Kind::Bool:
            return JSValue(*json.boolean());
        case JSONValue::Kind::Number:
            return JSValue(*json.number());
        case JSONValue::Kind::String:
            return JSValue(*json.string());
        case JSONValue::Kind::Null:
            return JSValue();
        case JSONValue::Kind::Array: {
            JSValue::Array elements;
            elements.reserve(json.array()->size());
            for (const auto& element : *json.array()) elements.push_back(value(element));
            return JSValue(std::move(elements));
        }
        case JSONValue::Kind::Object: {
            // The wire object's map already holds its keys in ascending byte order.
            JSObject object;
            for (const auto& [key, member] : *json.object()) object.set(key, value(member));
            return JSValue(std::move(object));
        }
    }
    return JSValue();
}

}  // namespace orvane
