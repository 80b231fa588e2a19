/*
 * Carries one recording start from the request to a published "recording" or "error" state.
 * start() owns a single StartRun and passes it by reference through admission or calendar
 * preparation, audio cleanup, the recorder, bookkeeping enrollment and finally the safeguards.
 * Shared counters and session ids are read under lock_, which is released around the long waits,
 * so the epoch, lock and deadline checks are repeated between steps. A step refuses by throwing;
 * once the recorder may be running, the failing step also interrupts it and releases the recording
 * lease before the error reaches start(), which publishes it and opens the gate.
 */
#include <algorithm>
#include <chrono>
#include <utility>

#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Recording/RecordingCoordinator.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreDomain/Recording/RecordingRefusal.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace recording_coordinator_start_detail {

// Being noreturn, this may end a function that has a return value, as in createRecording(), and
// code after a catch block that calls it can rely on the try having succeeded.
[[noreturn]] void refuse(const std::string& message) { throw RecordingError(message, -32000); }

constexpr const char* couldNotFinish = "Orvane could not finish that. Try again.";

}  // namespace recording_coordinator_start_detail

using recording_coordinator_start_detail::refuse;

// Everything one start needs to remember between its steps. It lives on start()'s stack, so
// background tasks must copy what they need from it and not hold a reference.
struct RecordingCoordinator::StartRun {
    JSValue request;
    std::optional<std::string> automaticStartId;
    // Counted from the moment start() was entered, so time spent on the microphone question uses
    // it up: with a limit of 120 seconds and an answer after 50, 70 remain for the rest.
    double startDeadlineMs = 0;
    // Set for automatic starts, where it equals startDeadlineMs; recheckAutomaticStart()
    // dereferences it without a test.
    std::optional<double> automaticDeadlineMs;
    // Limits the assistant flushes of an automatic start; empty for a manual one.
    std::optional<double> answerDeadlineMs;
    std::string timeoutMessage;
    // The three counters as they stood on entry. A later mismatch means the host, the lock or the
    // library changed in between, even if the matching flag looks the same again.
    std::int64_t epoch = 0;
    std::int64_t locks = 0;
    std::int64_t libraries = 0;
    // Filled by start() before runStart() is called; the later steps dereference it unchecked.
    std::optional<RecordingStartInput> input;
    std::optional<JSValue> processing;
    // Once set, failStart() must tell the assistant that this association's start failed.
    std::optional<std::string> associationId;
    std::optional<std::string> calendarTitle;
    // Reported to the assistant on failure. True from just before createRecording(), so it also
    // covers failures there that come before the recorder is asked.
    bool dispatched = false;
    // Copied under lock_ when the start is admitted, so the whole start uses one root even if
    // library_ is replaced meanwhile.
    std::optional<Library> library;
    std::shared_ptr<Gate> startDone;
    std::shared_ptr<RecordingSafeguardClock> clock;
};

// What the automation settings decided for a new recording, and the warning
// its answer carries.
struct RecordingCoordinator::Automation {
    std::optional<std::string> warning;
    // Stays empty when the settings call fails, runs late or answers without a choice object.
    std::optional<JSValue> briefChoice;
    std::optional<std::string> skipped;  // the brief target left without a brief
    bool analyze = false;
};

// The check used before the recorder is involved. It differs from checkCurrent() only in the
// message for a closed host or changed epoch.
void RecordingCoordinator::checkOpen(std::int64_t epoch) {
    Lock guard(lock_);
    if (closed_ || epoch_ != epoch) refuse(hostStopped);
    if (locked_) refuse(unlockFirst);
}

// The same test as checkOpen(), worded as an interrupted setup; used from createRecording()
// onward.
void RecordingCoordinator::checkCurrent(std::int64_t epoch) {
    Lock guard(lock_);
    if (closed_ || epoch_ != epoch) refuse(setupInterrupted);
    if (locked_) refuse(unlockFirst);
}

