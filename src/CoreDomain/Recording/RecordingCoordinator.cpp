/*
 * Keeps the published state of a recording session and turns library requests, screen lock changes
 * and recorder events into changes of it. State changes made through publishState() get the next
 * revision, go out as a notification and are passed on to the assistant. A recorder event first
 * meets receive(), which holds it back or drops it while a start is being set up, and otherwise
 * goes on to apply(). Methods that must wait copy what they need under the lock, release it, wait,
 * and then look at the shared state again. A coordinator begins closed, so open() has to supply a
 * library first; close() winds down in a fixed order and leaves it ready for another open().
 */
#include "CoreDomain/Recording/RecordingCoordinator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Recording/LiveTranscript.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

// --- State ---

JSValue RecordingCoordinator::State::json(bool withTranscript) const {
    // Unset optional fields are left out rather than written as null, so a reader tells "no
    // session" by the missing key.
    JSObject object;
    object.set("revision", JSValue(revision));
    object.set("phase", JSValue(phase));
    if (session) object.set("session", *session);
    if (captureMode) object.set("captureMode", JSValue(*captureMode));
    if (captureTarget) object.set("captureTarget", *captureTarget);
    if (title) object.set("title", JSValue(*title));
    if (withTranscript) object.set("transcript", JSValue(JSValue::Array(transcript)));
    if (transcriptStatus) object.set("transcriptStatus", JSValue(*transcriptStatus));
    if (transcriptWarning) object.set("transcriptWarning", JSValue(*transcriptWarning));
    if (error) object.set("error", JSValue(*error));
    if (lastArtifact) object.set("lastArtifact", *lastArtifact);
    if (safeguard) object.set("safeguard", *safeguard);
    return JSValue(std::move(object));
}

// A missing session and a session without a string "id" both give nullopt, which equals no event's
// session id, so the comparisons in apply() and keepRecording() fail without a separate check.
std::optional<std::string> RecordingCoordinator::State::sessionId() const {
    if (!session) return std::nullopt;
    if (auto* id = session->stringMember("id")) return *id;
    return std::nullopt;
}

std::string RecordingCoordinator::Text::sourceEnded(const std::string& source, const std::string& reason) {
    // Trimming comes first so that a reason of blanks counts as none: " device lost " is appended
    // as "device lost", while "  " leaves just the first sentence.
    const std::string trimmed = JSText::trim(reason);
    if (trimmed.empty()) return source + " ended unexpectedly.";
    return source + " ended unexpectedly. " + trimmed;
}

