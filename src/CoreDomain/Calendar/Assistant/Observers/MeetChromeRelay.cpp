/*
 * Runs the conversation with a relay child process and feeds its observations to the bridge. start
 * launches the child and sends a hello with a challenge; the child's output reaches receive, which
 * expects one ready message that repeats the challenge and then numbered observations or
 * disconnects. Any breach, exit, timeout or failed authentication leads to fail, which closes the
 * relay for good and sees to it that the child ends. lock_ guards the state shared by the output
 * callbacks, the watchdog thread and the callers, while waitReady sleeps on changed_ until the
 * handshake succeeds or the relay stops.
 */
#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeRelay.hpp"

#include <chrono>
#include <thread>
#include <utility>

#include "CoreDomain/Calendar/Assistant/Observers/ChromeNativeMessaging.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ChromeValues.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace meet_chrome_relay_detail {

// The throw is what closes the relay: receive catches it and calls fail. Any lock held by the
// thrower is released on the way, so fail can take it.
[[noreturn]] void invalid() { throw CalendarError("Invalid relay message.", -32000); }

// Sleeps up to `seconds`, in short slices so that a thread whose work has
// become pointless ends early instead of lingering.
void sleepUnless(double seconds, const std::function<bool()>& done) {
    using Clock = std::chrono::steady_clock;
    // The steady clock keeps changes of the system time out of the wait. A wait of 0.05 s sleeps
    // about 20, 20 and 10 ms; zero or less returns after one look at done.
    auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!done()) {
        Clock::duration left = until - Clock::now();
        if (left <= Clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(20)));
    }
}

}  // namespace meet_chrome_relay_detail

MeetChromeRelay::MeetChromeRelay(Token, std::shared_ptr<MeetChromeRelayChild> child, std::string challenge,
                                 std::vector<ValidatedChromeNativeClient> clients, std::function<std::int64_t()> now,
                                 double shutdownSeconds, std::function<bool()> authenticate)
    : child_(std::move(child)),
      bridge_(std::move(clients), now),
      // A verifier that throws counts as one that refuses.
      authenticateChild_([check = std::move(authenticate)] {
          try {
              // An empty function also counts as a refusal, so a relay without a verifier never
              // gets past begin.
              return check && check();
          } catch (...) {
              CoreThreadBoundary::report("meet_relay_verifier_failed", "meet-relay");
              return false;
          }
      }),
      now_(std::move(now)),
      shutdownSeconds_(shutdownSeconds),
      challenge_(std::move(challenge)) {}

// Construction and begin are separate because weak_from_this works only once a shared_ptr owns the
// relay. A failed start still returns a relay, but a closed one; the caller learns of it from
// waitReady or isClosed.
std::shared_ptr<MeetChromeRelay> MeetChromeRelay::start(std::shared_ptr<MeetChromeRelayChild> child,
                                                        std::string challenge,
                                                        std::vector<ValidatedChromeNativeClient> clients,
                                                        std::function<std::int64_t()> now, double readinessTimeout,
                                                        double shutdownSeconds, std::function<bool()> authenticate) {
    auto relay = std::make_shared<MeetChromeRelay>(Token{}, std::move(child), std::move(challenge), std::move(clients),
                                                   std::move(now), shutdownSeconds, std::move(authenticate));
    relay->begin(readinessTimeout);
    return relay;
}

// The callbacks hold the relay weakly, so the child doesn't keep alive the relay that owns it.
// Each locks the pointer for the length of one call and does nothing once the relay is gone.
void MeetChromeRelay::begin(double readinessTimeout) {
    std::weak_ptr<MeetChromeRelay> weak = weak_from_this();
    auto exitedFlag = childExited_;
    try {
        child_->start(
            [weak](std::string_view chunk) {
                CoreThreadBoundary::run("meet_relay_output_failed", "meet-relay", [&] {
                    if (auto relay = weak.lock()) relay->receive(chunk);
                });
            },
            [weak] {
                CoreThreadBoundary::run("meet_relay_output_failed", "meet-relay", [&] {
                    auto relay = weak.lock();
                    if (!relay) return;
                    try {
                        relay->decoder_.finish();
                    } catch (const CalendarError&) {
                        // The stream ends either way; a partial message is just dropped.
                    }
                    relay->fail();
                });
            },
            [weak, exitedFlag] {
                // Set even when the relay is gone, because the shutdown thread looks at this flag
                // to decide whether the child must still be terminated.
                exitedFlag->set(true);
                if (auto relay = weak.lock()) relay->fail();
            });
        // Holds the relay weakly: it may outlive the relay.
        WorkThread::start("meet-relay-watchdog", threadStackBytes, [weak, readinessTimeout] {
            // Each look locks the weak pointer only briefly, so waiting doesn't prolong the
            // relay's life. The wait ends early once the relay is gone, closed or ready.
            meet_chrome_relay_detail::sleepUnless(readinessTimeout, [&] {
                auto relay = weak.lock();
                if (!relay) return true;
                MutexLock guard(relay->lock_);
                return relay->closed_ || relay->readied_;
            });
            auto relay = weak.lock();
            if (!relay) return;
            bool ready;
            {
                MutexLock guard(relay->lock_);
                ready = !relay->closed_ && relay->sessionId_.has_value();
            }
            if (!ready) relay->fail();
        }).detach();
        // The challenge goes out only to a child that has been authenticated, and only if it has
        // the form that acceptReady will demand of the reply.
        if (!ChromeValues::isLowerHex(challenge_, 64) || !authenticateChild_()) return fail();
        child_->write(ChromeNativeMessaging::encode(
            JSObject{{"schemaVersion", 1}, {"type", "hello"}, {"challenge", JSValue(challenge_)}}));
    } catch (...) {
        CoreThreadBoundary::report("meet_relay_start_failed", "meet-relay");
        fail();
    }
}

