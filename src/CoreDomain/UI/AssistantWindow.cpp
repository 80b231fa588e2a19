/*
 * Serves the state of an assistant window as snapshots built on a worker queue, and sends a new
 * one out when something has changed. get() waits for a build, while runtimeChanged() and
 * checkChanged() raise revision_ and ask for one that is announced; requests share a build that
 * has not started. Two background checks fetch the recording setup and calendar processing apart
 * from that queue and report through checkChanged(). queued() runs other work on the same queue
 * and raises ticket_, so that later requests get a build made after it. lock_ covers the counters,
 * the closed flag and the latest build, and is released while runBuild() takes and sends a
 * snapshot.
 */
#include "CoreDomain/UI/AssistantWindow.hpp"

#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreDomain/Recording/RecordingRefusal.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// The checks need a weak pointer to the window, which exists only once a shared pointer owns it,
// so they are set here and not in the constructor. A window has to be made through this function
// for the checks to be there.
std::shared_ptr<AssistantWindow> AssistantWindow::make(std::shared_ptr<CoreLocalCalling> calls,
                                                       std::shared_ptr<CoreMainRequests> shell, Send send,
                                                       OpenRoot openRoot, MakeID makeID, Now now, Timing timing,
                                                       double shellTimeout) {
    auto window =
        std::make_shared<AssistantWindow>(std::move(calls), std::move(shell), std::move(send), std::move(openRoot),
                                          std::move(makeID), std::move(now), std::move(timing), shellTimeout);
    // The checks outlive no window they serve: a check whose window is gone
    // reads nothing and announces nothing.
    std::weak_ptr<AssistantWindow> weak = window;
    window->setup_ = BackgroundCheck::make(
        [weak]() -> std::optional<JSValue> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            return self->timed("recording setup", [&] { return self->recordingSetup(); });
        },
        [weak] {
            if (auto self = weak.lock()) self->checkChanged();
        });
    window->processing_ = BackgroundCheck::make(
        [weak]() -> std::optional<JSValue> {
            auto self = weak.lock();
            if (!self) return std::nullopt;
            return self->timed("AI processing", [&] { return self->calendarProcessing(); });
        },
        [weak] {
            if (auto self = weak.lock()) self->checkChanged();
        });
    return window;
}

AssistantWindow::AssistantWindow(std::shared_ptr<CoreLocalCalling> calls, std::shared_ptr<CoreMainRequests> shell,
                                 Send send, OpenRoot openRoot, MakeID makeID, Now now, Timing timing,
                                 double shellTimeout)
    : calls_(std::move(calls)),
      shell_(std::move(shell)),
      send_(std::move(send)),
      openRoot_(std::move(openRoot)),
      makeID_(std::move(makeID)),
      now_(std::move(now)),
      timing_(std::move(timing)),
      shellTimeout_(shellTimeout) {}

void AssistantWindow::reportTiming(std::string_view step, double ms) {
    CoreThreadBoundary::run("ui_assistant_timing_failed", workerName, [&] { timing_(step, ms); });
}

// Accepts an object with at most the member "request". An empty object gives nullopt, while
// "request": null gives a value, which get() then refuses.
std::optional<JSValue> AssistantWindow::argument(const JSValue* params) {
    const JSObject* object = JSValue::objectOf(params);
    if (object == nullptr) throw UIGatewayError(untrusted);
    for (const auto& key : object->keys())
        if (key != "request") throw UIGatewayError(untrusted);
    if (const JSValue* request = object->get("request")) return *request;
    return std::nullopt;
}

UIGatewayError AssistantWindow::failure(const std::exception_ptr& error, const std::string& fallback) {
    try {
        std::rethrow_exception(error);
    } catch (const UIGatewayError& gateway) {
        return gateway;
    } catch (...) {
        std::string shown = recordingRefusal(error, fallback);
        // Only an error that ends up with the fallback text is logged, since that text tells the
        // reader nothing about the cause.
        if (shown == fallback)
            CoreBoundaryLog::caught("ui_assistant_call_failed", "answering an assistant window request");
        return UIGatewayError(std::move(shown));
    }
}

