/*
 * Passes reminder calls on to the shell, as requests where an answer or failure matters and as
 * notifications otherwise. One flag under the lock links the calls: present and update set it, and
 * hide clears it and sends only if it was set.
 */
#include "CoreDomain/Calendar/MainCalendarPresenter.hpp"

#include <utility>

#include "CoreProtocol/JSONValue.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

MainCalendarPresenter::MainCalendarPresenter(std::shared_ptr<CoreMainRequests> requests, CoreOutput& output,
                                             double timeoutSeconds)
    : requests_(std::move(requests)), output_(output), timeoutSeconds_(timeoutSeconds) {}

void MainCalendarPresenter::setShowing() {
    MutexLock guard(lock_);
    showing_ = true;
}

bool MainCalendarPresenter::present(const CalendarReminderNoticeView& notice) {
    try {
        // Set before the request, so a present that fails or times out can still be followed by a
        // hide.
        setShowing();
        const JSValue answer = requests_->call("present", JSValue::obj({{"notice", notice.json()}}), timeoutSeconds_);
        return answer.boolean() == std::optional<bool>(true);
    } catch (...) {
        return false;
    }
}

void MainCalendarPresenter::update(const CalendarReminderNoticeView& notice) {
    setShowing();
    try {
        output_.send({"calendar.reminderUpdate", JSONValue::from(JSValue::obj({{"notice", notice.json()}}))});
    } catch (...) {
        // The shell may be gone; the engine does not depend on updates arriving.
    }
}

void MainCalendarPresenter::hide() {
    bool wasShowing = false;
    {
        MutexLock guard(lock_);
        // Reading and clearing in one step under the lock lets only one of two concurrent hides
        // send. The lock is released before sending.
        wasShowing = std::exchange(showing_, false);
    }
    if (!wasShowing) return;
    try {
        output_.send({"calendar.reminderHide", JSONValue::from(JSValue(JSObject{}))});
    } catch (...) {
        // As for updates.
    }
}

void MainCalendarPresenter::open(const std::string& joinUrl) {
    // The answer is ignored; only a thrown failure reaches the caller.
    requests_->call("open", JSValue::obj({{"url", JSValue(joinUrl)}}), timeoutSeconds_);
}

void MainCalendarPresenter::record(const CalendarOccurrenceIdentity& occurrence) {
    requests_->call("record", JSValue::obj({{"occurrence", occurrence.json()}}), timeoutSeconds_);
}

}  // namespace orvane