// Waits for the microphone answer by polling, so that a lock or a closing host ends the wait
// within about one poll interval and not only when the user answers. Returns normally when the
// start may go on and throws when it may not.
void RecordingCoordinator::decideMicrophone(std::int64_t since) {
    static constexpr const char* unanswered =
        "Recording didn't start. Answer macOS's microphone request, then start recording again.";
    {
        Lock guard(lock_);
        if (locked_) refuse(unlockFirst);
        // A lock followed by an unlock leaves locked_ false, so the counter is compared too: 3 on
        // entry and 4 now means the host was locked in between.
        if (locks_ != since) refuse(lockedDuringStart);
    }
    const double deadlineMs = nowMs() + options_.microphoneSeconds * 1000;
    // The call gets 30 seconds more than the loop below, so the loop's own deadline decides. With
    // microphoneSeconds at 60 the call may last 90, while the loop refuses at 60 plus at most
    // about one poll.
    RecordingTask<JSValue> question("orvane.recording.microphone",
                                    [requests = requests_, timeout = options_.microphoneSeconds + 30] {
                                        return requests->call("microphone", JSValue(JSObject()), timeout);
                                    });
    while (true) {
        auto outcome = question.wait(after(options_.microphonePollSeconds));
        if (outcome) {
            // An answer that arrives after the deadline is refused as well, whatever it says.
            if (nowMs() >= deadlineMs) refuse(unanswered);
            {
                Lock guard(lock_);
                if (locks_ != since) refuse(lockedDuringStart);
            }
            // If the call ended without an answer, the start goes on; only an explicit denial
            // below stops it.
            if (outcome->index() != 0) return;
            const JSValue& answer = std::get<0>(*outcome);
            const JSValue* asked = answer["asked"];
            if (!asked || asked->boolean() != true) return;
            const JSValue* status = answer["status"];
            const std::string text = status && status->string() ? *status->string() : "";
            // Other status texts, and a missing status, let the start continue.
            if (text == "denied" || text == "restricted")
                refuse(
                    "Microphone access was not granted. Allow Orvane in your microphone privacy settings, then try "
                    "again.");
            return;
        }
        // Copied under the lock and judged after it is released; locked is tested first, and the
        // closed flag then only picks the message.
        bool closed = false;
        bool locked = false;
        std::int64_t locks = 0;
        {
            Lock guard(lock_);
            closed = closed_;
            locked = locked_;
            locks = locks_;
        }
        if (locked) refuse(closed ? hostStopped : lockedDuringStart);
        if (closed) refuse(hostStopped);
        if (locks != since) refuse(lockedDuringStart);
        if (nowMs() >= deadlineMs) refuse(unanswered);
    }
}

