/*
 * Serves the transcription calls: locale readiness, reprocessing a saved meeting and echo
 * measurement. A reprocessing request is checked in `begin`, admitted in `reserve` and runs as a
 * job of its own, whose end comes back through `ended` and, for a readable revision, a publishing
 * thread before `close`. `active_` and `starting_`, guarded by `lock_`, admit one reprocessing job
 * at a time, while echo measurement has its own flag. `close` is the single exit of an admitted,
 * started job: it stores the outcome, sends the notification, sets the result and opens the
 * entry's gate, in that order. Jobs, stores and callbacks are called with `lock_` released,
 * because a job's end calls back into this handler and takes the lock again.
 */
#include "CoreDomain/Transcription/TranscriptionHandler.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Transcription/TranscriptEchoJob.hpp"
#include "CoreDomain/Transcription/TranscriptionCallMethod.hpp"
#include "CoreDomain/Transcription/TranscriptionError.hpp"
#include "CoreDomain/Transcripts/TranscriptLocale.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace transcription_handler_detail {

const char* const invalidRequest = "Invalid transcript reprocessing request.";
const char* const invalidIdentifier = "Invalid transcript reprocessing identifier.";
const char* const invalidLanguage = "Choose a valid transcription language.";
const char* const alreadyRunning = "A transcript is already being reprocessed. Cancel it or wait for it to finish.";
const char* const closedMessage =
    "Reprocessing stopped when Orvane closed or the recordings folder changed. The original files are unchanged.";
const char* const cancelledMessage = "Reprocessing cancelled. The original transcript and audio are unchanged.";
const char* const pausedMessage =
    "Transcription paused for a new recording. Saved text is available; retry to finish processing.";
// Stands in for the job's own message when it did not end within the wait after `terminate`; see
// `giveUp`.
const char* const lostMessage =
    "Transcript reprocessing stopped responding. Reload the meeting to check its status. The original files are "
    "unchanged.";
const char* const publishFailed =
    "The transcript revision could not be saved. Reload the meeting to check its status. The original files are "
    "unchanged.";
const char* const invalidEcho = "Choose a valid saved transcript to reconcile.";
const char* const echoBusy =
    "Transcript reconciliation is already running or the library is closing. Wait and try again.";

// Inclusive: a locale of 64 units is still looked at, one of 65 is refused before
// canonicalization.
constexpr std::int64_t maximumLocaleUnits = 64;

// The deadline counts from the moment of the call, so a caller that must share one time budget
// over several waits keeps the returned value instead of calling again.
Gate::Clock::time_point after(double seconds) { return Gate::Clock::now() + wholeMilliseconds(seconds); }

std::string canonicalLocale(const std::string& locale) {
    if (JSText::length(locale) > maximumLocaleUnits) throw TranscriptionError(invalidLanguage);
    auto canonical = TranscriptLocale::canonical(locale);
    if (!canonical) throw TranscriptionError(invalidLanguage);
    return *canonical;
}

// A missing member and one that is not a string get the same message as an unknown language.
std::string canonicalLocale(const JSValue* value) {
    const std::string* locale = JSValue::stringOf(value);
    if (locale == nullptr) throw TranscriptionError(invalidLanguage);
    return canonicalLocale(*locale);
}

// Store errors that carry an RPC code keep their message; others pass unchanged.
template <typename Body>
auto storeOf(Body&& body) -> decltype(body()) {
    // The order of the handlers matters: `TranscriptionError` is itself a `CoreRPCFailure`, so it
    // has to be caught first to pass through as it is. Any other `CoreRPCFailure` keeps its text
    // but takes the code -32000.
    try {
        return body();
    } catch (const TranscriptionError&) {
        throw;
    } catch (const CoreRPCFailure& failure) {
        throw TranscriptionError(failure.message());
    }
}