// Expects the list to be in LiveTranscript::ordered order already and keeps it so. A segment is
// identified by source and id together; a missing part matches another missing part.
void RecordingCoordinator::reduce(std::vector<JSValue>& transcript, const JSValue& segment) {
    auto part = [](const std::string* value) { return value ? std::optional<std::string>(*value) : std::nullopt; };
    const auto source = part(segment.stringMember("source"));
    const auto id = part(segment.stringMember("id"));
    for (auto element = transcript.begin(); element != transcript.end(); ++element) {
        if (part(element->stringMember("source")) != source || part(element->stringMember("id")) != id) continue;
        const JSValue* isFinal = (*element)["isFinal"];
        // A final segment is not replaced: a late partial, or a second final, with the same source
        // and id is dropped here and the list stays as it was.
        if (isFinal && isFinal->boolean() == true) return;
        // The older version is removed before the search because the new one may sort to another
        // place. Erasing invalidates the iterator, so the loop has to end here.
        transcript.erase(element);
        break;
    }
    // Binary search for the first element that does not sort before the segment. With elements
    // sorting as 1, 4, 9 and a new 5: middle 1 (4) moves low to 2, middle 2 (9) moves high to 2,
    // and the segment goes in at index 2.
    std::size_t low = 0;
    std::size_t high = transcript.size();
    while (low < high) {
        const std::size_t middle = (low + high) / 2;
        if (LiveTranscript::ordered(transcript[middle], segment)) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    transcript.insert(transcript.begin() + static_cast<std::ptrdiff_t>(low), segment);
}

// Builds a new object from the two known members instead of passing the input on, so other members
// are dropped. A null value, a missing target or one outside the list gives nullopt; a warning
// that is not a string is left out while the choice still counts.
std::optional<JSValue> RecordingCoordinator::processing(const JSValue* value) {
    const std::string* target = value ? value->stringMember("briefTarget") : nullptr;
    static constexpr std::string_view targets[] = {"inherit", "off",    "apple-foundation-models",
                                                   "codex",   "claude", "custom-ai"};
    if (!target || std::find(std::begin(targets), std::end(targets), *target) == std::end(targets)) return std::nullopt;
    JSObject choice;
    choice.set("briefTarget", JSValue(*target));
    if (auto* warning = value->stringMember("warning")) choice.set("warning", JSValue(*warning));
    return JSValue(std::move(choice));
}

// Rethrows the stored exception to choose by its type. A null pointer, a failure with an empty
// message and an unknown exception all end at the general recordingFailed text.
std::string RecordingCoordinator::message(const std::exception_ptr& error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const CoreRPCFailure& failure) {
        if (!failure.message().empty()) return failure.message();
    } catch (const AudioWork::Busy& busy) {
        return busy.message();
    } catch (...) {
        // The details of an unexpected exception go to the log, and the user gets the general
        // text.
        CoreBoundaryLog::caught("recording_call_failed", "starting or stopping a recording");
    }
    return recordingFailed;
}

// --- Construction and publication ---

std::shared_ptr<RecordingCoordinator> RecordingCoordinator::make(
    std::shared_ptr<RecordingSessionRecorder> recorder, std::shared_ptr<CoreLocalCalling> calls,
    std::shared_ptr<AudioWork> work, std::shared_ptr<const CaptureSources> sources, CoreOutput* output,
    std::shared_ptr<CoreMainRequests> requests, Options options) {
    std::shared_ptr<RecordingCoordinator> coordinator(
        new RecordingCoordinator(std::move(recorder), std::move(calls), std::move(work), std::move(sources), output,
                                 std::move(requests), std::move(options)));
    // The recorder is owned by the coordinator and holds this observer, so a strong pointer here
    // would form a cycle and neither would be destroyed. Locking it per event also keeps the
    // coordinator alive until that event is handled.
    std::weak_ptr<RecordingCoordinator> weak = coordinator;
    coordinator->recorder_->setObserver([weak](const RecordingControllerEvent& event) {
        auto self = weak.lock();
        if (!self) return;
        bool now = false;
        {
            Lock guard(self->lock_);
            now = self->receive(event);
        }
        // Runs after the guard's scope has ended, because apply() takes the lock itself where
        // needed and calls the safeguards without it.
        if (now) self->apply(event);
    });
    return coordinator;
}

namespace recording_coordinator_detail {

// Fills empty callables so that later code can call them without a check. Callables that were
// supplied stay as they are.
RecordingCoordinatorOptions completed(RecordingCoordinatorOptions options) {
    if (!options.now) options.now = [] { return static_cast<double>(JSText::nowMs()); };
    if (!options.makeClock) options.makeClock = [] { return std::make_shared<RecordingSafeguardClock>(); };
    if (!options.testPoint) options.testPoint = [](std::string_view) {};
    return options;
}

}  // namespace recording_coordinator_detail

