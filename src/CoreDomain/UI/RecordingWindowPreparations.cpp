/*
 * Lets requests for one locale share a single run. The first caller puts an entry in `prepares_`,
 * runs with the lock released, stores the outcome, removes the entry and opens its gate;
 * `progress` can report only while that entry is in the map. `lock_` guards the map and the
 * entries' fields, apart from the gate.
 */
#include "CoreDomain/UI/RecordingWindowPreparations.hpp"
#include "CoreJS/MutexLock.hpp"

#include <utility>

#include "CoreDomain/UI/UIGatewayError.hpp"

namespace orvane {

JSValue RecordingWindowPreparations::prepare(const std::string& locale, const std::function<JSValue()>& run) {
    std::shared_ptr<Prepare> entry;
    bool runner = false;
    {
        MutexLock guard(lock_);
        auto& slot = prepares_[locale];
        if (!slot) {
            slot = std::make_shared<Prepare>();
            runner = true;
        } else {
            ++slot->joiners;
        }
        // This shared ownership keeps the entry alive for joiners that read it after the runner
        // has erased it from the map.
        entry = slot;
    }
    if (!runner) {
        entry->done.wait();
        MutexLock guard(lock_);
        if (entry->failure) entry->failure->raise();
        return entry->answer;
    }

    JSValue answer;
    std::optional<CoreFailure> failure;
    // `lock_` is not held here; otherwise progress reports and further requests would block until
    // the run ended.
    try {
        answer = run();
    } catch (...) {
        // Joiners must never wait on a gate nobody opens.
        failure = CoreFailure::caught<UIGatewayError>();
    }
    {
        MutexLock guard(lock_);
        entry->answer = answer;
        entry->failure = failure;
        // Erased on failure as well, so an outcome is never reused: the next request for the
        // locale starts a new run.
        if (auto found = prepares_.find(locale); found != prepares_.end() && found->second == entry)
            prepares_.erase(found);
    }
    // Opened only after the outcome is stored, since a joiner reads it as soon as the gate lets it
    // through.
    entry->done.open();
    if (failure) failure->raise();
    return answer;
}

std::optional<JSValue> RecordingWindowPreparations::progress(const std::string& locale, double completed,
                                                             double total) {
    MutexLock guard(lock_);
    auto found = prepares_.find(locale);
    if (found == prepares_.end()) return std::nullopt;
    Prepare& entry = *found->second;
    auto estimate = entry.estimator.observe(completed, total, now_());
    if (!estimate) return std::nullopt;
    // The text compared with the last one shown: 42 percent without a time gives "42:null", and a
    // second report that gives the same text is dropped.
    std::string shown =
        std::to_string(estimate->percent) + ":" +
        (estimate->remainingSeconds ? JSValue(*estimate->remainingSeconds).compact() : std::string("null"));
    if (entry.shown == shown) return std::nullopt;
    entry.shown = std::move(shown);
    return JSValue::obj(
        {{"locale", locale},
         {"percent", estimate->percent},
         {"remainingSeconds", estimate->remainingSeconds ? JSValue(*estimate->remainingSeconds) : JSValue()}});
}

std::size_t RecordingWindowPreparations::running() {
    MutexLock guard(lock_);
    return prepares_.size();
}

}  // namespace orvane

namespace orvane {

// Leaves out the runner, so 0 means either no preparation or one that nobody has joined.
int RecordingWindowPreparations::joined(const std::string& locale) {
    MutexLock guard(lock_);
    auto found = prepares_.find(locale);
    return found == prepares_.end() ? 0 : found->second->joiners;
}

}  // namespace orvane