// The snapshot with `key` set in place, or appended when missing.
JSValue withMember(const JSValue& snapshot, std::string_view key, JSValue value) {
    // Works on a copy, so the snapshot passed in keeps its phase. A snapshot that is not an object
    // gives an object holding just `key`.
    JSObject object = snapshot.object() ? *snapshot.object() : JSObject();
    object.set(key, std::move(value));
    return JSValue(std::move(object));
}

}  // namespace transcription_handler_detail

using namespace transcription_handler_detail;

// The parameters are moved into the members, so `readiness_` has to read `environment_`, the
// member, and not the emptied parameter. That needs `environment_` to be declared before
// `readiness_` in the class, since members are initialized in declaration order. The hook captures
// a plain `this`, which is why it is registered last and taken back in the destructor.
TranscriptionHandler::TranscriptionHandler(TranscriptionEnvironment environment,
                                           std::shared_ptr<PlaybackHandler> playback,
                                           std::shared_ptr<MeetingLibraryHandler> library,
                                           std::shared_ptr<TranscriptRevisionsHandler> revisions,
                                           std::shared_ptr<AudioWork> work, CoreOutput& output,
                                           TranscriptReprocessingLimits limits, Waits waits)
    : environment_(std::move(environment)),
      playback_(std::move(playback)),
      library_(std::move(library)),
      revisions_(std::move(revisions)),
      output_(output),
      readiness_(std::make_shared<SpeechReadiness>(environment_.launcher, environment_.speechExecutable,
                                                   environment_.speechSupported, environment_.speechProvider)),
      limits_(std::move(limits)),
      waits_(waits),
      work_(std::move(work)),
      calls_(std::make_shared<CallThreads>("orvane.transcription.request", callStackBytes)) {
    // The hook is removed before this handler goes away.
    stopPausing_ = work_->onPrepareForRecording([this] { pauseForRecording(); });
}

TranscriptionHandler::~TranscriptionHandler() {
    // The hook goes first, so that no new pause is asked of a handler that is being torn down
    // while the call threads are joined.
    stopPausing_();
    // Unbounded: the calls use this handler, which only a test frees; the process never does.
    calls_->joinAll();
}

// Replaces the callback for later job ends; `ended` copies it under the lock, so an end already
// past that point keeps the earlier one.
void TranscriptionHandler::setHandoff(Handoff handoff) {
    MutexLock guard(lock_);
    handoff_ = std::move(handoff);
}

void TranscriptionHandler::setCleanupChoice(CleanupChoice choice) {
    MutexLock guard(lock_);
    cleanupChoice_ = std::move(choice);
}

// Binds the handler's call threads, its schemas and the general refusal message. A body's own
// checks can answer with more specific messages, such as the one for a bad identifier.
CoreMethod TranscriptionHandler::method(std::string name, std::string definition, Body body) {
    return transcriptionCallMethod(calls_, schemas_, std::move(name), std::move(definition), invalidRequest,
                                   std::move(body));
}

// `availability` and `prepare` share one body and differ in the flag. Most bodies get a decoded
// request; `begin` reads the raw params, and echo measurement takes both, because the audio store
// and the cleanup choice are read from the raw value.
std::vector<CoreMethod> TranscriptionHandler::methods() {
    return {
        method("transcription.availability", "TranscriptionLocaleRequest",
               decoding<TranscriptionLocaleRequest>([this](const TranscriptionLocaleRequest& request, const JSValue&) {
                   return availability(request.locale, false);
               })),
        method("transcription.prepare", "TranscriptionLocaleRequest",
               decoding<TranscriptionLocaleRequest>([this](const TranscriptionLocaleRequest& request, const JSValue&) {
                   return availability(request.locale, true);
               })),
        // Begun also by transcribe(), whose params no definition checks.
        method("transcription.reprocess.begin", "TranscriptReprocessingBeginRequest",
               [this](const JSONValue&, const JSValue& params) { return begin(params)->job->snapshot(); }),
        method(
            "transcription.reprocess.observe", "TranscriptReprocessingObserveRequest",
            decoding<TranscriptReprocessingObserveRequest>([this](const TranscriptReprocessingObserveRequest& request,
                                                                  const JSValue&) { return observe(request); })),
        method("transcription.reprocess.cancel", "TranscriptReprocessingCancelRequest",
               decoding<TranscriptReprocessingCancelRequest>([this](const TranscriptReprocessingCancelRequest& request,
                                                                    const JSValue&) { return cancel(request); })),
        method("transcription.echo.measure", "TranscriptEchoMeasureRequest",
               decoding<TranscriptEchoMeasureRequest>(
                   [this](const TranscriptEchoMeasureRequest& request, const JSValue& params) {
                       return echoMeasure(request, params);
                   })),
        method("transcription.echo.cancel", "TranscriptEchoCancelRequest",
               decoding<TranscriptEchoCancelRequest>(
                   [this](const TranscriptEchoCancelRequest& request, const JSValue&) { return echoCancel(request); })),
    };
}