JSValue AssistantWindow::call(std::string_view method, JSValue params, double timeout) {
    return calls_->call(method, std::move(params), timeout);
}

bool AssistantWindow::isClosed() {
    MutexLock guard(lock_);
    return closed_;
}

// Goes up when the state a snapshot shows may have changed; build() compares it to see whether a
// running build is still current.
std::int64_t AssistantWindow::revision() {
    MutexLock guard(lock_);
    return revision_;
}

// Goes up with each build queued and each call of queued(), so it tells whether anything was
// queued after a given build.
std::int64_t AssistantWindow::ticket() {
    MutexLock guard(lock_);
    return ticket_;
}

// Sets the flag and no more: jobs already queued still run, while runtimeChanged() and
// checkChanged() return early from now on.
void AssistantWindow::close() {
    MutexLock guard(lock_);
    closed_ = true;
}

void AssistantWindow::finish() {
    // Jobs first: one may still refresh a check. Closed checks queue nothing.
    if (queue_.started()) queue_.sync([] {});
    setup_->finish();
    processing_->finish();
}

JSValue AssistantWindow::get(const JSValue* params) {
    const auto request = argument(params);
    bool waiting = false;
    if (request) {
        const JSObject* object = request->object();
        const JSValue* wait = object && object->count() == 1 ? object->get("waitForRecordingSetup") : nullptr;
        // The one request accepted is exactly {"waitForRecordingSetup": true}; false or a second
        // member is refused.
        if (wait == nullptr || wait->boolean() != std::optional<bool>(true)) throw UIGatewayError(untrusted);
        waiting = true;
    }
    auto setupAnswer = setup_->refresh();
    processing_->refresh();
    if (waiting) {
        try {
            // Only the setup check is waited for. If it fails, the error is dropped and the
            // snapshot is built all the same.
            setupAnswer->wait();
        } catch (...) {
        }
    }
    std::shared_ptr<Answer> answer;
    {
        // build() expects lock_ to be held. The wait comes after the block, because runBuild()
        // takes the same lock and could not proceed while this thread waited under it.
        MutexLock guard(lock_);
        answer = build(false);
    }
    return answer->wait();
}

void AssistantWindow::runtimeChanged() {
    {
        MutexLock guard(lock_);
        if (closed_) return;
        revision_ += 1;
    }
    // Refreshed with the lock released, as checkChanged(), the checks' callback, takes it itself.
    setup_->refresh();
    processing_->refresh();
    MutexLock guard(lock_);
    build(true);
}

// Starts no refresh, unlike runtimeChanged(): this is the callback of a check that has just
// reported, and a refresh would set it going again.
void AssistantWindow::checkChanged() {
    MutexLock guard(lock_);
    if (closed_) return;
    revision_ += 1;
    build(true);
}

void AssistantWindow::respond(std::string_view requestId, const JSValue* result, const JSValue* error) {
    shell_->deliver(requestId, result, error);
}

// Call with lock_ held. The latest build is shared only while nothing was queued behind it: if a
// build has ticket 5 and queued() then raises ticket_ to 6, the next request gets a new build with
// ticket 7, which comes after that work.
std::shared_ptr<AssistantWindow::Answer> AssistantWindow::build(bool announce) {
    if (latest_ && latest_->ticket == ticket_) {
        // A build that has not started will read the state when it does, so it covers every change
        // up to then. Asking for an announcement can only turn the flag on.
        if (!latest_->started) {
            if (announce) latest_->announce = true;
            return latest_->result;
        }
        // A running build may have read the state already, so it is shared only if no revision
        // followed and the caller wants no announcement.
        if (latest_->revision == revision_ && !announce) return latest_->result;
    }
    auto next = std::make_shared<Build>();
    next->ticket = ticket_ + 1;
    next->announce = announce;
    next->revision = revision_;
    next->created = std::chrono::steady_clock::now();
    try {
        queue_.async([self = shared_from_this(), next] { self->runBuild(next); });
    } catch (...) {
        // No worker: the build fails at once instead of leaving its callers
        // waiting, and later requests try again.
        next->result->fail(CoreFailure::caught<UIGatewayError>());
        return next->result;
    }
    // Set only after queueing succeeded, so a failed build is never shared. The new job cannot
    // overtake these lines, since runBuild() first needs the lock the caller holds.
    ticket_ = next->ticket;
    latest_ = next;
    return next->result;
}