// Members are initialised in the order the class declares them, so options_ is already completed
// when preparation_ reads its clock and test point from it. Moving preparation_ above options_ in
// the class would break that.
RecordingCoordinator::RecordingCoordinator(std::shared_ptr<RecordingSessionRecorder> recorder,
                                           std::shared_ptr<CoreLocalCalling> calls, std::shared_ptr<AudioWork> work,
                                           std::shared_ptr<const CaptureSources> sources, CoreOutput* output,
                                           std::shared_ptr<CoreMainRequests> requests, Options options)
    : recorder_(std::move(recorder)),
      calls_(std::move(calls)),
      work_(std::move(work)),
      sources_(std::move(sources)),
      output_(output),
      requests_(std::move(requests)),
      options_(recording_coordinator_detail::completed(std::move(options))),
      preparation_(calls_, work_, output_,
                   RecordingPreparationOptions{options_.now, options_.preparationPollSeconds, options_.callTimeout,
                                               options_.transcriptWriteSeconds, options_.testPoint}),
      startDone_(std::make_shared<Gate>()) {
    // No start is running yet, so the gate begins open and nobody can block on it.
    startDone_->open();
}

RecordingCoordinator::~RecordingCoordinator() {
    std::shared_ptr<RecordingSafeguards> safeguards;
    {
        Lock guard(lock_);
        // Moved out under the lock and disposed after it is released.
        safeguards = std::move(safeguards_);
    }
    if (safeguards) safeguards->dispose();
}

double RecordingCoordinator::nowMs() const { return options_.now(); }

Gate::Clock::time_point RecordingCoordinator::after(double seconds) {
    return Gate::Clock::now() + wholeMilliseconds(seconds);
}

// Converting the parameters is inside the try as well, so a value that cannot be converted loses
// this one notification and does not fail the caller.
void RecordingCoordinator::send(const std::string& method, const JSValue& params) {
    if (!output_) return;
    try {
        output_->send(CoreNotification{method, JSONValue::from(params)});
    } catch (...) {
        // A lost notification changes nothing here.
    }
}

// The change works on a copy, so one that throws leaves state_ untouched. The revision is then set
// from the old state, so even the full reset in open() continues the count: after revision 7 comes
// 8, not 1.
void RecordingCoordinator::publishState(const Change& change) {
    Lock guard(lock_);
    State next = state_;
    change(next);
    // Safeguards belong to the "recording" phase. Ending them here means a change to another phase
    // cannot leave them running or leave their notice in the state.
    if (next.phase != "recording") {
        if (safeguards_) {
            safeguards_->dispose();
            safeguards_.reset();
        }
        next.safeguard.reset();
    }
    next.revision = state_.revision + 1;
    state_ = std::move(next);
    // Queued under the same hold of the lock as the change, so contexts enter the queue in the
    // order of the states. It comes before the output check, so the assistant is told even without
    // an output.
    queueAssistantContext();
    if (!output_) return;
    JSObject update;
    update.set("revision", JSValue(state_.revision));
    update.set("kind", JSValue("state"));
    // The transcript is sent along just when it is empty, which tells the reader to clear its
    // list. A filled one is left out of state updates and is available from stateSnapshot().
    update.set("state", state_.json(state_.transcript.empty()));
    send("recording.session.update", JSValue(std::move(update)));
}

void RecordingCoordinator::publishUpdate(const std::string& kind,
                                         const std::vector<std::pair<std::string, std::optional<JSValue>>>& fields) {
    Lock guard(lock_);
    // The revision rises even without an output, so a later snapshot still shows that something
    // happened.
    state_.revision += 1;
    if (!output_) return;
    JSObject update;
    update.set("revision", JSValue(state_.revision));
    update.set("kind", JSValue(kind));
    for (const auto& [key, value] : fields) update.set(key, value);
    send("recording.session.update", JSValue(std::move(update)));
}