JSValue TranscriptionHandler::availability(const std::string& given, bool prepare) {
    const std::string locale = canonicalLocale(given);
    SpeechReadiness::Progress progress;
    // Without `prepare` the callback stays empty. With it, a failed send is swallowed, so a lost
    // progress notification does not stop the preparation it reports on.
    if (prepare) {
        progress = [this, locale](std::int64_t completed, std::int64_t total) {
            try {
                output_.send(CoreNotification{"transcription.prepareProgress",
                                              JSONValue::from(JSValue::obj({{"locale", JSValue(locale)},
                                                                            {"completedUnits", JSValue(completed)},
                                                                            {"totalUnits", JSValue(total)}}))});
            } catch (...) {
            }
        };
    }
    return readiness_->availability(locale, prepare, std::move(progress));
}

// --- reprocessing ---

std::shared_ptr<TranscriptionHandler::Active> TranscriptionHandler::begin(const JSValue& params) {
    // Has to come before the next line, which dereferences the member without a further check: a
    // missing or non-string `meetingId` ends here.
    if (!JSText::isUUID(params.stringMemberOr("meetingId", ""))) throw TranscriptionError(invalidIdentifier);
    const std::string meetingId = *params["meetingId"]->string();
    const std::string locale = canonicalLocale(params["locale"]);
    const JSValue* audioVersionId = params["audioVersionId"];
    // The version may be absent, but when given it must be the string "original" or a UUID. The
    // value is passed on unchanged, so the audio store sees what the caller sent.
    if (audioVersionId != nullptr &&
        !(JSValue::stringOf(audioVersionId) &&
          (*audioVersionId->string() == "original" || JSText::isUUID(*audioVersionId->string())))) {
        throw TranscriptionError(invalidIdentifier);
    }
    const std::string* root = params.stringMember("root");
    if (root == nullptr) throw TranscriptionError(invalidRequest);
    std::optional<MeetingAudioCleanupChoice> cleanup;
    // A `cleanup` member that is present decides alone, and one that cannot be read fails the
    // request rather than falling back. When it is absent, the installed callback may choose; with
    // no callback the job runs without a choice.
    if (const JSValue* given = params["cleanup"]) {
        cleanup = PlaybackHandler::cleanup(given);
        if (!cleanup) throw TranscriptionError(invalidRequest);
    } else {
        // The callback is copied under the lock and called after it is released, so it may take
        // its time or call back into the handler without a deadlock.
        CleanupChoice choice;
        {
            MutexLock guard(lock_);
            choice = cleanupChoice_;
        }
        if (choice) cleanup = choice(*root, meetingId, audioVersionId);
    }

    TranscriptReprocessingContext context;
    // The stores are opened before anything is reserved: a failure here leaves no lease and no
    // flag to undo.
    context.library = storeOf([&] { return library_->store(*root); });
    context.audio = storeOf([&] { return playback_->store(params); });
    context.revisions = storeOf([&] { return revisions_->store(*root); });
    context.readiness = readiness_;
    context.launcher = environment_.launcher;
    context.speechExecutable = environment_.speechExecutable;
    context.speechProvider = environment_.speechProvider;
    context.opus = environment_.opus;

    TranscriptReprocessingRequest request{
        meetingId, locale, audioVersionId ? std::optional<JSValue>(*audioVersionId) : std::nullopt, cleanup};
    // The handler holds the job through `active_`, so a strong reference back would keep both
    // alive in a cycle. The end of a job that outlives the handler is dropped. The handler must
    // itself be owned by a `shared_ptr`, or this pointer is empty and no end arrives.
    std::weak_ptr<TranscriptionHandler> weak = weak_from_this();
    auto job = TranscriptReprocessingJob::make(
        environment_.makeID(), std::move(request), std::move(context), limits_, environment_.nowMs,
        [weak](const std::shared_ptr<TranscriptReprocessingJob>& job, const JSValue& snapshot, bool finalText) {
            if (auto handler = weak.lock()) handler->ended(job, snapshot, finalText);
        });
    // Observation is opt-in: an absent member, a non-boolean and false each leave the job
    // unobservable, which also keeps its revision from being handed off.
    const JSValue* observable = params["observable"];
    return reserve(job, observable != nullptr && observable->boolean() == std::optional<bool>(true), *root);
}