// Admits at most one start at a time, runs it, and cleans up in the same way after success and
// failure. Refusals before startInProgress_ is set go straight to the caller and leave the
// published state as it was; later ones pass through failStart().
JSValue RecordingCoordinator::start(const JSValue& request, const std::optional<std::string>& automaticStartId,
                                    bool askMicrophone) {
    StartRun run;
    run.request = request;
    run.automaticStartId = automaticStartId;
    const bool automatic = automaticStartId.has_value();
    // Taken before the microphone question, so both deadlines include the time the user needs to
    // answer.
    const double startedMs = nowMs();
    if (automatic) {
        run.startDeadlineMs = startedMs + options_.automaticStartSeconds * 1000;
        run.automaticDeadlineMs = run.startDeadlineMs;
        run.answerDeadlineMs = startedMs + options_.automaticAnswerSeconds * 1000;
        run.timeoutMessage = automaticTimeout;
    } else {
        run.startDeadlineMs = startedMs + options_.manualStartSeconds * 1000;
        run.timeoutMessage = manualTimeout;
    }
    {
        Lock guard(lock_);
        // These values must be read before the microphone wait, since the checks after it compare
        // against them.
        run.epoch = epoch_;
        run.locks = locks_;
        run.libraries = libraries_;
    }
    // Asked without holding lock_ and before startInProgress_ is set, so an unanswered question
    // does not mark a start as running.
    if (askMicrophone && !automatic) decideMicrophone(run.locks);
    {
        Lock guard(lock_);
        // The microphone wait may have lasted long, so everything is checked again under the same
        // lock that then claims the start.
        if (epoch_ != run.epoch || libraries_ != run.libraries) refuse(hostStopped);
        if (locked_) refuse(unlockFirst);
        if (locks_ != run.locks) refuse(lockedDuringStart);
        // A previous start that ended in "error" does not block a new one; any phase other than
        // "idle" or "error" does.
        if (closed_ || !library_ || startInProgress_ || (state_.phase != "idle" && state_.phase != "error"))
            refuse(alreadyRunning);
        // Built and checked before startInProgress_ is set, so a refusal here leaves nothing to
        // undo.
        run.input.emplace(request, static_cast<std::int64_t>(nowMs()));
        if (automatic && run.input->calendarOccurrence)
            refuse("Automatic recording cannot use a manual Calendar association.");
        startInProgress_ = true;
        // A new gate for this start, opened once at the end of start() whether it succeeded or
        // failed. The copy in run keeps it reachable even if startDone_ is replaced.
        startDone_ = std::make_shared<Gate>();
        early_.reset();
        startingSessionId_.reset();
        endedEarly_.reset();
        const RecordingStartInput& input = *run.input;
        publishState([&input](State& state) {
            state.phase = "preparing";
            state.session.reset();
            state.captureMode = std::string(rawValue(input.captureMode));
            state.captureTarget = input.captureTarget;
            state.title = input.title;
            state.transcript.clear();
            state.transcriptStatus = input.transcriptionLocale ? std::optional<std::string>("starting") : std::nullopt;
            state.transcriptWarning.reset();
            state.error.reset();
            state.lastArtifact.reset();
        });
        run.library = library_;
        run.startDone = startDone_;
    }

    std::optional<JSValue> session;
    std::exception_ptr failure;
    try {
        session = runStart(run);
    } catch (...) {
        // The exception is held, not passed on at once, because the cleanup below must run first.
        failure = std::current_exception();
    }
    if (failure) {
        try {
            // failStart() ends by throwing, so the caught exception replaces the first one and
            // carries the text that was published.
            failStart(run, failure);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    flushAssistantContext(run.answerDeadlineMs);
    {
        Lock guard(lock_);
        early_.reset();
        startingSessionId_.reset();
        endedEarly_.reset();
        // Cleared before the gate opens, so whoever waits on the gate does not find this start
        // still marked as in progress.
        startInProgress_ = false;
    }
    run.startDone->open();
    if (failure) std::rethrow_exception(failure);
    return std::move(*session);
}

// Runs the steps in their required order: permission and calendar title first, then the recorder,
// then the safeguards, and last the message to the assistant that the manual start began. An
// exception from any of them ends the start.
JSValue RecordingCoordinator::runStart(StartRun& run) {
    RecordingStartInput& input = *run.input;
    if (run.automaticStartId) recheckAutomaticStart(run);
    checkOpen(run.epoch);
    if (!run.automaticStartId && input.calendarOccurrence) prepareManualStart(run);
    // Both branches above can wait on the assistant, so the host is checked again before more work
    // is done.
    checkOpen(run.epoch);
    applyCalendarTitle(run);

    run.clock = options_.makeClock();
    {
        Lock guard(lock_);
        // Events are buffered from before the recorder is asked to start until watchRecording()
        // replays them. Opened later, the buffer would miss events that arrive before the state
        // says "recording".
        early_.emplace();
    }
    run.dispatched = true;
    JSValue session = createRecording(run);
    const JSValue* id = session["id"];
    const std::string sessionId = id && id->string() ? *id->string() : "";
    if (const JSValue* startedAt = session["startedAt"]; startedAt && startedAt->string()) {
        // A start time that is absent or cannot be parsed leaves the clock unmarked.
        if (auto ms = JSText::epochMs(*startedAt->string())) run.clock->markRecordingStart(static_cast<double>(*ms));
    }
    watchRecording(run, session, sessionId);
    if (run.associationId) noteManualStart(run, session, sessionId);
    return session;
}

// The assistant must still allow the automatic start it admitted, within
// what is left of its deadline; its processing choice comes back with it.
void RecordingCoordinator::recheckAutomaticStart(StartRun& run) {
    flushAssistantContext(run.answerDeadlineMs);
    // Measured after the flush, so time spent there counts. With a recheckTimeout of 5 seconds, 8
    // seconds left give a timeout of 5 and 3 seconds left give 3; with nothing left the start is
    // refused without a call.
    const double left = (*run.automaticDeadlineMs - nowMs()) / 1000;
    const double timeout = std::min(options_.recheckTimeout, left);
    if (!(timeout > 0)) refuse(run.timeoutMessage);
    JSValue answer;
    try {
        answer = calls_->call("assistant.admission.recheck",
                              JSValue::obj({{"startId", JSValue(*run.automaticStartId)}}), timeout);
    } catch (...) {
        refuse(run.timeoutMessage);
    }
    const JSValue* allowed = answer["allowed"];
    const JSValue* current = answer["current"];
    // Both flags must be present and true; a missing one counts as a refusal.
    if (!allowed || allowed->boolean() != true || !current || current->boolean() != true) refuse(run.timeoutMessage);
    run.processing = processing(answer["processing"]);
    // Without a processing choice an automatic start asks for no brief. A manual start leaves it
    // empty instead, and automationChoices() then sends no calendar target.
    if (!run.processing) run.processing = JSValue::obj({{"briefTarget", JSValue("off")}});
}

// A manual start for a calendar event: the assistant associates it, then
// answers its title and processing choice before the recorder starts.
void RecordingCoordinator::prepareManualStart(StartRun& run) {
    using recording_coordinator_start_detail::couldNotFinish;
    flushAssistantContext(std::nullopt);
    JSValue prepared;
    try {
        prepared = calls_->call("assistant.manual.prepare",
                                JSValue::obj({{"occurrence", *run.input->calendarOccurrence}}), 60);
    } catch (...) {
        refuse(recordingRefusal(std::current_exception(), couldNotFinish));
    }
    const JSValue* association = prepared["associationId"];
    if (!association || !association->string()) refuse(couldNotFinish);
    // Stored before the next call, so that if anything fails from here on, failStart() reports it
    // for this association.
    run.associationId = *association->string();
    // The call above may have taken up to 60 seconds.
    checkOpen(run.epoch);
    JSValue checked;
    try {
        checked = calls_->call("assistant.manual.beforeDispatch",
                               JSValue::obj({{"associationId", JSValue(*run.associationId)}}), 60);
    } catch (...) {
        refuse(recordingRefusal(std::current_exception(), couldNotFinish));
    }
    if (const JSValue* title = checked["title"]; title && title->string()) run.calendarTitle = *title->string();
    run.processing = processing(checked["processing"]);
}

// The calendar's title, unless the user gave one or declined it.
void RecordingCoordinator::applyCalendarTitle(StartRun& run) {
    RecordingStartInput& input = *run.input;
    const bool userTitle = input.titleOrigin == RecordingStartRequestTitleOrigin::user;
    if (!run.calendarTitle || userTitle || input.useCalendarTitle == false) return;
    // Trimmed before it is cut, so leading blanks do not use up the 200: 10 blanks followed by 195
    // characters keep all 195. A title of blanks alone ends up empty and is ignored.
    const std::string title = JSText::prefix(JSText::trim(*run.calendarTitle), 200);
    if (title.empty()) return;
    // startSession() builds the recorder's request from this input, so the title has to be in
    // place before createRecording() runs.
    input.title = title;
    input.titleOrigin = RecordingStartRequestTitleOrigin::detected;
    publishState([&title](State& state) { state.title = title; });
}

// The started recording under its safeguards, with the events buffered
// while it started; without safeguards the capture is interrupted at once.
void RecordingCoordinator::watchRecording(StartRun& run, const JSValue& session, const std::string& sessionId) {
    std::shared_ptr<RecordingSafeguards> safeguards;
    try {
        safeguards = makeSafeguards(sessionId, run.clock);
    } catch (...) {
        // Without safeguards the capture must not run on unwatched.
        try {
            recorder_->interruptNow(sessionId);
        } catch (...) {
        }
        releaseRecordingLease();
        std::shared_ptr<RecordingBookkeeping> bookkeeping;
        bool wasActive = false;
        {
            Lock guard(lock_);
            // The interruption is noted only if the session is still the active one, so a session
            // that was already cleared elsewhere is not noted again here.
            wasActive = activeSessionId_ == sessionId;
            if (wasActive) activeSessionId_.reset();
            bookkeeping = bookkeeping_;
        }
        if (wasActive && bookkeeping) bookkeeping->noteInterrupted(sessionId, std::nullopt, options_.grace);
        throw;
    }
    {
        // The phase change and the replay share one lock, so the buffered events are applied to a
        // state that already holds this session.
        Lock guard(lock_);
        safeguards_ = safeguards;
        publishState([&session](State& state) {
            state.phase = "recording";
            state.session = session;
        });
        // Moved out and closed before the replay, so early_ is no longer engaged while apply()
        // runs. It must still be engaged here, which runStart() ensures.
        auto buffered = std::move(*early_);
        early_.reset();
        for (const auto& event : buffered) apply(event);
    }
    // Called after lock_ is released; the safeguard callbacks take that lock themselves.
    safeguards->check();
}

// The assistant hears that the manual start began; when it cannot, the
// session carries a warning instead.
void RecordingCoordinator::noteManualStart(StartRun& run, JSValue& session, const std::string& sessionId) {
    flushAssistantContext(std::nullopt);
    try {
        calls_->call("assistant.manual.started",
                     JSValue::obj({{"associationId", JSValue(*run.associationId)}, {"sessionId", JSValue(sessionId)}}),
                     60);
    } catch (...) {
        const JSValue* existing = session["automationWarning"];
        auto warning = addAutomationWarning(
            existing && existing->string() ? std::optional<std::string>(*existing->string()) : std::nullopt,
            std::string("Recording started, but Calendar recording safeguards could not be updated. Pause automatic "
                        "recording before starting another recording for this event."));
        // The caller's session is changed in place, so the warning reaches both the answer of
        // start() and, below, the published state.
        if (warning) session.object()->set("automationWarning", JSValue(*warning));
        Lock guard(lock_);
        // The call may have waited up to 60 seconds, and by then the recording may have stopped or
        // given way to another; its state must not be overwritten with this session.
        if (state_.phase == "recording" && state_.sessionId() == sessionId) {
            publishState([&session](State& state) { state.session = session; });
        }
    }
}

// Publishes the failure, tells the assistant if a calendar association exists, and then throws the
// final text. It never returns normally.
void RecordingCoordinator::failStart(StartRun& run, const std::exception_ptr& error) {
    std::string text = message(error);
    // Published before the assistant is called, so the error shows without waiting up to 60
    // seconds for that answer.
    publishState([&text](State& state) {
        state.phase = "error";
        state.session.reset();
        state.error = text;
    });
    if (run.associationId) {
        try {
            calls_->call(
                "assistant.manual.failed",
                JSValue::obj({{"associationId", JSValue(*run.associationId)}, {"dispatched", JSValue(run.dispatched)}}),
                60);
        } catch (...) {
            text +=
                " Calendar recording safeguards could not be updated. Pause automatic recording before trying again.";
            publishState([&text](State& state) { state.error = text; });
        }
    }
    refuse(text);
}

std::shared_ptr<RecordingSafeguards> RecordingCoordinator::makeSafeguards(
    const std::string& sessionId, const std::shared_ptr<RecordingSafeguardClock>& clock) {
    // The coordinator keeps the safeguards in safeguards_, so a strong pointer in their callbacks
    // would form a cycle and keep both alive.
    std::weak_ptr<RecordingCoordinator> weak = weak_from_this();
    auto onChange = [weak, sessionId](const std::optional<RecordingSafeguardNotice>& notice) {
        auto self = weak.lock();
        if (!self) return;
        Lock guard(self->lock_);
        // A notice for a recording that has stopped or been replaced is dropped.
        if (self->state_.phase != "recording" || self->state_.sessionId() != sessionId) return;
        self->publishState([&notice](State& state) {
            state.safeguard = notice ? std::optional<JSValue>(notice->json()) : std::nullopt;
        });
    };
    auto onStop = [weak, sessionId] {
        auto self = weak.lock();
        if (!self) return;
        Lock guard(self->lock_);
        if (self->state_.phase != "recording" || self->state_.sessionId() != sessionId) return;
        // The stop runs in its own task, because the callback holds lock_ here and waiting for the
        // stop must not happen under it. The strong self keeps the coordinator alive until the
        // task is done.
        RecordingTask<RecordingTaskDone>("orvane.recording.safeguard-stop", [self]() -> RecordingTaskDone {
            std::optional<RecordingTask<JSValue>> task;
            {
                Lock inner(self->lock_);
                // Only obtaining the stop task needs the lock; it is released before the wait.
                task = self->stopTaskLocked();
            }
            if (task) task->wait();
            self->flushAssistantContext(std::nullopt);
            return {};
        });
    };
    return RecordingSafeguards::start(sessionId, false, clock, options_.safeguardIntervalSeconds, std::move(onChange),
                                      std::move(onStop));
}

// Asks whether this recording should get a brief and an analysis. Problems with either call become
// warnings, not failures, so the recording can still start.
RecordingCoordinator::Automation RecordingCoordinator::automationChoices(const StartRun& run, const std::string& root) {
    const RecordingStartInput& input = *run.input;
    Automation automation;
    std::optional<std::string> briefTarget;
    if (run.processing) {
        if (const JSValue* text = (*run.processing)["warning"]; text && text->string())
            automation.warning = *text->string();
        if (const JSValue* text = (*run.processing)["briefTarget"]; text && text->string())
            briefTarget = *text->string();
    }
    // Names a target the calendar asked for that will now go without a brief. "inherit" and "off"
    // name none, and neither does a user override of false; an absent override is not equal to
    // false, so the target still counts.
    auto skippedTarget = [&]() -> std::optional<std::string> {
        if (input.automaticBrief == false || !briefTarget || *briefTarget == "inherit" || *briefTarget == "off")
            return std::nullopt;
        return briefTarget;
    };

    JSObject briefParams;
    briefParams.set("root", JSValue(root));
    if (input.automaticBrief) briefParams.set("override", JSValue(*input.automaticBrief));
    if (briefTarget) briefParams.set("calendarTarget", JSValue(*briefTarget));
    // Two limits apply: the call itself may run for callTimeout, but the start waits only for the
    // grace period. The task owns its parameters, so it does not depend on this method's locals.
    RecordingTask<JSValue> briefChoiceTask(
        "orvane.recording.brief-choice",
        [calls = calls_, params = JSValue(std::move(briefParams)), timeout = options_.callTimeout] {
            return calls->call("briefJobs.recordingChoice", params, timeout);
        });
    auto briefOutcome = briefChoiceTask.wait(after(options_.grace));
    if (!briefOutcome) {
        automation.warning =
            "Automatic brief settings could not be checked in time. This recording will not create a "
            "brief automatically; generate one manually afterward.";
        automation.skipped = skippedTarget();
    } else if (briefOutcome->index() != 0) {
        automation.warning =
            "Automatic briefs are unavailable. You can still record and generate a brief manually afterward.";
        automation.skipped = skippedTarget();
    } else if (const JSValue* choice = std::get<0>(*briefOutcome)["choice"]; choice && choice->object()) {
        automation.briefChoice = *choice;
    }

    JSObject analysisParams;
    analysisParams.set("root", JSValue(root));
    if (input.automaticAnalysis) analysisParams.set("override", JSValue(*input.automaticAnalysis));
    RecordingTask<JSValue> analysisChoiceTask(
        "orvane.recording.analysis-choice",
        [calls = calls_, params = JSValue(std::move(analysisParams)), timeout = options_.callTimeout] {
            return calls->call("analysisJobs.recordingChoice", params, timeout);
        });
    auto analysisOutcome = analysisChoiceTask.wait(after(options_.grace));
    if (!analysisOutcome) {
        automation.warning = addAutomationWarning(
            automation.warning, std::string("Automatic analysis settings could not be checked in time. This recording "
                                            "will not be analyzed automatically."));
    } else if (analysisOutcome->index() != 0) {
        automation.warning = addAutomationWarning(
            automation.warning,
            std::string("Automatic meeting analysis is unavailable. You can still record and analyze "
                        "the meeting manually afterward."));
    } else if (const JSValue* value = std::get<0>(*analysisOutcome)["analyze"]; value && value->boolean()) {
        automation.analyze = *value->boolean();
    }
    return automation;
}

// Stops audio cleanup and prepares the other audio work within the time left. This has to come
// before startSession() takes the recording lease.
void RecordingCoordinator::stopCleanup(const StartRun& run, const std::string& root) {
    const double leftSeconds = (run.startDeadlineMs - nowMs()) / 1000;
    if (!(leftSeconds > 0)) refuse(run.timeoutMessage);
    try {
        // With 200 seconds left the call gets 180, and a timeout is a cleanup failure unless the
        // deadline has passed meanwhile. With 50 left it gets 50, so a timeout means the start
        // itself ran out of time.
        calls_->call("cleanup.stop", JSValue::obj({{"root", JSValue(root)}}), std::min(leftSeconds, 180.0));
    } catch (...) {
        bool timedOut = false;
        try {
            // Rethrown only to learn its type; the outer handler still holds the same exception
            // for recordingRefusal() below.
            throw;
        } catch (const CoreLocalCalls::Timeout&) {
            timedOut = true;
        } catch (...) {
        }
        if (nowMs() >= run.startDeadlineMs || (timedOut && leftSeconds < 180)) refuse(run.timeoutMessage);
        refuse(recordingRefusal(std::current_exception(),
                                "Audio cleanup could not finish. Your original recording is unchanged."));
    }
    try {
        work_->prepareForRecording();
    } catch (const AudioWork::Busy& busy) {
        refuse(busy.message());
    }
}

// Takes the recording lease and starts the recorder under a watchdog. On success the lease stays
// in recordingLease_ for the running session; on failure it is released here.
RecordingSession RecordingCoordinator::startSession(StartRun& run, const std::string& root) {
    const RecordingStartInput& input = *run.input;
    std::optional<RecordingSession> started;
    std::optional<RememberedRecordingApplication> application;
    // Looked up before the lease is taken, so a failure here has nothing to release.
    if (input.captureTargetId) {
        if (!sources_) refuse(recordingFailed);
        auto [id, name] = sources_->runningApplication(*input.captureTargetId);
        application.emplace(std::move(id), std::move(name));
    }
    try {
        auto lease = work_->acquire(AudioWork::Kind::recording);
        Lock guard(lock_);
        recordingLease_ = lease;
    } catch (const AudioWork::Busy& busy) {
        refuse(busy.message());
    }

    try {
        // Inside the try on purpose: a refusal from here on must give back the lease just stored.
        checkCurrent(run.epoch);
        if (nowMs() >= run.startDeadlineMs) refuse(run.timeoutMessage);
        RecordingStartRequest request = input.request(application, root);
        auto limit = std::make_shared<Gate>();
        // startNow() blocks this thread, so a second one watches the deadline. Nothing is known of
        // the session id yet, so the interrupt names none. Opening the gate on success or failure
        // ends the watch early.
        RecordingTask<RecordingTaskDone> watchdog(
            "orvane.recording.start-limit",
            [limit, recorder = recorder_,
             until = after((run.startDeadlineMs - nowMs()) / 1000)]() -> RecordingTaskDone {
                if (!limit->waitUntil(until)) {
                    try {
                        recorder->interruptNow(std::nullopt);
                    } catch (...) {
                    }
                }
                return {};
            });
        try {
            started.emplace(recorder_->startNow(std::move(request)));
        } catch (...) {
            limit->open();
            throw;
        }
        limit->open();
    } catch (...) {
        releaseRecordingLease();
        // After the deadline the error may just be the result of the watchdog's interrupt, so the
        // timeout message replaces it.
        if (nowMs() >= run.startDeadlineMs) refuse(run.timeoutMessage);
        throw;
    }
    return std::move(*started);
}

// Enrolls the started session for its brief, analysis and title, and turns failed or unfinished
// enrollments into warnings. The recording goes on either way. The result is empty without
// bookkeeping; otherwise createRecording() needs it if the session must still be interrupted.
std::optional<RecordingBookkeeping::Enrollments> RecordingCoordinator::enroll(
    const std::shared_ptr<RecordingBookkeeping>& bookkeeping, const std::string& sessionId, Automation& automation) {
    std::optional<RecordingBookkeeping::Enrollments> enrollments;
    enum class Outcome { none, enrolled, failed, pending };
    Outcome brief = Outcome::none;
    Outcome analysis = Outcome::none;
    Outcome title = Outcome::none;
    if (bookkeeping) {
        enrollments = bookkeeping->enroll(sessionId, automation.briefChoice, automation.skipped, automation.analyze);
        // One deadline for all three waits: with a grace of 2 seconds, a brief that uses them up
        // leaves no further waiting time for analysis and title.
        const auto deadline = after(options_.grace);
        auto outcomeOf = [&deadline](const std::shared_ptr<RecordingBookkeeping::Enrollment>& enrollment) {
            if (!enrollment) return Outcome::none;
            auto outcome = enrollment->enrolled.wait(deadline);
            // Without a definite answer the enrollment may still go through, so it is reported as
            // pending and not as failed.
            if (!outcome || outcome->index() != 0) return Outcome::pending;
            switch (std::get<0>(*outcome)) {
                case RecordingBookkeeping::Enrolled::failed:
                    return Outcome::failed;
                case RecordingBookkeeping::Enrolled::enrolled:
                    return Outcome::enrolled;
                case RecordingBookkeeping::Enrolled::none:
                    break;
            }
            return Outcome::none;
        };
        brief = outcomeOf(enrollments->brief);
        analysis = outcomeOf(enrollments->analysis);
        title = outcomeOf(enrollments->title);
    }
    auto add = [&automation](bool when, const char* text) {
        if (when) automation.warning = addAutomationWarning(automation.warning, std::string(text));
    };
    add(brief == Outcome::failed,
        "Recording started, but its automatic brief could not be scheduled. Generate the brief manually after "
        "recording.");
    add(brief == Outcome::pending,
        "Recording started. Automatic brief scheduling is still pending. Check the meeting\u2019s brief status after "
        "recording.");
    add(analysis == Outcome::pending, "Recording started. Automatic meeting analysis scheduling is still pending.");
    add(analysis == Outcome::failed,
        "Recording started, but automatic meeting analysis could not be scheduled. Analyze it manually after "
        "recording.");
    add(title == Outcome::pending, "Recording started. Conversation title scheduling is still pending.");
    add(title == Outcome::failed,
        "Recording started, but its conversation title could not be scheduled. You can rename the meeting yourself.");
    return enrollments;
}

// Takes the start from automation settings to a running, enrolled session. Before startSession()
// returns, a failure needs no interrupt here; after it, each exit by refusal interrupts the
// recorder and releases the lease.
JSValue RecordingCoordinator::createRecording(StartRun& run) {
    const std::string root = run.library->root;
    checkCurrent(run.epoch);
    // Held until this method ends, by return or exception.
    const auto intent = leaseHold(work_->suspendForRecording());

    Automation automation = automationChoices(run, root);

    checkCurrent(run.epoch);
    stopCleanup(run, root);
    checkCurrent(run.epoch);

    const RecordingSession started = startSession(run, root);
    const std::string sessionId = started.id;
    // Ends a recording that is not yet the active one, so there is no active id to clear and
    // nothing to note in the bookkeeping. Errors from the interrupt are swallowed so the lease is
    // still released. It always throws.
    auto abandon = [&](const std::string& text) {
        try {
            recorder_->interruptNow(sessionId);
        } catch (...) {
        }
        releaseRecordingLease();
        refuse(text);
    };
    std::optional<std::string> endedMessage;
    {
        Lock guard(lock_);
        // The id is set and endedEarly_ is read under one lock, leaving no gap in which an early
        // end could slip between the two.
        startingSessionId_ = sessionId;
        if (endedEarly_ && endedEarly_->first == sessionId) endedMessage = endedEarly_->second;
    }
    if (endedMessage) abandon(*endedMessage);
    {
        bool moved = false;
        {
            Lock guard(lock_);
            moved = closed_ || epoch_ != run.epoch;
        }
        if (moved) abandon(setupInterrupted);
        // The recorder may have succeeded just as time ran out, so the deadline is checked once
        // more.
        if (nowMs() >= run.startDeadlineMs) abandon(run.timeoutMessage);
    }
    std::shared_ptr<RecordingBookkeeping> bookkeeping;
    {
        Lock guard(lock_);
        activeSessionId_ = sessionId;
        bookkeeping = bookkeeping_;
    }

    const std::optional<RecordingBookkeeping::Enrollments> enrollments = enroll(bookkeeping, sessionId, automation);

    {
        Lock guard(lock_);
        // Enrollment may have waited for the grace period, so the epoch is compared again before
        // the session is answered.
        if (!closed_ && epoch_ == run.epoch) {
            JSObject session;
            session.set("id", JSValue(sessionId));
            session.set("libraryPath", JSValue(started.libraryPath));
            session.set("startedAt", JSValue(started.startedAt.rawValue()));
            if (automation.warning) session.set("automationWarning", JSValue(*automation.warning));
            return JSValue(std::move(session));
        }
    }
    try {
        recorder_->interruptNow(sessionId);
    } catch (...) {
    }
    releaseRecordingLease();
    {
        Lock guard(lock_);
        if (activeSessionId_ == sessionId) activeSessionId_.reset();
    }
    // Called after lock_ is released, with the enrollments made above, so the bookkeeping can deal
    // with the interrupted session.
    if (bookkeeping) bookkeeping->noteInterrupted(sessionId, enrollments, options_.grace);
    refuse(setupInterrupted);
}

}  // namespace orvane