void RecordingCoordinator::queueAssistantContext() {
    Lock guard(lock_);
    JSObject recording;
    recording.set("phase", JSValue(state_.phase));
    if (auto id = state_.sessionId()) recording.set("sessionId", JSValue(*id));
    if (state_.captureMode) recording.set("captureMode", JSValue(*state_.captureMode));
    if (state_.captureTarget) {
        if (auto* id = state_.captureTarget->stringMember("id")) recording.set("captureTargetId", JSValue(*id));
    }
    JSValue context = JSValue::obj({{"sessionLocked", JSValue(locked_)}, {"recording", JSValue(std::move(recording))}});
    // Many state changes do not touch what the assistant sees. A new title alone, for example,
    // builds an equal context and queues nothing.
    if (assistantContext_ && *assistantContext_ == context) return;
    assistantContext_ = context;
    try {
        // The job owns copies of the caller and the context and does not refer to the coordinator,
        // so it needs neither the lock nor the coordinator's state.
        assistantContexts_.async([calls = calls_, context = std::move(context)] {
            try {
                calls->call("assistant.context", context, 60);
            } catch (...) {
                // The assistant learns the next context instead.
            }
        });
    } catch (...) {
        // Without its worker the assistant is not told; recording goes on.
    }
}

// Queues a marker job behind the waiting contexts; once it runs, the earlier ones have been
// handled. Call it without holding the lock, or the wait would block every other method that needs
// it.
void RecordingCoordinator::flushAssistantContext(std::optional<double> deadlineMs) {
    auto signal = std::make_shared<Gate>();
    try {
        Lock guard(lock_);
        assistantContexts_.async([signal] { signal->open(); });
    } catch (...) {
        return;
    }
    double seconds = 60;
    // A deadline 2,500 ms ahead waits 2.5 s, one already past waits 0 s, and one 90 s ahead is cut
    // to 60 s.
    if (deadlineMs) seconds = std::clamp((*deadlineMs - nowMs()) / 1000.0, 0.0, 60.0);
    signal->waitUntil(after(seconds));
}

// --- Library, lock, events ---

std::int64_t RecordingCoordinator::epoch() {
    Lock guard(lock_);
    return epoch_;
}

void RecordingCoordinator::open(const Library& library, std::optional<std::int64_t> ticket) {
    std::shared_ptr<Gate> running;
    {
        Lock guard(lock_);
        running = closing_;
    }
    if (running) running->waitUntil(after(options_.closeWaitSeconds));
    {
        Lock guard(lock_);
        // Compared after the wait, so a close that began in the meantime also makes the ticket
        // stale. A request without a ticket skips this check.
        if (ticket && *ticket != epoch_) throw RecordingError(hostStopped, -32000);
        // Opening the same root again just updates its settings, so it is allowed in the middle of
        // a recording. Another root, or a reopening after close(), needs everything to be at rest.
        if (!closed_ && library_ && library_->root == library.root) {
            library_->audio = library.audio;
            library_->discardShortRecordingsMs = library.discardShortRecordingsMs;
        } else if (!closing_ && !startInProgress_ && !stopping_ && !ending_ &&
                   (closed_ || state_.phase == "idle" || state_.phase == "error")) {
            library_ = library;
            ++libraries_;
            bookkeeping_ = std::make_shared<RecordingBookkeeping>(calls_, work_, library.root, options_.callTimeout);
            closed_ = false;
            publishState([](State& state) { state = State(); });
        } else {
            throw RecordingError(alreadyRunning, -32000);
        }
    }
    flushAssistantContext(std::nullopt);
}

// Raises the count without closing anything. close() raises it again, so tickets are compared for
// equality: a ticket of 4 is stale at 5 and at 6.
void RecordingCoordinator::beginClose() {
    Lock guard(lock_);
    ++epoch_;
}