// Admits the job in steps: claim the start, take the audio lease, register the entry, start the
// thread. The guards undo the steps in reverse order when one throws, so `starting_` is cleared
// last, after the lease has been given back.
std::shared_ptr<TranscriptionHandler::Active> TranscriptionHandler::reserve(
    const std::shared_ptr<TranscriptReprocessingJob>& job, bool observable, const std::string& root) {
    {
        MutexLock guard(lock_);
        if (closed_) throw TranscriptionError(closedMessage);
        if (active_ || starting_) throw TranscriptionError(alreadyRunning);
        // Keeps a second request out while the lock is released for acquiring the lease. `active_`
        // alone could not do so, as it is set later.
        starting_ = true;
    }
    CoreReleaseGuard starting("transcription_start_release_failed", "ending a reprocessing start", [&] {
        {
            MutexLock guard(lock_);
            starting_ = false;
        }
        // Wakes `pauseForRecording`, which waits for the start to settle so that it can see the
        // new entry.
        changed_.notify_all();
    });

    std::optional<AudioWork::Lease> lease;
    try {
        // A busy lease explains itself with its own message; any other failure is reported as the
        // general refusal.
        lease = work_->acquire(AudioWork::Kind::reprocessing);
    } catch (const AudioWork::Busy& busy) {
        throw TranscriptionError(busy.message());
    } catch (...) {
        throw TranscriptionError(std::string(AudioWork::reprocessingRefused));
    }
    // Until the job has started, every way out gives the lease back.
    CoreReleaseGuard refused("transcription_lease_release_failed", "giving back a refused reprocessing lease",
                             [&] { lease->release(); });
    // Checked with the lease already held. A recording found here refuses the start, while one
    // whose prepare hook runs during the start waits on `starting_` and then stops the new job.
    if (work_->recordingActive()) throw TranscriptionError(std::string(AudioWork::recordingStarting));
    auto entry = std::make_shared<Active>(job, observable, root, *lease);
    {
        MutexLock guard(lock_);
        // `shutdown` may have set the flag since the first check, when it found no active entry to
        // stop. Without this second look the job would start after the shutdown had passed it by.
        if (closed_) throw TranscriptionError(closedMessage);
        active_ = entry;
        // `started_` exists for the wait in `shutdown`, so entries whose job is freed or whose run
        // thread has left are dropped here. This keeps the list from growing with each job.
        std::erase_if(started_, [](const std::weak_ptr<TranscriptReprocessingJob>& started) {
            const auto held = started.lock();
            return !held || held->runEnded().isOpen();
        });
        started_.push_back(job);
    }
    CoreReleaseGuard withdrawn("transcription_withdraw_failed", "withdrawing a job that did not start", [&] {
        MutexLock guard(lock_);
        active_.reset();
        started_.pop_back();
    });
    job->start();
    // From here on the running job owns its end: the entry and the lease are given up by `ended`
    // or `close`, no longer by the guards.
    withdrawn.dismiss();
    refused.dismiss();
    return entry;
}

