#include "CoreDomain/Calls/CoreLocalCalls.hpp"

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

#include "CoreDomain/Server/CoreReply.hpp"
#include "CoreDomain/Calls/CoreCallError.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

// The outcomes of calls handed on together, taken in order by one caller.
// The caller is woken when the answer it names is in, not by every answer, so
// a worker answering a run of calls back to back wakes it once per run. A
// reply completed after the caller gave up still finds this alive and its
// value is dropped with it.
class Answers {
public:
    explicit Answers(std::size_t count) : outcomes_(count), arrived_(count) {}

    void store(std::size_t at, CoreReply::Outcome value) {
        bool wake = false;
        {
            MutexLock guard(lock_);
            outcomes_[at] = std::move(value);
            arrived_[at] = std::chrono::steady_clock::now();
            wake = outcomes_[wakeOn_].has_value();
        }
        if (wake) settled_.notify_all();
    }

    // The outcome at `at`, or nothing when it did not come within `timeout`
    // seconds (infinity or NaN: without limit) of the outcome ahead of it
    // (the first: of its own wait). The wait is woken only once the answer at
    // `wakeOn` is in: a later one, so that the calls between are taken
    // without a sleep each.
    std::optional<CoreReply::Outcome> take(std::size_t at, std::size_t wakeOn, double timeout) {
        MutexLock guard(lock_);
        wakeOn_ = wakeOn;
        if (at == 0) ahead_ = std::chrono::steady_clock::now();
        if (!std::isfinite(timeout)) {
            while (!outcomes_[at]) guard.wait(settled_);
        } else {
            // Beyond a few decades the clock's range ends; no caller waits that long.
            const auto deadline = ahead_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(std::clamp(timeout, 0.0, 1e9)));
            while (!outcomes_[at]) {
                if (guard.waitUntil(settled_, deadline) == std::cv_status::timeout && !outcomes_[at]) {
                    ahead_ = deadline;
                    return std::nullopt;
                }
            }
            ahead_ = std::max(ahead_, arrived_[at]);
        }
        return std::move(outcomes_[at]);
    }

private:
    Mutex lock_;
    std::condition_variable settled_;
    std::vector<std::optional<CoreReply::Outcome>> outcomes_ ORVANE_GUARDED_BY(lock_);
    std::vector<std::chrono::steady_clock::time_point> arrived_ ORVANE_GUARDED_BY(lock_);
    std::size_t wakeOn_ ORVANE_GUARDED_BY(lock_) = 0;
    // When the outcome ahead of the awaited one came.
    std::chrono::steady_clock::time_point ahead_ ORVANE_GUARDED_BY(lock_);
};

// Hands one call to its method; its outcome goes to `answers` at `at`, at
// once or from whichever thread completes it.
void startCall(const CoreMethod& method, JSValue params, const std::shared_ptr<Answers>& answers, std::size_t at) {
    std::visit(
        [&](const auto& body) {
            using Body = std::decay_t<decltype(body)>;
            if constexpr (std::is_same_v<Body, CoreMethod::Immediate>) {
                try {
                    answers->store(at, body.call(JSONValue::from(params)));
                } catch (...) {
                    answers->store(at, CoreFailure::caught());
                }
            } else {
                auto reply = std::make_shared<CoreReply>(
                    [answers, at](CoreReply::Outcome outcome) { answers->store(at, std::move(outcome)); });
                try {
                    if constexpr (std::is_same_v<Body, CoreMethod::Deferred>)
                        body.call(JSONValue::from(params), reply);
                    else
                        body.call(std::move(params), reply);
                } catch (...) {
                    reply->fail(std::current_exception());
                }
            }
        },
        method.body);
}

// Sends an outcome's notifications and gives its result, or throws what the
// call failed with.
JSValue finishCall(CoreReply::Outcome outcome, CoreOutput* output) {
    if (auto* error = std::get_if<CoreFailure>(&outcome)) error->raise();
    auto& result = std::get<CoreMethodResult>(outcome);
    if (output) {
        for (const auto& notification : result.notifications) {
            try {
                output->send(notification);
            } catch (...) {
                // A notification that cannot go out does not undo the call.
            }
        }
    }
    if (result.ordered) return std::move(*result.ordered);
    return CoreLocalCalls::value(result.result);
}

}  // namespace

CoreLocalCalls::CoreLocalCalls(std::vector<std::shared_ptr<CoreDomainHandler>> handlers, CoreOutput* output)
    : handlers_(std::move(handlers)), output_(output) {
    for (const auto& handler : handlers_) {
        for (auto& method : handler->methods()) {
            std::string name = method.name;
            methods_.insert_or_assign(std::move(name), std::move(method));
        }
    }
}

JSValue CoreLocalCalls::call(std::string_view name, JSValue params, double timeout) {
    std::vector<JSValue> one;
    one.push_back(std::move(params));
    Outcome outcome = std::move(callEach(name, std::move(one), timeout, 1).front());
    if (auto* error = std::get_if<CoreFailure>(&outcome)) error->raise();
    return std::move(std::get<JSValue>(outcome));
}

std::vector<CoreLocalCalling::Outcome> CoreLocalCalls::callEach(std::string_view name, std::vector<JSValue> params,
                                                                double timeout, std::size_t window) {
    std::vector<Outcome> outcomes;
    outcomes.reserve(params.size());
    const auto found = methods_.find(std::string(name));
    if (found == methods_.end()) {
        const auto missing = CoreFailure::of(CoreCallError::noMethod(name));
        outcomes.assign(params.size(), missing);
        return outcomes;
    }
    // Calls are handed on in runs, a window's worth ahead: while this thread
    // takes the answers of one run, the method (on a worker thread) is
    // already at the next.
    const std::size_t ahead = std::max<std::size_t>(1, window);
    const std::size_t run = std::max<std::size_t>(1, ahead / 2);
    const std::size_t count = params.size();
    const auto answers = std::make_shared<Answers>(count);
    std::size_t started = 0;
    for (std::size_t at = 0; at < count; ++at) {
        if (at % run == 0) {
            for (const std::size_t end = std::min(count, at + ahead); started < end; ++started)
                startCall(found->second, std::move(params[started]), answers, started);
        }
        try {
            auto outcome = answers->take(at, std::min(count, (at / run + 1) * run) - 1, timeout);
            if (!outcome) throw Timeout();
            outcomes.emplace_back(finishCall(std::move(*outcome), output_));
        } catch (...) {
            outcomes.emplace_back(CoreFailure::caught<Timeout>());
        }
    }
    return outcomes;
}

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