void RecordingCoordinator::close() {
    bool wasClosed = false;
    std::shared_ptr<Gate> running;
    std::shared_ptr<Gate> mine;
    std::shared_ptr<Gate> startDone;
    std::shared_ptr<Gate> endingDone;
    std::optional<RecordingTask<JSValue>> stopTask;
    std::optional<std::string> sessionId;
    {
        Lock guard(lock_);
        ++epoch_;
        ++preferenceGeneration_;
        if (closed_) {
            wasClosed = true;
            running = closing_;
        } else {
            // Set before any waiting, so a second close() takes the waiting path above instead of
            // running the same steps again. The other values are copied in the same hold of the
            // lock, giving one consistent picture to work from.
            closed_ = true;
            closing_ = mine = std::make_shared<Gate>();
            if (startInProgress_) startDone = startDone_;
            stopTask = stopping_;
            if (state_.phase == "recording" && !ending_) sessionId = state_.sessionId();
            if (ending_) endingDone = endingDone_;
        }
    }
    if (wasClosed) {
        options_.testPoint("close.waiting");
        if (running) running->waitUntil(after(options_.closeWaitSeconds));
        return;
    }
    // A start in progress is interrupted first and given up to 30 s to finish, so that the steps
    // below do not run alongside it.
    if (startDone) {
        try {
            recorder_->interruptNow(std::nullopt);
        } catch (...) {
            // The start ends by itself at its deadline.
        }
        startDone->waitUntil(after(30));
    }
    // A stop already under way is waited for rather than started twice. Otherwise the running
    // session, if there is one, is stopped here, and the lock is held just while the task is
    // created.
    if (stopTask) {
        stopTask->wait(after(180));
    } else {
        std::optional<RecordingTask<JSValue>> started;
        if (sessionId) {
            Lock guard(lock_);
            started = stopTaskLocked();
        }
        if (started) started->wait();
        flushAssistantContext(std::nullopt);
    }
    if (endingDone) endingDone->waitUntil(after(30));
    std::optional<std::string> active;
    std::shared_ptr<RecordingBookkeeping> bookkeeping;
    {
        Lock guard(lock_);
        // Taking the id out clears it in the same step, so a session still active after the stop
        // and the ending is noted as interrupted once.
        active = std::exchange(activeSessionId_, std::nullopt);
        bookkeeping = bookkeeping_;
    }
    if (active && bookkeeping) bookkeeping->noteInterrupted(*active, std::nullopt, options_.grace);
    preparation_.cancelPending(30);
    std::map<std::int64_t, RecordingTask<RecordingTaskDone>> writes;
    {
        Lock guard(lock_);
        writes = std::move(preferenceWrites_);
        preferenceWrites_.clear();
    }
    // One deadline shared by the whole loop: with three writes pending the wait is 2 s in total,
    // not 6 s.
    const auto writesDeadline = after(2);
    for (auto& [generation, task] : writes) task.wait(writesDeadline);
    {
        Lock guard(lock_);
        // Cleared before the gate opens, so an open() woken by it finds no close in progress and
        // can go ahead.
        if (closing_ == mine) closing_.reset();
    }
    mine->open();
}

void RecordingCoordinator::setLocked(bool locked) {
    markLocked(locked);
    flushAssistantContext(std::nullopt);
}

void RecordingCoordinator::markLocked(bool locked) {
    Lock guard(lock_);
    // Counts changes from unlocked to locked, not calls: true, true, false, true adds two.
    // Comparing the count before and after a wait reveals a lock that has since been undone.
    if (locked && !locked_) ++locks_;
    locked_ = locked;
    queueAssistantContext();
}

// Returns true if the caller should apply the event now. While early_ holds a list, transcriptions
// and endings are kept and level or health events are dropped.
bool RecordingCoordinator::receive(const RecordingControllerEvent& event) {
    if (!early_) return true;
    using Kind = RecordingControllerEvent::Kind;
    switch (event.kind) {
        case Kind::transcription:
            // Past the limit, further transcriptions are dropped. The limit does not apply to an
            // ending, which is still added to a full list.
            if (early_->size() < earlyTranscriptionLimit) early_->push_back(event);
            break;
        case Kind::ended:
            // Just the first ending is kept, in either place: in the list once the starting
            // session's id is known, and before that as a pair of session id and message.
            if (startingSessionId_) {
                const bool held = std::any_of(early_->begin(), early_->end(),
                                              [](const RecordingControllerEvent& e) { return e.kind == Kind::ended; });
                if (!held) early_->push_back(event);
            } else if (!endedEarly_) {
                endedEarly_ = std::pair{event.sessionId, event.message};
            }
            break;
        case Kind::levels:
        case Kind::microphoneHealth:
            break;
    }
    return false;
}