JSValue TranscriptionHandler::observe(const TranscriptReprocessingObserveRequest& request) {
    if (!JSText::isUUID(request.meetingId)) throw TranscriptionError(invalidIdentifier);
    const std::string& meetingId = request.meetingId;
    std::shared_ptr<TranscriptReprocessingJob> job;
    JSValue answer;
    {
        MutexLock guard(lock_);
        // An unobservable job is treated as if it were not there, so the search goes on to the
        // stored outcomes and may answer with an earlier one for the same meeting.
        if (active_ && active_->observable && active_->job->meetingId() == meetingId) {
            // While the revision is being handed off the job itself has ended, so the stored
            // snapshot with phase "finalizing" is answered. The final phase shows once `close` has
            // stored it.
            if (active_->publishing) {
                answer = *active_->publishing;
            } else {
                job = active_->job;
            }
        } else {
            // The newest outcomes are at the back, hence the reverse search. With no match the
            // answer stays a default `JSValue`.
            for (auto it = outcomes_.rbegin(); it != outcomes_.rend(); ++it) {
                if (it->first == meetingId) {
                    answer = it->second;
                    break;
                }
            }
        }
    }
    // Taken after `lock_` is released, since the job's snapshot needs the job's own lock.
    if (job) answer = job->snapshot();
    return JSValue::obj({{"snapshot", std::move(answer)}});
}

JSValue TranscriptionHandler::cancel(const TranscriptReprocessingCancelRequest& request) {
    if (!JSText::isUUID(request.jobId)) throw TranscriptionError(invalidIdentifier);
    const std::string& jobId = request.jobId;
    // The reason changes the message the user reads; the status is `cancelled` either way.
    const bool closed = request.reason.optional() == TranscriptReprocessingCancelRequestReason::closed;
    std::shared_ptr<Active> entry;
    {
        MutexLock guard(lock_);
        // An id that does not match the active job, for example because that job has just ended,
        // is no error: the call does nothing and answers an empty object.
        if (active_ && active_->job->id() == jobId) entry = active_;
    }
    if (entry) {
        entry->job->terminate(TranscriptReprocessingJob::Status::cancelled,
                              std::string(closed ? closedMessage : cancelledMessage));
        // The wait lets the caller rely on the slot being free in the usual case. During a handoff
        // the job has already ended and this gate opens without waiting for the publishing thread,
        // so the handoff goes on.
        if (!entry->job->done().waitUntil(after(waits_.cancelSeconds))) giveUp(entry);
    }
    return JSValue(JSObject());
}

TranscriptionHandler::Result TranscriptionHandler::transcribe(JSValue params, const std::function<bool()>& cancelled) {
    JSObject object = params.object() ? *params.object() : JSObject();
    // Overrides whatever the caller sent: the result goes back directly, so the job leaves no
    // stored outcome and triggers no handoff.
    object.set("observable", JSValue(false));
    const auto entry = begin(JSValue(std::move(object)));
    for (;;) {
        // Waits in slices of a tenth of a second, so that `cancelled` is asked about ten times a
        // second while the job runs. The result is read before the cancel check, so a job that has
        // just finished wins over a cancellation.
        entry->ended.waitUntil(after(0.1));
        if (auto result = entry->result.get()) return *result;
        if (cancelled && cancelled()) break;
    }
    entry->job->terminate(TranscriptReprocessingJob::Status::cancelled, std::string(cancelledMessage));
    // A cancelled job still ends through `close`, and its real snapshot is preferred when it
    // arrives in time.
    entry->ended.waitUntil(after(waits_.cancelSeconds));
    if (auto result = entry->result.get()) return *result;
    giveUp(entry);
    // `giveUp` does nothing when a regular `close` has already taken the entry. That `close` may
    // not have set its result yet, and then the lost snapshot is returned instead of waiting on.
    if (auto result = entry->result.get()) return *result;
    return Result{lostSnapshot(*entry->job), false};
}

