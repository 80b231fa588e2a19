/*
 * Counts the transcript writes in progress for each meeting and lets callers block until a meeting
 * has none, with a deadline and an abort check. A separate set of unsettled marks is kept under
 * the same lock, but waiting does not look at it.
 */
#include "CoreDomain/Work/TranscriptWrites.hpp"
#include "CoreJS/MutexLock.hpp"

#include <algorithm>

namespace orvane {

void TranscriptWrites::begin(const std::string& meetingId) {
    MutexLock guard(condition_);
    ++pending_[meetingId];
}

void TranscriptWrites::end(const std::string& meetingId) {
    {
        MutexLock guard(condition_);
        auto entry = pending_.find(meetingId);
        if (entry == pending_.end()) return;
        // Writes may overlap: after two begins, one end leaves the count at 1 and the meeting
        // pending. Erasing at zero matters because pending means that the key exists.
        if (--entry->second <= 0) pending_.erase(entry);
    }
    // Waiters for all meetings share this condition, so each one wakes and checks its own meeting
    // again.
    changed_.notify_all();
}

bool TranscriptWrites::pending(const std::string& meetingId) {
    MutexLock guard(condition_);
    return pending_.contains(meetingId);
}

TranscriptWrites::Wait TranscriptWrites::waitSettled(const std::string& meetingId,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     std::chrono::steady_clock::duration slice,
                                                     const std::function<bool()>& aborted, const WorkClock* clock) {
    const WorkClock& time = clock != nullptr ? *clock : *WorkClock::system();
    MutexLock guard(condition_);
    while (pending_.contains(meetingId)) {
        const auto now = time.now();
        if (now >= deadline) return Wait::timedOut;
        // Waiting in slices lets `aborted` be polled without a notify: with a slice of 50 ms and
        // 120 ms left, an undisturbed wait wakes at 50, 100 and 120.
        time.waitUntil(changed_, guard, std::min(now + slice, deadline));
        if (pending_.contains(meetingId) && aborted && aborted()) return Wait::aborted;
    }
    return Wait::settled;
}

void TranscriptWrites::markUnsettled(const std::string& meetingId) {
    MutexLock guard(condition_);
    unsettled_.insert(meetingId);
}

bool TranscriptWrites::unsettled(const std::string& meetingId) {
    MutexLock guard(condition_);
    return unsettled_.contains(meetingId);
}

bool TranscriptWrites::takeUnsettled(const std::string& meetingId) {
    MutexLock guard(condition_);
    // Tests and clears under one lock, so of two concurrent callers only one gets true for a mark.
    return unsettled_.erase(meetingId) > 0;
}

}  // namespace orvane