// decoder_ is used outside lock_ and takes one caller at a time, so the child's output callbacks
// must not overlap.
void MeetChromeRelay::receive(std::string_view chunk) {
    {
        MutexLock guard(lock_);
        if (closed_) return;
    }
    if (!authenticateChild_()) return fail();  // the process changed
    std::vector<JSValue> values;
    try {
        values = decoder_.push(chunk);
    } catch (...) {
        return fail();
    }
    for (const auto& value : values) {
        bool ready;
        {
            // Read anew for each value, since one chunk may carry the ready message and the first
            // observations. If the relay closes midway, the session is gone and the next value
            // fails as a bad ready message, which changes nothing more.
            MutexLock guard(lock_);
            ready = sessionId_.has_value();
        }
        try {
            if (ready)
                accept(value);
            else
                acceptReady(value);
        } catch (...) {
            return fail();
        }
    }
}

void MeetChromeRelay::acceptReady(const JSValue& value) {
    const JSObject* ready =
        CalendarValues::fields(&value, {"schemaVersion", "type", "challenge", "relaySessionId"}, {});
    if (!ready) meet_chrome_relay_detail::invalid();
    const std::string* type = ready->get("type")->string();
    const std::string* challenge = ready->get("challenge")->string();
    const std::string* session = ready->get("relaySessionId")->string();
    if (ready->get("schemaVersion")->number() != 1.0 || !type || *type != "ready" || !challenge ||
        !ChromeValues::isLowerHex(*challenge, 64) || *challenge != challenge_ || !session ||
        !ChromeValues::isUUID(*session))
        meet_chrome_relay_detail::invalid();
    MutexLock guard(lock_);
    // A ready message that arrives after closing must not bring the session back.
    if (closed_) return;
    sessionId_ = *session;
    // Unlike sessionId_, this stays set after fail: it records that the handshake happened, not
    // that the relay is still open.
    readied_ = true;
    changed_.notify_all();
}