void TranscriptionHandler::pauseForRecording() {
    std::shared_ptr<Active> entry;
    {
        MutexLock guard(lock_);
        // A start in progress has no entry to stop yet, so it is waited for. The deadline is fixed
        // before the loop, so spurious wakeups do not extend it.
        const auto deadline = after(waits_.startingSeconds);
        while (starting_)
            if (guard.waitUntil(changed_, deadline) == std::cv_status::timeout) break;
        entry = active_;
    }
    if (!entry) return;
    // Ends as `incomplete` and not `cancelled`, matching the message that saved text stays
    // available and processing can be retried.
    entry->job->terminate(TranscriptReprocessingJob::Status::incomplete, std::string(pausedMessage));
    if (!entry->job->done().waitUntil(after(waits_.cancelSeconds))) giveUp(entry);
}

void TranscriptionHandler::shutdown() {
    std::shared_ptr<Active> entry;
    {
        MutexLock guard(lock_);
        // Set in the same locked section that reads the entry: a start either registered before it
        // and is stopped below, or meets the flag and is refused.
        closed_ = true;
        entry = active_;
    }
    stopPausing_();
    // One deadline for all the waits below. If the job takes most of `shutdownSeconds` to stop,
    // the notifications and run threads get what is left, and the total does not add up per job.
    const auto deadline = after(waits_.shutdownSeconds);
    if (entry) {
        entry->job->terminate(TranscriptReprocessingJob::Status::cancelled, std::string(closedMessage));
        entry->job->done().waitUntil(deadline);
    }
    // The ended notification is the last thing a job sends, on the job's
    // thread or a publishing one, after the job no longer counts as active.
    std::vector<std::shared_ptr<Active>> ending;
    {
        MutexLock guard(lock_);
        ending = closing_;
    }
    // The entry may already be in `closing_` and so be listed twice, which costs nothing: its gate
    // is then awaited again when it is already open.
    if (entry) ending.push_back(entry);
    for (const auto& each : ending) each->ended.waitUntil(deadline);
    // A job paused or cancelled from outside may still be leaving its run
    // thread; nothing of it should run once the handler is gone.
    std::vector<std::weak_ptr<TranscriptReprocessingJob>> started;
    {
        MutexLock guard(lock_);
        // Swapped out so that the waiting happens without `lock_`, which a job still ending needs
        // for `ended` and `close`.
        started.swap(started_);
    }
    for (const auto& weak : started) {
        if (const auto job = weak.lock()) job->runEnded().waitUntil(deadline);
    }
    // Comes last, because a job that is still leaving may be using the readiness service.
    readiness_->dispose();
}

// Built from the two fixed ids without asking the job for its state, because this is used when the
// job has stopped answering. The input end is therefore 0, not the position reached.
JSValue TranscriptionHandler::lostSnapshot(const TranscriptReprocessingJob& job) {
    return JSValue::obj({{"jobId", JSValue(job.id())},
                         {"meetingId", JSValue(job.meetingId())},
                         {"phase", JSValue("failed")},
                         {"inputEndMs", JSValue(0)},
                         {"message", JSValue(lostMessage)},
                         {"recovery", JSValue("reload-meeting")}});
}

// Frees the slot without waiting for the job. Its later end finds another entry or none in
// `active_` and is ignored, so it neither notifies a second time nor hands off a revision.
void TranscriptionHandler::giveUp(const std::shared_ptr<Active>& entry) {
    close(entry, lostSnapshot(*entry->job), false);
}

