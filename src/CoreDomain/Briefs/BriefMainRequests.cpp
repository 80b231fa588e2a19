/*
 * Turns a notification to the shell and its later answer into one blocking call. call() registers
 * a slot under a new id, sends the request and sleeps; answer() finds the slot by id, fills it and
 * wakes the sleepers. One mutex guards the slots, the pending map and the closed flag, and all
 * calls share one condition, so each woken call checks its own slot again. close() sets the flag
 * and waits for the calls to empty the map.
 */
#include "CoreDomain/Briefs/BriefMainRequests.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

BriefMainRequests::BriefMainRequests(Send send, std::function<std::string()> makeID,
                                     std::shared_ptr<const WorkClock> clock)
    : send_(std::move(send)), makeID_(std::move(makeID)), clock_(std::move(clock)) {}

JSValue BriefMainRequests::call(const std::string& root, const std::string& method, const JSValue& params,
                                const std::shared_ptr<GenerationCancellation>& cancellation, double timeoutSeconds,
                                const std::string& failed) {
    if (cancellation && cancellation->isCancelled()) throw MeetingBriefAborted();
    const std::string id = makeID_();
    const auto slot = std::make_shared<Slot>();
    {
        MutexLock guard(mutex_);
        if (closed_) throw GenerationProviderError(shuttingDownMessage);
        // Registered before sending, because the answer may arrive before send_ returns, and
        // answer() ignores an id it cannot find.
        pending_[id] = slot;
    }

    // On every way out: the cancellation handler goes, then the id.
    GenerationCancellation::Remover removeHandler;
    // Declared after removeHandler, which it uses by reference, so it runs before that is
    // destroyed.
    CoreReleaseGuard cleanUp("brief_request_release_failed", "ending a brief's request to the main process", [&] {
        if (removeHandler) removeHandler();
        {
            MutexLock guard(mutex_);
            pending_.erase(id);
        }
        // close() may be waiting for the map to become empty, so the erase has to be announced.
        condition_.notify_all();
    });
    if (cancellation) {
        // The handler only wakes the waiters; each reads its own token.
        removeHandler = cancellation->onCancel([this] {
            { MutexLock guard(mutex_); }
            // Taking and dropping the mutex first keeps this wake from falling between a waiter's
            // check of its token and its sleep. Otherwise the waiter could miss it and sleep until
            // its next timed wake.
            condition_.notify_all();
        });
    }

    try {
        send_("briefJobs.request",
              JSValue::obj({{"root", root}, {"requestId", id}, {"method", method}, {"params", params}}));
    } catch (...) {
        throw GenerationProviderError(failed);
    }

    // The time-out starts after the send. A negative value counts as zero: the loop then looks for
    // an answer once and gives up.
    const auto deadline = clock_->now() + std::chrono::duration_cast<WorkClock::TimePoint::duration>(
                                              std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
    const auto wake =
        std::chrono::duration_cast<WorkClock::TimePoint::duration>(std::chrono::duration<double>(wakeSeconds));
    std::optional<std::variant<JSValue, GenerationProviderError>> answered;
    bool closed = false;
    {
        MutexLock guard(mutex_);
        while (!slot->answer && !closed_ && !(cancellation && cancellation->isCancelled())) {
            const auto now = clock_->now();
            if (now >= deadline) break;
            // With a time-out of 90 seconds, the first sleep ends after 60 at the latest and the
            // next one at 90.
            clock_->waitUntil(condition_, guard, std::min(now + wake, deadline));
        }
        // An answer already in the slot wins, even if the token was cancelled or the channel
        // closed meanwhile.
        answered = std::move(slot->answer);
        closed = closed_;
    }

    if (!answered) {
        try {
            // Sent while the id is still in the map, since the clean-up runs on leaving; close()
            // therefore waits for this notice as well.
            send_("briefJobs.requestCancelled", JSValue::obj({{"root", root}, {"requestId", id}}));
        } catch (...) {
            // The shell may already be gone; the caller's failure stands.
        }
        if (cancellation && cancellation->isCancelled()) throw MeetingBriefAborted();
        throw GenerationProviderError(closed ? shuttingDownMessage : failed);
    }
    if (auto* failure = std::get_if<GenerationProviderError>(&*answered)) throw GenerationProviderError(*failure);
    return std::move(std::get<JSValue>(*answered));
}

void BriefMainRequests::answer(const std::string& requestId, const JSValue* result,
                               const std::optional<std::string>& error) {
    {
        MutexLock guard(mutex_);
        const auto found = pending_.find(requestId);
        if (found == pending_.end() || found->second->answer) return;
        if (error) {
            found->second->answer.emplace(GenerationProviderError(*error));
        } else {
            found->second->answer.emplace(result ? *result : JSValue(nullptr));
        }
    }
    // Waking a single waiter could pick a call whose slot is still empty, and the answered one
    // would sleep on.
    condition_.notify_all();
}

void BriefMainRequests::close() {
    {
        MutexLock guard(mutex_);
        // Never reset, and call() checks it under the same mutex before registering, so from here
        // on the map can only shrink.
        closed_ = true;
    }
    condition_.notify_all();
    // The woken calls withdraw their requests on their own threads; the core
    // may stop right after this, so they get a bounded while to do it.
    MutexLock guard(mutex_);
    // Fixed once, so early wakes do not extend the wait. On time-out this returns with calls still
    // pending.
    const auto deadline = guard.deadlineAfter(std::chrono::seconds(5));
    while (!pending_.empty())
        if (guard.waitUntil(condition_, deadline) == std::cv_status::timeout) break;
}

// An answered request still counts until its call has run its clean-up.
std::size_t BriefMainRequests::pendingCount() const {
    MutexLock guard(mutex_);
    return pending_.size();
}

}  // namespace orvane