void AssistantWindow::runBuild(const std::shared_ptr<Build>& build) {
    std::chrono::steady_clock::time_point created;
    {
        MutexLock guard(lock_);
        build->started = true;
        // Read again at the start: if revision_ went from 3 to 4 while the build was queued, it
        // counts as a build of 4.
        build->revision = revision_;
        created = build->created;
    }
    std::optional<JSValue> value;
    std::optional<CoreFailure> error;
    try {
        if (timing_) {
            const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - created;
            reportTiming("queue wait", waited.count());
        }
        value = timed("snapshot", [&] { return snapshot(); });
    } catch (...) {
        error = CoreFailure::caught<UIGatewayError>();
    }
    bool announce;
    {
        MutexLock guard(lock_);
        // A newer build may have taken this place, and then it must stay. Once cleared, a finished
        // result is not handed out again; the next request builds anew.
        if (latest_ == build) latest_.reset();
        announce = build->announce;
    }
    // Sending comes before answering: the answer moves the value away, and callers wake only after
    // the snapshot has been handed to send_.
    if (value && announce) CoreThreadBoundary::run("ui_assistant_send_failed", workerName, [&] { send_(*value); });
    if (value)
        build->result->answer(std::move(*value));
    else
        build->result->fail(*error);
}

JSValue AssistantWindow::queued(std::function<JSValue()> body) {
    auto answer = std::make_shared<Answer>();
    {
        // Held over both the queueing and the ticket, so that no build can slip in between and be
        // taken for one queued after this job.
        MutexLock guard(lock_);
        try {
            queue_.async([answer, body = std::move(body)] {
                try {
                    answer->answer(body());
                } catch (...) {
                    answer->fail(CoreFailure::caught<UIGatewayError>());
                }
            });
        } catch (...) {
            answer->fail(CoreFailure::caught<UIGatewayError>());
        }
        ticket_ += 1;
    }
    return answer->wait();
}

// Runs the body under a calendar hold if one can be had. A failed hold is ignored, and the release
// is still sent with the same lease id, also when the body throws, because a hold can have taken
// effect although its call failed.
JSValue AssistantWindow::held(const std::function<JSValue()>& body) {
    const std::string lease = makeID_();
    try {
        call("calendar.hold", JSValue::obj({{"leaseId", lease}}), 30);
    } catch (...) {
    }
    CoreReleaseGuard release("ui_assistant_release_failed", "giving back an assistant window's calendar hold", [&] {
        call("calendar.release", JSValue::obj({{"leaseId", lease}}), 30);
    });
    return body();
}

// Takes and sends the snapshot on the calling thread instead of queueing a build, and returns the
// value it sent.
JSValue AssistantWindow::publish() {
    {
        MutexLock guard(lock_);
        // Raised first, so that a build already running with the older revision is not shared with
        // a later get().
        revision_ += 1;
    }
    setup_->refresh();
    processing_->refresh();
    JSValue value = snapshot();
    CoreThreadBoundary::run("ui_assistant_send_failed", workerName, [&] { send_(value); });
    return value;
}

std::optional<JSValue> AssistantWindow::recordingSetup() {
    try {
        JSValue answer = call("assistant.recordingSetup", JSValue(JSObject()), 60);
        if (answer.object()) return answer;
    } catch (...) {
    }
    return std::nullopt;
}

// A failing or empty root, a failed call and an answer without a "processing" object all give
// nullopt; no error gets out. The time limit is 300, against 60 for the recording setup.
std::optional<JSValue> AssistantWindow::calendarProcessing() {
    std::optional<std::string> root;
    try {
        root = openRoot_();
    } catch (...) {
        return std::nullopt;
    }
    if (!root) return std::nullopt;
    try {
        JSValue answer = call("briefJobs.calendarProcessing", JSValue::obj({{"root", *root}}), 300);
        // The pointer leads into answer, so the object is copied out before answer goes away.
        if (const JSValue* processing = answer["processing"]; processing && processing->object()) return *processing;
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace orvane