void TranscriptionHandler::ended(const std::shared_ptr<TranscriptReprocessingJob>& job, const JSValue& snapshot,
                                 bool finalText) {
    std::shared_ptr<Active> entry;
    Handoff handoff;
    {
        MutexLock guard(lock_);
        // Compares the job and not just the slot: after `giveUp` a new job may already be active,
        // and the late end of the old one must not close it.
        if (!active_ || active_->job != job) return;
        entry = active_;
        handoff = handoff_;
    }
    const std::string* revisionId = snapshot.stringMember("revisionId");
    const std::string* phase = snapshot.stringMember("phase");
    // A handoff needs an observable job, final text, an installed callback and a saved revision. A
    // cancelled or failed job goes straight to `close`, even if it has a revision.
    if (entry->observable && finalText && handoff && revisionId && phase &&
        (*phase == "completed" || *phase == "incomplete")) {
        std::optional<AudioWork::Lease> generation;
        try {
            // Tried while the reprocessing lease is still held, so there is no gap between the
            // two. Publishing goes ahead without this lease when it cannot be had.
            generation = work_->tryAcquire(AudioWork::Kind::generation);
        } catch (...) {
        }
        // Until the publishing thread holds it.
        CoreReleaseGuard unpublished("transcription_publish_release_failed", "giving back a publishing lease", [&] {
            if (generation) generation->release();
        });
        {
            MutexLock guard(lock_);
            // Set before the thread starts, so an observer sees "finalizing" and not a finished
            // phase for a revision that is still being handed off.
            entry->publishing = withMember(snapshot, "phase", JSValue("finalizing"));
        }
        entry->lease.release();
        try {
            // Shares the handler and the entry: it may outlive the caller.
            WorkThread::start(
                "orvane.transcript.reprocessing.publish", publishStackBytes,
                [self = shared_from_this(), entry, handoff, snapshot, finalText, generation, revision = *revisionId] {
                    JSValue result = snapshot;
                    try {
                        // A true return is logged as a warning and leaves the result as the job
                        // reported it; an exception turns the snapshot into a failed one that asks
                        // for the meeting to be reloaded.
                        if (handoff(entry->root, entry->job->meetingId(), revision)) {
                            CoreLog::log("transcript_analysis_handoff_failed", "warning");
                        }
                    } catch (...) {
                        result = withMember(result, "phase", JSValue("failed"));
                        result = withMember(result, "recovery", JSValue("reload-meeting"));
                        result = withMember(result, "message", JSValue(publishFailed));
                    }
                    if (generation) generation->release();
                    self->close(entry, result, finalText);
                })
                .detach();
            // The thread has its own copy of the lease and gives it back before `close`, so this
            // guard must no longer do so.
            unpublished.dismiss();
            return;
        } catch (...) {
            // The thread could not be started: the lease goes back now and the job is closed below
            // with its own snapshot, without a handoff.
            unpublished.release();
        }
    }
    entry->lease.release();
    close(entry, snapshot, finalText);
}