void RecordingCoordinator::apply(const RecordingControllerEvent& event) {
    using Kind = RecordingControllerEvent::Kind;
    switch (event.kind) {
        case Kind::levels: {
            Lock guard(lock_);
            // Levels of another session, or arriving while the recording ends, are ignored. The
            // finite check is needed because std::clamp does not turn NaN into a number in range;
            // a finite 1.3 is sent as 1.
            if (state_.phase == "recording" && state_.sessionId() == event.sessionId && !ending_ &&
                std::isfinite(event.microphone) && std::isfinite(event.systemAudio)) {
                publishUpdate("levels", {{"microphone", JSValue(std::clamp(event.microphone, 0.0, 1.0))},
                                         {"systemAudio", JSValue(std::clamp(event.systemAudio, 0.0, 1.0))}});
            }
            break;
        }
        case Kind::microphoneHealth:
            break;
        case Kind::transcription: {
            std::shared_ptr<RecordingSafeguards> safeguards;
            {
                Lock guard(lock_);
                safeguards = transcription(event.sessionId, event.event);
            }
            // Called after the lock is released, with the shared pointer keeping the safeguards
            // alive even if another thread drops them meanwhile.
            if (safeguards) safeguards->observe(event.sessionId, event.event);
            break;
        }
        case Kind::ended:
            ended(event.sessionId, event.source, event.message);
            break;
    }
}

// --- Keep, recover, check, snapshot ---

bool RecordingCoordinator::keepRecording(const std::string& sessionId, const std::string& noticeId) {
    std::shared_ptr<RecordingSafeguards> safeguards;
    {
        Lock guard(lock_);
        // The notice counts just for the session being recorded now. A late answer for an earlier
        // session, or one that arrives while the recording ends, gives false.
        if (!closed_ && state_.phase == "recording" && state_.sessionId() == sessionId && !ending_ && safeguards_) {
            safeguards = safeguards_;
        }
    }
    return safeguards ? safeguards->keepRecording(noticeId) : false;
}

void RecordingCoordinator::recover(const std::string& sessionId) {
    std::shared_ptr<RecordingBookkeeping> bookkeeping;
    {
        Lock guard(lock_);
        // A session this coordinator still runs is not a leftover, so neither its state nor its
        // bookkeeping is touched.
        if (activeSessionId_ == sessionId) return;
        // The error is shown just when nothing else is going on, so it cannot overwrite another
        // session's state. The interruption is noted below either way, provided a library has been
        // opened.
        if (!startInProgress_ && (state_.phase == "idle" || state_.phase == "error")) {
            publishState([](State& state) {
                state.phase = "error";
                state.session.reset();
                state.error = "The recorder stopped unexpectedly. Partial audio may be available in the library.";
            });
        }
        bookkeeping = bookkeeping_;
    }
    if (bookkeeping) bookkeeping->noteInterrupted(sessionId, std::nullopt, options_.grace);
}

void RecordingCoordinator::checkSafeguards() {
    std::shared_ptr<RecordingSafeguards> safeguards;
    {
        Lock guard(lock_);
        // Copied so that check() runs without the lock.
        safeguards = safeguards_;
    }
    if (safeguards) safeguards->check();
}

JSValue RecordingCoordinator::stateSnapshot() {
    Lock guard(lock_);
    // Carries the transcript even when filled, together with the current revision, so a reader can
    // tell which updates are newer than the snapshot.
    return state_.json(true);
}

}  // namespace orvane