void MeetChromeRelay::accept(const JSValue& value) {
    using meet_chrome_relay_detail::invalid;
    const JSObject* untyped = value.object();
    const JSValue* typeValue = untyped ? untyped->get("type") : nullptr;
    // The type is looked at first because the two kinds of message have different keys; the full
    // check of the fields follows.
    bool isDisconnect = typeValue && typeValue->string() && *typeValue->string() == "disconnect";
    const JSObject* message =
        isDisconnect
            ? CalendarValues::fields(&value, {"schemaVersion", "relaySessionId", "sequence", "type", "processId"}, {})
            : CalendarValues::fields(
                  &value, {"schemaVersion", "relaySessionId", "sequence", "type", "session", "envelope"}, {});
    if (!message) invalid();
    const std::string* type = message->get("type")->string();
    const std::string* session = message->get("relaySessionId")->string();
    auto sequence = ChromeValues::positiveInteger(message->get("sequence"));
    if (!type || (*type != "disconnect" && *type != "observation") || message->get("schemaVersion")->number() != 1.0 ||
        !session || !ChromeValues::isUUID(*session) || !sequence)
        invalid();
    {
        MutexLock guard(lock_);
        // Both kinds share one counter without gaps: after 7 only 8 is accepted, and a repeat or a
        // skip ends the relay. The number is used up before the rest of the message is checked.
        if (!sessionId_ || *sessionId_ != *session || *sequence != sequence_ + 1) invalid();
        sequence_ = *sequence;
    }
    if (isDisconnect) {
        auto processId = ChromeValues::positiveInteger(message->get("processId"));
        if (!processId) invalid();
        {
            MutexLock guard(lock_);
            // Dropping the pin lets a later process with the same id present a session of its own.
            identities_.erase(*processId);
        }
        bridge_.disconnect(*processId);
        return;
    }
    auto verified = VerifiedChromeNativeSession::parsing(message->get("session"));
    const JSValue* envelope = message->get("envelope");
    // Parsed here only as a check; the bridge gets the raw value and parses it itself.
    if (!verified || !ChromeMeetNativeEnvelope::parsing(envelope)) invalid();
    // Held until the end, so fail can't set closed_ between the test below and the storing. fail
    // clears the bridge after closing, so whatever was stored before that is wiped. The lock order
    // is this lock, then the bridge's, and the clock runs under this one, so it must not call back
    // into the relay.
    MutexLock guard(lock_);
    auto pinned = identities_.find(verified->processId);
    // A known process must present exactly the session it was pinned with; an unknown one needs a
    // free place.
    if (pinned != identities_.end() ? !(pinned->second == *verified) : identities_.size() >= maximumPinnedProcesses)
        invalid();
    // A refusal by the bridge, even for a stale report, ends the whole relay rather than skipping
    // the message. The pin below is made only after the bridge has accepted.
    if (closed_ || !bridge_.accept(*envelope, *verified)) invalid();
    identities_.insert_or_assign(verified->processId, *verified);
}

// The one way to close, whoever calls first. Later callers return at once, possibly while the
// first is still shutting the child down. It takes lock_ itself, so it must not be called with
// that lock held.
void MeetChromeRelay::fail() noexcept {
    {
        MutexLock guard(lock_);
        if (closed_) return;
        closed_ = true;
        sessionId_.reset();
        identities_.clear();
    }
    bridge_.clear();
    if (!childExited_->get()) {
        // The grace period starts before the input is closed, so a slow close can't put off the
        // termination.
        startShutdown();
        child_->closeInput();
    }
    MutexLock guard(lock_);
    // Set last, so a waiter wakes only after the reports are cleared and the child's shutdown has
    // been arranged.
    stopped_ = true;
    changed_.notify_all();
}

void MeetChromeRelay::startShutdown() {
    // Holds the child and the exit flag, not the relay: a child must still be
    // ended after its relay has gone.
    auto child = child_;
    auto exited = childExited_;
    double grace = shutdownSeconds_;
    try {
        // Owns only the child and copies: it may outlive the relay.
        WorkThread::start("meet-relay-shutdown", threadStackBytes, [child, exited, grace] {
            // A child that exits by itself within the grace period ends the wait early and isn't
            // terminated.
            meet_chrome_relay_detail::sleepUnless(grace, [&] { return exited->get(); });
            if (!exited->get()) child->terminate();
        }).detach();
    } catch (...) {
        // Without the grace thread the child is ended at once rather than never.
        CoreThreadBoundary::report("meet_relay_shutdown_failed", "meet-relay");
        try {
            child->terminate();
        } catch (...) {
            CoreThreadBoundary::report("meet_relay_shutdown_failed", "meet-relay");
        }
    }
}

bool MeetChromeRelay::isReady() {
    MutexLock guard(lock_);
    return !closed_ && sessionId_.has_value();
}

bool MeetChromeRelay::isClosed() {
    MutexLock guard(lock_);
    return closed_;
}

// Has no timeout of its own: the watchdog calls fail when the child stays silent, and that ends
// the wait. The loop absorbs spurious wakeups. If the relay became ready and then closed, this
// still returns normally; isReady gives the current state.
void MeetChromeRelay::waitReady() {
    MutexLock guard(lock_);
    while (!readied_ && !stopped_) guard.wait(changed_);
    if (!readied_) throw CalendarError("Meet detection is unavailable. Native bridge validation failed.", -32000);
}

void MeetChromeRelay::dispose() { fail(); }

MeetingObservation MeetChromeRelay::observe() {
    // The child is authenticated again for each reading, so reports from a process that no longer
    // passes are cleared rather than returned. This happens without the lock because fail takes
    // it.
    if (!isClosed() && !authenticateChild_()) fail();
    MutexLock guard(lock_);
    // Tested again under the lock, as the relay may have closed since the check above. Keeping the
    // lock while the bridge answers stops a close from coming in between.
    if (closed_) return MeetingObservation::unavailable(MeetingSurface::meetChrome, std::nullopt, now_());
    return bridge_.observe();
}

}  // namespace orvane