void TranscriptionHandler::close(const std::shared_ptr<Active>& entry, const JSValue& snapshot, bool finalText) {
    {
        MutexLock guard(lock_);
        // Lets one caller through when `giveUp` and a regular end race: whoever resets `active_`
        // under the lock reports the outcome, and the other returns without a notification.
        if (active_ != entry) return;
        if (entry->observable) {
            const std::string& meetingId = entry->job->meetingId();
            // One outcome per meeting: the older one is removed and the new one added at the back,
            // so the meeting also counts as the most recent when the oldest are dropped over the
            // limit.
            std::erase_if(outcomes_, [&](const auto& outcome) { return outcome.first == meetingId; });
            outcomes_.emplace_back(meetingId, snapshot);
            while (outcomes_.size() > maximumOutcomes) outcomes_.pop_front();
        }
        active_.reset();
        // Added in the same locked section that clears `active_`, so `shutdown` finds the entry in
        // one place or the other until its notification has been sent.
        closing_.push_back(entry);
    }
    // Needed for `giveUp`, which arrives here with the lease still held. After `ended` this is a
    // repeated release.
    entry->lease.release();
    try {
        output_.send(CoreNotification{
            "transcription.reprocess.ended",
            JSONValue::from(JSValue::obj({{"snapshot", snapshot}, {"finalText", JSValue(finalText)}}))});
    } catch (...) {
    }
    // Set before the gate opens, because `transcribe` reads the result right after its wait. A
    // failed send above does not keep it from being set.
    entry->result.set(Result{snapshot, finalText});
    {
        MutexLock guard(lock_);
        std::erase(closing_, entry);
    }
    entry->ended.open();
}

// --- echo measurement ---

JSValue TranscriptionHandler::echoMeasure(const TranscriptEchoMeasureRequest& request, const JSValue& params) {
    const JSValue* cleanupValue = params["cleanup"];
    std::optional<MeetingAudioCleanupChoice> cleanup;
    // An absent cleanup choice is fine, but one that is present and cannot be read is refused
    // below together with the ids and the hash.
    if (cleanupValue != nullptr) cleanup = PlaybackHandler::cleanup(cleanupValue);
    const WirePresence<std::string>& revision = request.transcriptRevisionId;
    if (!JSText::isUUID(request.operation) || !JSText::isUUID(request.meetingId) ||
        !JSText::isSHA256(request.transcriptSha256) || (revision.isPresent() && !JSText::isUUID(revision.value())) ||
        (cleanupValue != nullptr && !cleanup)) {
        throw TranscriptionError(invalidEcho);
    }
    const std::string& operation = request.operation;
    TranscriptEchoContext context;
    context.library = storeOf([&] { return library_->store(request.root); });
    context.audio = storeOf([&] { return playback_->store(params); });
    context.opus = environment_.opus;
    {
        MutexLock guard(lock_);
        if (closed_ || echoActive_) throw TranscriptionError(echoBusy);
        // Set in the same locked section as the check, so two measurements cannot both pass. The
        // guard clears it however the run ends, and forgets the operation's cancellation with it.
        echoActive_ = true;
    }
    CoreReleaseGuard measuring("transcription_echo_release_failed", "ending an echo measurement", [&] {
        MutexLock guard(lock_);
        echoActive_ = false;
        std::erase(echoCancelled_, operation);
    });
    const auto deadline = std::chrono::steady_clock::now() + wholeMilliseconds(limits_.echoSeconds);
    TranscriptEchoRequest echo{request.meetingId, revision.optional(), request.transcriptSha256, cleanup};
    // Runs on this call's thread, so capturing `operation` by reference holds until the run
    // returns. The predicate is how the run learns of a shutdown, a cancellation of this very
    // operation or the time limit, 300 seconds by default.
    return TranscriptEchoJob::run(echo, context, limits_.echoBatchSamples, [this, &operation, deadline] {
        MutexLock guard(lock_);
        return closed_ || std::find(echoCancelled_.begin(), echoCancelled_.end(), operation) != echoCancelled_.end() ||
               std::chrono::steady_clock::now() >= deadline;
    });
}

JSValue TranscriptionHandler::echoCancel(const TranscriptEchoCancelRequest& request) {
    if (!JSText::isUUID(request.operation)) throw TranscriptionError(invalidEcho);
    MutexLock guard(lock_);
    // Remembered without checking that the operation is running, so a cancel that overtakes its
    // measurement still stops it. The limit drops the oldest ids, which keeps cancellations that
    // match no measurement from piling up.
    echoCancelled_.push_back(request.operation);
    while (echoCancelled_.size() > maximumEchoCancelled) echoCancelled_.pop_front();
    return JSValue(JSObject());
}

}  // namespace orvane
