/*
 * Brings recordings to an end, on request or because the capture broke off by itself, and handles
 * the transcript events that arrive until then. stop() starts or joins one background task that
 * stops the recorder, publishes the outcome in the shared state and hands the artifact back;
 * ended() runs a similar task for a capture that failed. The two exclude each other through
 * stopping_ and ending_, both guarded by lock_. Recorder, bookkeeping and request calls run
 * outside that lock, so the code first copies what it needs from the shared members.
 */
#include <utility>

#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Recording/RecordingCoordinator.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"

namespace orvane {

// Waits without a deadline, and outside lock_, because the task needs that lock to publish its
// result. The assistant context is flushed whether there was nothing to stop, the stop failed or
// it succeeded, and before any of those errors is raised.
JSValue RecordingCoordinator::stop() {
    std::optional<RecordingTask<JSValue>> task;
    {
        Lock guard(lock_);
        task = stopTaskLocked();
    }
    if (!task) {
        flushAssistantContext(std::nullopt);
        throw RecordingError(noActiveRecording, -32000);
    }
    auto outcome = *task->wait();
    flushAssistantContext(std::nullopt);
    // Index 0 holds the artifact and index 1 the failure, which is raised here on the caller's
    // thread.
    if (outcome.index() != 0) std::get<1>(outcome).raise();
    return std::get<0>(std::move(outcome));
}

// A stop already under way is returned as it is, so a second stop() waits for the same task and
// gets the same outcome. The result is empty when the phase is not "recording", when ended() is at
// work or when there is no session. lock_ must be re-entrant, since stop() already holds it when
// it is taken again here.
std::optional<RecordingTask<JSValue>> RecordingCoordinator::stopTaskLocked() {
    Lock guard(lock_);
    if (stopping_) return stopping_;
    const auto sessionId = state_.sessionId();
    if (state_.phase != "recording" || ending_ || !sessionId) return std::nullopt;
    publishState([](State& state) { state.phase = "stopping"; });
    // The body can't clear stopping_ before emplace has filled it, because it needs lock_, which
    // is still held here. The strong reference keeps the coordinator alive until the stop is
    // through.
    stopping_.emplace("orvane.recording.stop", [self = shared_from_this(), id = *sessionId]() -> JSValue {
        try {
            JSValue artifact = self->stopRecording(id);
            Lock inner(self->lock_);
            // Cleared under the same lock as the phase change, so other lock holders never find
            // the stop gone while the phase still says "stopping".
            self->stopping_.reset();
            self->publishState([&artifact](State& state) {
                state.phase = "idle";
                state.session.reset();
                state.error.reset();
                state.lastArtifact = artifact;
            });
            return artifact;
        } catch (...) {
            // The state and the waiting callers get the same text; the code becomes -32000
            // whatever the first error carried.
            const std::string text = message(std::current_exception());
            Lock inner(self->lock_);
            self->stopping_.reset();
            self->publishState([&text](State& state) {
                state.phase = "error";
                state.session.reset();
                state.error = text;
            });
            throw RecordingError(text, -32000);
        }
    });
    return stopping_;
}

// Runs inside the stop task. A recorder failure is thrown on, but once the recorder has stopped, a
// failed discard or preparation doesn't fail the stop: the artifact is still returned.
JSValue RecordingCoordinator::stopRecording(const std::string& sessionId) {
    const auto generation = leaseHold(work_->tryAcquire(AudioWork::Kind::generation));
    std::optional<Library> library;
    std::shared_ptr<RecordingBookkeeping> bookkeeping;
    {
        // One snapshot serves the whole stop, so a library or bookkeeping replaced meanwhile does
        // not mix with the old one.
        Lock guard(lock_);
        library = library_;
        bookkeeping = bookkeeping_;
    }
    std::optional<RecordingArtifact> artifact;
    try {
        artifact.emplace(recorder_->stopNow(sessionId));
    } catch (...) {
        releaseRecordingLease();
        bool wasActive = false;
        {
            Lock guard(lock_);
            // Whoever finds the id still set clears it and notes the interruption. As ended()
            // tests and clears it the same way under lock_, a session isn't noted by both.
            wasActive = activeSessionId_ == sessionId;
            if (wasActive) activeSessionId_.reset();
        }
        if (wasActive && bookkeeping) bookkeeping->noteInterrupted(sessionId, std::nullopt, options_.grace);
        throw;
    }
    // Given back before the discard request and the wait for the preparation, so neither of them
    // holds it up.
    releaseRecordingLease();
    {
        Lock guard(lock_);
        if (activeSessionId_ == sessionId) activeSessionId_.reset();
    }
    JSValue json = CoreLocalCalls::value(artifact->encoded());
    rememberSources(json);
    if (!library) return json;

    const std::string recordingId = artifact->id;
    const double durationMs = static_cast<double>(artifact->durationMs);
    // The limit is exclusive: with a threshold of 5000, a recording of 4999 ms is discarded and
    // one of 5000 ms is kept. discard() is the last condition, so it is asked just for short
    // recordings, and when it answers false the recording goes on to be prepared like a longer
    // one.
    if (library->discardShortRecordingsMs && durationMs < *library->discardShortRecordingsMs && discard(recordingId)) {
        if (bookkeeping) bookkeeping->noteInterrupted(recordingId, std::nullopt, options_.grace);
        json.object()->set("discarded", JSValue::obj({{"reason", JSValue("short")},
                                                      {"thresholdMs", JSValue(*library->discardShortRecordingsMs)}}));
        return json;
    }
    if (!bookkeeping) return json;

    using Kind = RecordingBookkeeping::Kind;
    const auto enrollments = bookkeeping->enrollments(recordingId);
    auto warningOf = [bookkeeping, recordingId](Kind kind,
                                                std::shared_ptr<RecordingBookkeeping::Enrollment> enrollment) {
        // Captures by value, because the preparation may still call this after the wait below has
        // run out and this function has returned.
        return [bookkeeping, recordingId, kind, enrollment](const JSValue& record) {
            return bookkeeping->warning(kind, recordingId, record, enrollment);
        };
    };
    RecordingPreparation::Bookkeeping handed{
        warningOf(Kind::analysis, enrollments.analysis), warningOf(Kind::brief, enrollments.brief),
        warningOf(Kind::title, enrollments.title), [bookkeeping, recordingId, enrollments, grace = options_.grace] {
            bookkeeping->noteInterrupted(recordingId, enrollments, grace);
        }};
    auto task =
        preparation_.finishRecording(json, RecordingPreparation::Library{library->root, library->audio}, handed);
    // The wait is bounded by the grace period. A preparation that is late or fails leaves the
    // artifact without "automationWarning" and does not turn the stop into an error.
    auto outcome = task.wait(after(options_.grace));
    if (outcome && outcome->index() == 0) {
        if (const auto& warning = std::get<0>(*outcome)) json.object()->set("automationWarning", JSValue(*warning));
    }
    return json;
}

// True just when the answer's "trashed" is the boolean true. An exception counts as false, so in
// doubt the recording is kept.
bool RecordingCoordinator::discard(const std::string& recordingId) {
    try {
        JSValue answer = requests_->call("discard", JSValue::obj({{"meetingId", JSValue(recordingId)}}), 60);
        const JSValue* trashed = answer["trashed"];
        return trashed && trashed->boolean() == true;
    } catch (...) {
        return false;
    }
}

// Saves the sources of this recording as the choice for the next one, in the background, so that
// the stop does not wait for it. Just two shapes are remembered: "selected-app" with a target and
// "all-system" without one; anything else returns before a generation is used up.
void RecordingCoordinator::rememberSources(const JSValue& artifact) {
    const std::string* mode = artifact.stringMember("captureMode");
    const JSValue* target = artifact["captureTarget"];
    std::optional<JSValue> selection;
    if (mode && *mode == "selected-app") {
        if (!target) return;
        JSObject application;
        for (const char* key : {"id", "name"}) {
            const JSValue* value = (*target)[key];
            application.set(key, value ? std::optional<JSValue>(*value) : std::nullopt);
        }
        selection =
            JSValue::obj({{"captureMode", JSValue("selected-app")}, {"application", JSValue(std::move(application))}});
    } else if (mode && *mode == "all-system") {
        if (target) return;
        selection = JSValue::obj({{"captureMode", JSValue("all-system")}});
    } else {
        return;
    }
    const std::string* id = artifact.stringMember("id");
    const std::string recordingId = id ? *id : "";
    std::int64_t generation = 0;
    {
        Lock guard(lock_);
        // Numbers the writes so that the latest can be told apart. If write 2 starts while write 1
        // is running, write 1 still removes its own entry but reports nothing, as 1 no longer
        // equals preferenceGeneration_.
        generation = ++preferenceGeneration_;
    }
    // A weak reference, so a pending write does not keep the coordinator alive. The call goes
    // through the captured calls_ and is made even if the coordinator is gone; just the report is
    // dropped then.
    std::weak_ptr<RecordingCoordinator> weak = weak_from_this();
    RecordingTask<RecordingTaskDone> task(
        "orvane.recording.preferences",
        [weak, calls = calls_, selection = std::move(*selection), recordingId, generation,
         timeout = options_.callTimeout]() -> RecordingTaskDone {
            JSObject result;
            result.set("sessionId", JSValue(recordingId));
            try {
                calls->call("recording.preferences.rememberSelection", selection, timeout);
                result.set("status", JSValue("saved"));
            } catch (...) {
                result.set("status", JSValue("error"));
                result.set("message", JSValue("Recording saved, but its source preference could not be remembered. "
                                              "Choose a source for your next recording."));
            }
            auto self = weak.lock();
            if (!self) return {};
            Lock guard(self->lock_);
            self->preferenceWrites_.erase(generation);
            if (generation == self->preferenceGeneration_) {
                self->send("recording.session.preferences", JSValue(std::move(result)));
            }
            return {};
        });
    Lock guard(lock_);
    if (!task.isFinished()) preferenceWrites_.emplace(generation, task);
}

// Folds one transcription event into the state and forwards it to listeners. The safeguards are
// returned in the "recording" phase alone; while preparing or stopping, the event is still taken
// in but the caller gets null.
std::shared_ptr<RecordingSafeguards> RecordingCoordinator::transcription(const std::string& sessionId,
                                                                         const JSValue& event) {
    Lock guard(lock_);
    const std::string& phase = state_.phase;
    // Late events of another session, or of one that ended() is closing, must not touch the
    // current transcript.
    if ((phase != "recording" && phase != "preparing" && phase != "stopping") || state_.sessionId() != sessionId ||
        ending_) {
        return nullptr;
    }
    const std::string* type = event.stringMember("type");
    const JSValue* segment = event["segment"];
    if (type && *type == "segment" && segment) {
        reduce(state_.transcript, *segment);
    } else if (const std::string* status = event.stringMember("status")) {
        state_.transcriptStatus = *status;
        if (*status == "error") {
            const std::string* text = event.stringMember("message");
            state_.transcriptWarning = text ? *text : "Local transcription stopped. Audio recording continues.";
        }
    }
    // An event that is not an object is replaced by an empty one, so that the session id can be
    // set on it.
    JSValue forwarded = event.object() ? event : JSValue(JSObject());
    forwarded.object()->set("sessionId", JSValue(sessionId));
    publishUpdate("transcription", {{"event", std::move(forwarded)}});
    return phase == "recording" ? safeguards_ : nullptr;
}

// Returns at once and leaves the work to a task. The first report wins: later ones find ending_
// set, and a stop already under way takes precedence and settles the session itself.
void RecordingCoordinator::ended(const std::string& sessionId, const std::optional<std::string>& source,
                                 const std::string& message) {
    std::string captureMode;
    std::shared_ptr<Gate> done;
    {
        Lock guard(lock_);
        if (state_.sessionId() != sessionId || state_.phase != "recording" || ending_ || stopping_) return;
        ending_ = true;
        endingDone_ = done = std::make_shared<Gate>();
        // Copied now, because the state may have moved on by the time the task words its message.
        captureMode = state_.captureMode.value_or("");
    }
    RecordingTask<RecordingTaskDone> task(
        "orvane.recording.ended",
        [self = shared_from_this(), sessionId, source, message, captureMode, done]() -> RecordingTaskDone {
            auto generation = leaseHold(self->work_->tryAcquire(AudioWork::Kind::generation));
            try {
                self->recorder_->interruptNow(sessionId);
            } catch (...) {
                // A recorder that no longer has the session has nothing to interrupt.
            }
            self->releaseRecordingLease();
            bool wasActive = false;
            std::shared_ptr<RecordingBookkeeping> bookkeeping;
            {
                Lock guard(self->lock_);
                wasActive = self->activeSessionId_ == sessionId;
                if (wasActive) self->activeSessionId_.reset();
                bookkeeping = self->bookkeeping_;
            }
            if (wasActive && bookkeeping) bookkeeping->noteInterrupted(sessionId, std::nullopt, self->options_.grace);
            std::string text = message;
            if (source) {
                // For a source other than "microphone" the capture mode decides: "all-system"
                // gives "Computer audio", anything else "Application audio". Without a source the
                // message is used unchanged.
                const char* name = *source == "microphone"       ? "Microphone"
                                   : captureMode == "all-system" ? "Computer audio"
                                                                 : "Application audio";
                text = Text::sourceEnded(name, message);
            }
            {
                Lock guard(self->lock_);
                self->ending_ = false;
                // The state is changed just if it still shows this session; ending_ is cleared in
                // either case.
                if (self->state_.sessionId() == sessionId) {
                    self->publishState([&text](State& state) {
                        state.phase = "error";
                        state.session.reset();
                        state.error = text;
                    });
                    if (source) {
                        self->publishUpdate("capture-ended", {{"source", JSValue(*source)}});
                    } else {
                        self->publishUpdate("capture-error", {{"message", JSValue(text)}});
                    }
                }
            }
            // The gate opens last, so whoever waits on it finds the state already published and
            // the generation hold released.
            generation.release();
            done->open();
            return {};
        });
    if (task.isFinished() && !done->isOpen()) {
        // The thread could not start: the end must not stay half-handled.
        Lock guard(lock_);
        // Left set, this would make stop() report that nothing is being recorded and ended()
        // ignore each later report.
        ending_ = false;
        done->open();
    }
}

// Takes the lease out under lock_ and releases it outside. As the member is emptied in the same
// step, a second call finds nothing and does nothing.
void RecordingCoordinator::releaseRecordingLease() {
    std::optional<AudioWork::Lease> lease;
    {
        Lock guard(lock_);
        lease = std::exchange(recordingLease_, std::nullopt);
    }
    if (lease) lease->release();
}

}  // namespace orvane
