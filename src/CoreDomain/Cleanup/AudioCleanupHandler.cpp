/*
 * Answers the cleanup.* methods: the setting, reads of saved audio versions, and runs that clean
 * one meeting's audio. One run at a time holds active_: reserve() claims it, and finish() gives it
 * back and wakes the threads waiting on idle_. cleanup.run does the cleaning alone, while
 * cleanup.process wraps the same clean() in transcript steps and publishes a snapshot at each
 * stage. state() answers from the newest published snapshot or, without one, from the saved
 * versions. cleanup.process fails until connect() has handed over the transcript steps. lock_
 * guards the shared state and is not held while a run does its work.
 */
#include "CoreDomain/Cleanup/AudioCleanupHandler.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <utility>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"
#include "CoreDomain/Cleanup/AudioCleanupJob.hpp"
#include "CoreDomain/Cleanup/AudioCleanupSourceError.hpp"
#include "CoreDomain/Library/MeetingLibraryError.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecodeError.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/Cleanup.hpp"
#include "CoreProtocol/Generated/CleanupProcessing.hpp"

namespace orvane {

namespace audio_cleanup_handler_detail {

const char* const invalidRequest = "Invalid audio cleanup request.";
const char* const waitToFinish = "Wait for recording or audio cleanup to finish.";
const char* const couldNotFinish = "Audio cleanup could not finish. Your original recording is unchanged.";
const char* const chooseMeeting = "Choose a saved meeting.";
const char* const didNotFinish = "Audio cleanup did not finish. Original audio and transcript are still available.";
const char* const cleanedNotTranscribed =
    "Audio cleaned. Final transcription did not finish; the previous transcript is available.";
const char* const sourceChangedMessage =
    "Saved audio changed during processing. Automatic processing paused; check the recording before retrying.";
const char* const cancelledMessage = "Audio cleanup was cancelled.";

JSValue recordOrNull(const std::optional<AudioCleanupResult>& result) {
    return result ? result->json() : JSValue(nullptr);
}

}  // namespace audio_cleanup_handler_detail

using namespace audio_cleanup_handler_detail;

// settings_ is built from the members, because the parameters are already moved from by then.
// environment_ and fileSystem_ must therefore stay declared before settings_.
AudioCleanupHandler::AudioCleanupHandler(AudioCleanupEnvironment environment,
                                         std::shared_ptr<const CoreMediaFileSystem> fileSystem,
                                         std::shared_ptr<PlaybackHandler> playback, std::shared_ptr<AudioWork> work,
                                         CoreOutput& output)
    : environment_(std::move(environment)),
      fileSystem_(std::move(fileSystem)),
      playback_(std::move(playback)),
      work_(std::move(work)),
      output_(output),
      settings_(environment_.profile, *fileSystem_, environment_.makeID),
      calls_(std::make_shared<CallThreads>("orvane.cleanup.request", callStackBytes)) {}

// Unbounded: the calls use this handler, which only a test frees; the process never does.
AudioCleanupHandler::~AudioCleanupHandler() { calls_->joinAll(); }

std::shared_ptr<AudioCleanupStore> AudioCleanupHandler::store(const std::string& root) {
    if (root.empty() || root.front() != '/') throw AudioCleanupError("The meeting library directory must be absolute.");
    // Stores are kept by their folder; no folder has a longer path.
    if (root.size() >= PATH_MAX) throw AudioCleanupError(invalidRequest);
    // The lookup and the insertion share one hold of the lock, so two requests for a new folder
    // cannot each build a store for it.
    MutexLock guard(lock_);
    if (auto found = stores_.find(root)) return found;
    return stores_.keep(root, std::make_shared<AudioCleanupStore>(root, *fileSystem_, environment_.makeID));
}

// Wraps a body as an ordered method. The callback just starts the call; the check of the params
// and the body itself run later inside reply->answer(). The lambda holds a plain this, which is
// why the destructor joins the calls.
CoreMethod AudioCleanupHandler::accepting(std::string name, std::string definition, Accepted body) {
    return CoreMethod::ordered(name, [this, name, definition = std::move(definition), body = std::move(body)](
                                         JSValue params, std::shared_ptr<CoreReply> reply) {
        try {
            // definition and body are copied because this callback serves every later request too;
            // params belongs to this one request and is moved.
            calls_->start([this, name, definition, body, params = std::move(params), reply] {
                reply->answer([&] {
                    JSONValue wire;
                    bool valid = false;
                    if (definition.empty()) {
                        // A method without a definition takes no arguments: null and {} pass,
                        // while {"a": 1} or an array is refused.
                        valid = params.isNull() || (params.object() && params.object()->empty());
                    } else if (params.object()) {
                        // With a definition, params that are not an object skip this branch and
                        // leave valid false, so null is refused here.
                        wire = JSONValue::from(params);
                        valid = schemas_.accepts(wire, definition);
                    }
                    if (!valid) throw AudioCleanupError(invalidRequest);
                    return CoreMethodResult(body(params, wire));
                });
            });
        } catch (...) {
            // Reached when the call could not be started. The reply must still be failed, or the
            // client would wait for an answer that nobody is working on.
            reply->fail(std::current_exception());
        }
    });
}

// For bodies that read the raw params; the schema check still comes first, and the converted value
// is dropped.
CoreMethod AudioCleanupHandler::method(std::string name, std::string definition, Body body) {
    return accepting(std::move(name), std::move(definition),
                     [body = std::move(body)](const JSValue& params, const JSONValue&) { return body(params); });
}

// For bodies that take a typed request. decode() sees a value that the schema named by definition
// has already accepted, so that name and Request must belong together.
template <class Request>
CoreMethod AudioCleanupHandler::method(std::string name, std::string definition,
                                       std::function<JSValue(const Request&)> body) {
    return accepting(
        std::move(name), std::move(definition),
        [body = std::move(body)](const JSValue&, const JSONValue& wire) { return body(Request::decode(wire)); });
}

// Turns the exception now being handled into one fit for the user. Call it from inside a catch
// block: the bare throw has nothing to repeat elsewhere and would end the process.
void AudioCleanupHandler::rethrowReading() {
    try {
        throw;
    } catch (const AudioCleanupSourceError&) {
        // Passed on with its type intact, because a changed source is treated apart from other
        // failures.
        throw;
    } catch (const AudioCleanupError&) {
        throw;
    } catch (const MeetingLibraryError& error) {
        // The library's text is kept, and the type becomes the one that cleanup methods report.
        throw AudioCleanupError(error.message());
    } catch (...) {
        throw AudioCleanupError("Could not read this meeting's audio versions. Your original recording is unchanged.");
    }
}

std::vector<CoreMethod> AudioCleanupHandler::methods() {
    // Wraps the body of a reading method so that its failures go through rethrowReading().
    const auto reading = [](auto body) {
        return [body = std::move(body)](const auto& request) -> JSValue {
            try {
                return body(request);
            } catch (...) {
                // Each branch in there throws, so the lambda needs no value to return after this
                // call.
                rethrowReading();
            }
        };
    };
    // cleanup.run and cleanup.process take the raw params, since clean() hands them on to
    // playback_->store() and processSteps() copies optional members out of them.
    return {
        method("cleanup.settings.get", "",
               [this](const JSValue&) { return AudioCleanupSettingsStore::json(settings_.enabled()); }),
        method<CleanupSetEnabledRequest>("cleanup.settings.set", "CleanupSetEnabledRequest",
                                         [this](const CleanupSetEnabledRequest& request) {
                                             // The answer repeats the requested value, which holds
                                             // because a failed save throws before it is built.
                                             settings_.setEnabled(request.enabled);
                                             return AudioCleanupSettingsStore::json(request.enabled);
                                         }),
        method<CleanupLatestRequest>(
            "cleanup.latest", "CleanupLatestRequest", reading([this](const CleanupLatestRequest& request) {
                return JSValue::obj({{"result", recordOrNull(store(request.root)->latest(request.meetingId))}});
            })),
        method<CleanupVersionRequest>(
            "cleanup.get", "CleanupVersionRequest", reading([this](const CleanupVersionRequest& request) {
                return store(request.root)->get(request.meetingId, request.audioRevisionId).json();
            })),
        method<CleanupVersionRequest>(
            "cleanup.transcriptReference", "CleanupVersionRequest",
            reading([this](const CleanupVersionRequest& request) {
                const auto reference =
                    store(request.root)->transcriptReference(request.meetingId, request.audioRevisionId);
                // A version without a transcript gives an explicit null, so the member is present
                // either way.
                return JSValue::obj({{"transcriptRevisionId", reference ? JSValue(*reference) : JSValue(nullptr)}});
            })),
        method<CleanupSaveTranscriptReferenceRequest>(
            "cleanup.saveTranscriptReference", "CleanupSaveTranscriptReferenceRequest",
            reading([this](const CleanupSaveTranscriptReferenceRequest& request) {
                store(request.root)
                    ->saveTranscriptReference(request.meetingId, request.audioRevisionId, request.transcriptRevisionId);
                return JSValue(JSObject());
            })),
        method("cleanup.run", "CleanupRunRequest", [this](const JSValue& params) { return runMethod(params); }),
        method("cleanup.process", "CleanupProcessRequest",
               [this](const JSValue& params) { return processMethod(params); }),
        method<CleanupStateRequest>("cleanup.state", "CleanupStateRequest",
                                    [this](const CleanupStateRequest& request) { return stateMethod(request); }),
        method<CleanupStopRequest>("cleanup.stop", "CleanupStopRequest",
                                   [this](const CleanupStopRequest& request) { return stopMethod(request); }),
        method<CleanupCancelRequest>("cleanup.cancel", "CleanupCancelRequest",
                                     [this](const CleanupCancelRequest& request) { return cancelMethod(request); }),
    };
}

// --- runs ---

void AudioCleanupHandler::reserve(const std::shared_ptr<Run>& run) {
    MutexLock guard(lock_);
    // Refuses instead of queueing: a second run gets an error at once, and after shutdown() has
    // set closed_ no run can begin.
    if (closed_ || active_) throw AudioCleanupError(waitToFinish);
    // A cancel may arrive before its run. Cancelling "a1" with no such run active remembers "a1";
    // when run "a1" gets here, the id is taken out and the run starts already stopped.
    // cancelMethod() does its check under the same lock, so a cancel finds either the active run
    // or a run still to come.
    if (cancelled_.takeOne(run->operation)) run->stop();
    active_ = run;
}

void AudioCleanupHandler::finish(const std::shared_ptr<Run>& run) {
    {
        MutexLock guard(lock_);
        // The comparison keeps a call for a run that never became active, or has already ended,
        // from clearing somebody else's reservation.
        if (active_ == run) active_.reset();
    }
    // Taken after lock_ is released, because waiters hold idleLock_ while their check takes lock_;
    // nesting the two the other way round could deadlock. Holding it for the notification also
    // means that a waiter between its check and its wait cannot miss the wake-up.
    MutexLock guard(idleLock_);
    idle_.notify_all();
}

JSValue AudioCleanupHandler::runMethod(const JSValue& params) {
    auto run = std::make_shared<Run>(libraryString(params, "operation"));
    // A cancel could never name a longer id.
    if (!RememberedKeys::fits(run->operation)) throw AudioCleanupError(invalidRequest);
    // Claimed before any work and outside the guard: if this throws, there is no reservation to
    // give back.
    reserve(run);
    // A reservation left behind would refuse every later run, so finish() is tied to leaving this
    // scope, also when clean() throws.
    CoreReleaseGuard ending("cleanup_run_release_failed", "ending an audio cleanup run", [&] { finish(run); });
    const std::optional<AudioCleanupResult> result = clean(params, run);
    // The run ends before the answer is built, so a client that has the answer can start the next
    // run straight away.
    ending.release();
    return JSValue::obj({{"result", recordOrNull(result)}});
}

// The cleaning itself, shared by cleanup.run and cleanup.process. The caller must have reserved
// the run. The result is empty when the job gives none, and failures leave as AudioCleanupError,
// except a changed source, which keeps its own type.
std::optional<AudioCleanupResult> AudioCleanupHandler::clean(const JSValue& params, const std::shared_ptr<Run>& run) {
    const std::string meetingId = libraryString(params, "meetingId");
    if (!JSText::isUUID(meetingId)) throw AudioCleanupError(chooseMeeting);
    std::shared_ptr<MeetingAudioStore> audio;
    std::shared_ptr<AudioCleanupStore> cleanupStore;
    try {
        audio = playback_->store(params);
        cleanupStore = store(libraryString(params, "root"));
    } catch (const CoreRPCFailure& error) {
        // Both stores can fail with errors of other parts; the text stays and just the type
        // changes.
        throw AudioCleanupError(error.message());
    }
    // The context holds plain pointers. The shared pointers above and the handler's members own
    // the objects, and they outlive the job, which runs inside this call.
    AudioCleanupContext context;
    context.audio = audio.get();
    context.store = cleanupStore.get();
    context.opus = environment_.opus.get();
    context.fileSystem = fileSystem_.get();
    context.scratch = environment_.profile + "/audio-cleanup-scratch";
    context.provider = environment_.provider;
    context.makeID = environment_.makeID;
    context.nowMs = environment_.nowMs;
    context.monotonicMs = environment_.monotonicMs;

    std::optional<AudioWork::Lease> lease;
    try {
        // process() comes here already holding a generation lease, so for that flow this lease of
        // another kind is taken on top of it.
        lease = work_->acquire(AudioWork::Kind::reprocessing);
    } catch (const AudioWork::Busy& busy) {
        throw AudioCleanupError(busy.message());
    } catch (...) {
        throw AudioCleanupError(waitToFinish);
    }
    const auto cancelled = [run] { return run->isStopped(); };
    const auto progress = [this, run](const AudioCleanupProgress& report) {
        // A run with a meeting belongs to cleanup.process and reports through snapshots, which
        // state() can read later. A plain cleanup.run has no meeting and sends cleanup.progress
        // with its operation id, and nothing is kept.
        if (run->meeting) {
            JSObject snapshot{{"meetingId", JSValue(run->meeting->second)}};
            if (report.status == AudioCleanupProgress::Status::cleaning) {
                snapshot.set("status", JSValue("cleaning"));
                // A percentage goes with the cleaning status alone; a saving report carries none.
                snapshot.set("progress", JSValue(report.percent));
            } else {
                snapshot.set("status", JSValue("saving"));
            }
            publish(run->meeting->first, std::move(snapshot));
            return;
        }
        JSObject notification{{"operation", JSValue(run->operation)}};
        if (report.status == AudioCleanupProgress::Status::cleaning) {
            notification.set("status", JSValue("cleaning"));
            notification.set("progress", JSValue(report.percent));
        } else {
            notification.set("status", JSValue("saving"));
        }
        // A lost notification must not end the run.
        try {
            output_.send(CoreNotification{"cleanup.progress", JSONValue::from(JSValue(std::move(notification)))});
        } catch (...) {
        }
    };
    // Declared after the lease it gives back, so the lease still exists when the guard acts.
    CoreReleaseGuard release("cleanup_lease_release_failed", "giving back an audio cleanup lease",
                             [&] { lease->release(); });
    try {
        const std::optional<AudioCleanupResult> result =
            AudioCleanupJob::run(meetingId, context, timeoutSeconds, cancelled, progress);
        release.release();
        return result;
    } catch (...) {
        // The lease goes back before the error is sorted, so other audio work is not held up by a
        // failed run.
        release.release();
        try {
            // Repeats the exception still being handled, to sort it by type. A changed source
            // comes first and is reported even when the run was also stopped.
            throw;
        } catch (const AudioCleanupSourceError&) {
            throw;
        } catch (...) {
            // Stopping a run can surface as many kinds of error, so a stopped run reports them all
            // as a cancellation. If it was not stopped, control leaves this inner block and the
            // next one sorts the same exception again.
            if (run->isStopped()) throw AudioCleanupError(cancelledMessage);
        }
        try {
            throw;
        } catch (const AudioCleanupError&) {
            // This must come before the CoreRPCFailure branch, because AudioCleanupError derives
            // from it and would otherwise be wrapped anew.
            throw;
        } catch (const CoreRPCFailure& error) {
            throw AudioCleanupError(error.message());
        } catch (const SavedAudioDecodeError& error) {
            throw AudioCleanupError(error.message);
        } catch (...) {
            // Errors of other types carry no text meant for users, so the general message replaces
            // them.
            throw AudioCleanupError(couldNotFinish);
        }
    }
}

JSValue AudioCleanupHandler::cancelMethod(const CleanupCancelRequest& request) {
    const std::string& operation = request.operation;
    // No run has an id over the bound, and none is kept for a later run.
    if (!RememberedKeys::fits(operation)) return JSValue(JSObject());
    std::shared_ptr<Run> taken;
    {
        MutexLock guard(lock_);
        // The check and the remembering happen under one hold of lock_. With a gap between them, a
        // run could reserve itself in the middle and miss its cancel.
        if (active_ && active_->operation == operation) {
            taken = active_;
        } else {
            // The client gets the same empty answer whether the run was active or the id was just
            // remembered.
            cancelled_.addOnce(operation);
        }
    }
    if (taken) taken->stop();
    return JSValue(JSObject());
}

// Stops the cleanup.process run that matches and answers once it has ended. A filter left out
// matches anything: with just a root, whichever meeting of that folder is being processed is
// stopped.
JSValue AudioCleanupHandler::stopMethod(const CleanupStopRequest& request) {
    const std::optional<std::string>& root = request.root.optional();
    const std::optional<std::string>& meetingId = request.meetingId.optional();
    std::shared_ptr<Run> taken;
    {
        MutexLock guard(lock_);
        // A plain cleanup.run has no meeting and is never matched here; it is stopped by its
        // operation id through cleanup.cancel.
        if (active_ && active_->meeting && (!meetingId || *meetingId == active_->meeting->second) &&
            (!root || *root == active_->meeting->first)) {
            taken = active_;
        }
    }
    if (!taken) return JSValue(JSObject());
    taken->stop();
    const auto ended = [&] {
        MutexLock guard(lock_);
        // Compared with the taken run instead of null, because another run may already have been
        // reserved by the time this thread wakes; waiting for null would then wait for that one
        // too.
        return active_ != taken;
    };
    // There is no time limit. When the wait ends, the stopped run has given back its generation
    // lease too, since process() does that before finish().
    MutexLock wait(idleLock_);
    while (!ended()) wait.wait(idle_);
    return JSValue(JSObject());
}

void AudioCleanupHandler::shutdown() {
    std::shared_ptr<Run> taken;
    {
        MutexLock guard(lock_);
        // Set in the same hold of the lock that reads active_, so no run can slip in between and
        // go unnoticed.
        closed_ = true;
        taken = active_;
    }
    if (taken) {
        taken->stop();
        const auto ended = [this] {
            MutexLock guard(lock_);
            // Null is enough here, unlike in stopMethod(), because closed_ keeps new runs out.
            return active_ == nullptr;
        };
        MutexLock wait(idleLock_);
        // One deadline for the whole loop, so repeated wake-ups do not extend the wait. When it
        // passes, shutdown() returns even if the run is still going.
        const auto deadline = wait.deadlineAfter(std::chrono::seconds(shutdownWaitSeconds));
        while (!ended())
            if (wait.waitUntil(idle_, deadline) == std::cv_status::timeout) break;
    }
}

// --- the cleanup-then-re-transcription flow ---

void AudioCleanupHandler::connect(SavedAudioSteps steps) {
    MutexLock guard(lock_);
    savedAudio_ = std::move(steps);
}

std::optional<SavedAudioSteps> AudioCleanupHandler::savedAudio() {
    MutexLock guard(lock_);
    // Returns a copy, so the steps, which may take long, are called without lock_.
    return savedAudio_;
}

JSValue AudioCleanupHandler::processMethod(const JSValue& params) {
    return JSValue::obj({{"snapshot", JSValue(process(params))}});
}

JSValue AudioCleanupHandler::stateMethod(const CleanupStateRequest& request) {
    return JSValue::obj({{"snapshot", JSValue(state(request.root, request.meetingId))}});
}

// The whole flow for one meeting. Until the run and its lease are held, errors are thrown to the
// caller; after that a failure is published as a fallback snapshot and returned as a normal
// answer.
JSObject AudioCleanupHandler::process(const JSValue& params) {
    const std::string root = libraryString(params, "root");
    const std::string meetingId = libraryString(params, "meetingId");
    if (!JSText::isUUID(meetingId)) throw AudioCleanupError(chooseMeeting);
    // The snapshots it publishes are kept by folder; no folder has a longer path.
    if (root.size() >= PATH_MAX) throw AudioCleanupError(invalidRequest);
    const std::optional<SavedAudioSteps> steps = savedAudio();
    if (!steps) throw AudioCleanupError(couldNotFinish);
    if (work_->recordingActive()) throw AudioCleanupError(waitToFinish);
    // The id is made here and not given by the caller; cleanup.stop finds this run by its meeting.
    auto run = std::make_shared<Run>(environment_.makeID());
    // Set before reserve(), because once the run is active other threads read its meeting.
    run->meeting.emplace(root, meetingId);
    reserve(run);
    std::optional<AudioWork::Lease> lease;
    try {
        lease = work_->acquire(AudioWork::Kind::generation);
    } catch (const AudioWork::Busy& busy) {
        // The guard that ends the run does not exist yet, so both failure branches must give back
        // the reservation themselves.
        finish(run);
        throw AudioCleanupError(busy.message());
    } catch (...) {
        finish(run);
        throw AudioCleanupError(waitToFinish);
    }
    // The timer holds the run weakly: it must not keep a finished run alive, and firing late then
    // does nothing.
    const std::weak_ptr<Run> weak = run;
    // Limits the whole flow, transcript steps included. Firing sets the run's stop, which the
    // steps notice at their next check.
    const auto timer = timers_.after(
        std::chrono::duration_cast<WorkClock::TimePoint::duration>(std::chrono::duration<double>(timeoutSeconds)),
        [weak] {
            if (const auto stopping = weak.lock()) stopping->stop();
        });
    CoreReleaseGuard ending("cleanup_run_release_failed", "ending an audio cleanup run", [&] {
        // The order matters: finish() comes last because it wakes cleanup.stop and lets a new run
        // in, and by then the timer and the lease must be gone.
        timers_.cancel(timer);
        lease->release();
        finish(run);
    });

    // A failure after the reservation is the published fallback, not an error.
    const auto fallback = [&](std::exception_ptr failure) {
        JSObject snapshot{{"meetingId", JSValue(meetingId)}, {"status", JSValue("fallback")}};
        // Keeps the audio version of the last snapshot. If the flow fails after "transcribing" was
        // published with version v, the fallback still names v; a failure during "preparing" has
        // no version to name.
        if (const auto recorded = current(root, meetingId)) {
            if (const JSValue* version = recorded->get("audioRevisionId"); version && version->string()) {
                snapshot.set("audioRevisionId", *version);
            }
        }
        bool sourceChanged = false;
        try {
            // Thrown again just to learn its type. A changed source gets its own reason and
            // message and is not logged; other failures are logged.
            std::rethrow_exception(failure);
        } catch (const AudioCleanupSourceError&) {
            sourceChanged = true;
        } catch (...) {
            CoreBoundaryLog::caught("cleanup_run_failed", "cleaning up a meeting's audio");
        }
        // The reason also keeps resolveRecovery() from marking this fallback as resolved by a
        // later transcript.
        if (sourceChanged) snapshot.set("reason", JSValue("source-changed"));
        snapshot.set("message", JSValue(sourceChanged ? sourceChangedMessage : didNotFinish));
        return publish(root, std::move(snapshot));
    };
    JSObject snapshot;
    try {
        snapshot = processSteps(params, meetingId, run, *steps);
    } catch (...) {
        return fallback(std::current_exception());
    }
    const JSValue* automatic = params["automatic"];
    // An automatic run stops here and skips the handoff.
    if (automatic && automatic->boolean() == std::optional(true)) return snapshot;
    const JSValue* transcript = snapshot.get("transcriptRevisionId");
    // Of the snapshots processSteps() publishes, the completed one alone carries this member, so
    // the handoff runs only after full success.
    if (transcript == nullptr || !transcript->string()) return snapshot;
    try {
        // A returned text is added and the snapshot is published again; with no text, the snapshot
        // already published stands.
        if (const std::optional<std::string> message = steps->handoff(root, meetingId, *transcript->string())) {
            snapshot.set("message", JSValue(*message));
            return publish(root, std::move(snapshot));
        }
    } catch (...) {
        // A failing handoff replaces the completed snapshot with a fallback. The audio version is
        // carried over from it, the transcript revision is not.
        return fallback(std::current_exception());
    }
    return snapshot;
}

// Checks the recording, cleans it, transcribes the cleaned version and links the two. It returns
// the last snapshot it published; what it throws becomes the fallback in process().
JSObject AudioCleanupHandler::processSteps(const JSValue& params, const std::string& meetingId,
                                           const std::shared_ptr<Run>& run, const SavedAudioSteps& steps) {
    const std::string& root = run->meeting->first;
    const JSObject detail = steps.detail(root, JSObject{{"meetingId", JSValue(meetingId)}});
    const JSValue* recording = detail.get("recordingStatus");
    if (recording == nullptr || !recording->string() || *recording->string() != "completed") {
        throw AudioCleanupError("Stop and save the recording before cleaning audio.");
    }
    // Done before the audio is touched, so a failure here ends the flow with no new audio version.
    steps.ensureCurrentTranscript(root, meetingId);
    // The step above is not given the run and cannot see a stop, so it is checked here. process()
    // turns the throw into a fallback whose message is didNotFinish, not this text.
    if (run->isStopped()) throw AudioCleanupError(cancelledMessage);
    const auto announce = [&](std::initializer_list<JSObject::Pair> members) {
        // Built afresh each time, and publish() replaces the whole earlier snapshot, so each
        // status must repeat the members it still needs, such as audioRevisionId.
        JSObject snapshot{{"meetingId", JSValue(meetingId)}};
        for (const auto& [key, value] : members) snapshot.set(key, value);
        return publish(root, std::move(snapshot));
    };
    announce({{"status", JSValue("preparing")}});

    JSObject request;
    for (const char* key : {"store", "root", "cacheDirectory"}) {
        // Members the caller left out stay out, instead of being passed on as null.
        if (const JSValue* value = params[key]) request.set(key, *value);
    }
    request.set("meetingId", JSValue(meetingId));
    request.set("operation", JSValue(run->operation));
    // The request is copied in, because the transcription below takes members from it again.
    const std::optional<AudioCleanupResult> result = clean(JSValue(request), run);
    // No result, or one that is neither completed nor a fallback, means that there was nothing to
    // clean; the transcript steps are then skipped.
    if (!result || (!result->completed() && !result->fallback())) return announce({{"status", JSValue("not-needed")}});
    if (result->fallback()) return announce({{"status", JSValue("fallback")}, {"message", JSValue(didNotFinish)}});

    const std::string version = result->id;
    if (run->isStopped()) throw AudioCleanupError(cancelledMessage);
    announce({{"status", JSValue("transcribing")}, {"audioRevisionId", JSValue(version)}});
    JSObject transcription;
    for (const char* key : {"store", "root", "cacheDirectory", "meetingId"}) {
        if (const JSValue* value = request.get(key)) transcription.set(key, *value);
    }
    const JSValue* transcript = detail.get("transcript");
    const JSValue* locale = transcript ? (*transcript)["locale"] : nullptr;
    // detail was read before cleaning, so this is the language of the transcript the meeting had
    // then. A missing transcript or a locale that is not text gives en-US.
    transcription.set("locale", locale && locale->string() ? *locale : JSValue("en-US"));
    transcription.set("audioVersionId", JSValue(version));

    // A source that can no longer be verified overrides the plain fallback.
    const auto verify = [&] {
        try {
            // Reads the version just to see whether it still can be read, and drops it. A source
            // error passes through and becomes "source-changed"; other errors are swallowed, so
            // the caller goes on to its plain fallback.
            store(root)->get(meetingId, version);
        } catch (const AudioCleanupSourceError&) {
            throw;
        } catch (...) {
        }
    };
    const auto cleanedOnly = [&] {
        return announce({{"status", JSValue("fallback")},
                         {"audioRevisionId", JSValue(version)},
                         {"message", JSValue(cleanedNotTranscribed)}});
    };
    std::optional<SavedAudioSteps::Transcribed> transcribed;
    try {
        transcribed = steps.transcribe(transcription, [run] { return run->isStopped(); });
    } catch (...) {
        // After a stop the failure is most likely the stop itself, so the source is not checked
        // and the answer is that the audio was cleaned but not transcribed.
        if (!run->isStopped()) verify();
        return cleanedOnly();
    }
    // Transcription may also return normally after a stop; its result is then not linked to the
    // audio version.
    if (run->isStopped()) return cleanedOnly();
    // These pointers look into transcribed, which must stay unchanged until the last use of
    // revision below.
    const JSValue* phase = transcribed->snapshot["phase"];
    const JSValue* revision = transcribed->snapshot["revisionId"];
    // Four conditions must hold: the phase is completed, the text is final, and a revision id is
    // there and is text. A completed phase without final text ends in cleanedOnly().
    if (phase && phase->string() && *phase->string() == "completed" && transcribed->finalText && revision &&
        revision->string()) {
        try {
            // Saved before "completed" is announced, so savedState() can come to the same status
            // from the saved data alone.
            store(root)->saveTranscriptReference(meetingId, version, *revision->string());
        } catch (const AudioCleanupSourceError&) {
            throw;
        } catch (...) {
            verify();
            return cleanedOnly();
        }
        return announce({{"status", JSValue("completed")},
                         {"audioRevisionId", JSValue(version)},
                         {"transcriptRevisionId", *revision}});
    }
    verify();
    return cleanedOnly();
}

// Stores the snapshot as the newest for its meeting and folder, sends it out and returns it
// unchanged, so callers can publish and return in one step.
JSObject AudioCleanupHandler::publish(const std::string& root, JSObject snapshot) {
    const JSValue* meeting = snapshot.get("meetingId");
    // The line break separates folder and meeting. state() and current() build the key the same
    // way, and all three must stay alike.
    std::string key = root + "\n" + (meeting && meeting->string() ? *meeting->string() : std::string());
    const JSValue* status = snapshot.get("status");
    std::optional<std::int64_t> failedAtMs;
    // The time is kept for fallbacks alone, because resolveRecovery() asks whether a transcript
    // was made after the failure.
    if (status && status->string() && *status->string() == "fallback") failedAtMs = environment_.nowMs();
    {
        MutexLock guard(lock_);
        // A fresh number for each publication lets state() notice that a snapshot was replaced
        // while it worked without the lock.
        ++sequence_;
        // Removing the old entry and adding the new one at the end keeps the list ordered from
        // oldest to newest publication, so the front is the one to drop.
        std::erase_if(snapshots_, [&](const SnapshotEntry& entry) { return entry.key == key; });
        // Measured after the meeting's own entry is gone. With a full list, publishing again for a
        // known meeting drops nobody, while a new meeting pushes out the front entry.
        const bool full = snapshots_.size() >= maximumSnapshots;
        snapshots_.push_back(SnapshotEntry{std::move(key), snapshot, failedAtMs, sequence_});
        if (full) snapshots_.erase(snapshots_.begin());
    }
    // A lost notification must not end the flow.
    try {
        output_.send(CoreNotification{
            "cleanup.changed",
            JSONValue::from(JSValue::obj({{"root", JSValue(root)}, {"snapshot", JSValue(snapshot)}}))});
    } catch (...) {
    }
    return snapshot;
}

// The caller must hold lock_, and the pointer is good only until the list changes, so callers copy
// what they need before letting go.
const AudioCleanupHandler::SnapshotEntry* AudioCleanupHandler::entryLocked(const std::string& key) const {
    for (auto entry = snapshots_.rbegin(); entry != snapshots_.rend(); ++entry) {
        if (entry->key == key) return &*entry;
    }
    return nullptr;
}

std::optional<JSObject> AudioCleanupHandler::current(const std::string& root, const std::string& meetingId) {
    MutexLock guard(lock_);
    const SnapshotEntry* entry = entryLocked(root + "\n" + meetingId);
    return entry ? std::optional(entry->snapshot) : std::nullopt;
}

// Answers without holding lock_ during slow reads, and then checks whether a run has published
// something newer in the meantime.
JSObject AudioCleanupHandler::state(const std::string& root, const std::string& meetingId) {
    if (!JSText::isUUID(meetingId)) throw AudioCleanupError(chooseMeeting);
    const std::string key = root + "\n" + meetingId;
    std::optional<SnapshotEntry> seen;
    {
        MutexLock guard(lock_);
        if (const SnapshotEntry* entry = entryLocked(key)) seen = *entry;
    }
    if (seen) {
        // Runs unlocked because it calls the transcript steps and store(), which takes lock_
        // itself.
        JSObject resolved = resolveRecovery(root, seen->snapshot, seen->failedAtMs);
        MutexLock guard(lock_);
        const SnapshotEntry* now = entryLocked(key);
        // If entry 7 was read and entry 8 was published meanwhile, the resolved copy of 7 is out
        // of date and 8 is returned. An entry that has been dropped still gives the resolved copy.
        // The resolved mark is not stored, so each query works it out anew.
        return now == nullptr || now->sequence == seen->sequence ? resolved : now->snapshot;
    }
    JSObject saved = savedState(root, meetingId);
    MutexLock guard(lock_);
    const SnapshotEntry* now = entryLocked(key);
    // A run may have published while the files were read; its snapshot is newer than the saved
    // state and wins.
    return now ? now->snapshot : saved;
}

// Works out a snapshot from the saved versions for a meeting with no published one, for instance
// after a restart. Nothing is stored or sent, and versions that cannot be read give a fallback
// instead of an error.
JSObject AudioCleanupHandler::savedState(const std::string& root, const std::string& meetingId) {
    JSObject fallback{{"meetingId", JSValue(meetingId)}, {"status", JSValue("fallback")}};
    std::optional<AudioCleanupResult> version;
    std::shared_ptr<AudioCleanupStore> versions;
    try {
        versions = store(root);
        version = versions->latest(meetingId);
    } catch (...) {
        return fallback.setting("message", JSValue(didNotFinish));
    }
    if (!version) return JSObject{{"meetingId", JSValue(meetingId)}, {"status", JSValue("idle")}};
    // The moment of failure is not known here, so the version's creation time takes its place. If
    // it cannot be parsed it stays empty, and resolveRecovery() leaves the snapshot as it is.
    const std::optional<std::int64_t> failedAfterMs = JSText::epochMs(version->createdAt);
    JSObject snapshot;
    if (version->fallback()) {
        snapshot = fallback.setting("audioRevisionId", JSValue(version->id)).setting("message", JSValue(didNotFinish));
    } else if (!version->completed()) {
        snapshot = JSObject{{"meetingId", JSValue(meetingId)}, {"status", JSValue("not-needed")}};
    } else {
        std::optional<std::string> reference;
        try {
            reference = versions->transcriptReference(meetingId, version->id);
        } catch (...) {
            return fallback.setting("message", JSValue(didNotFinish));
        }
        // A completed version without a transcript reference means that cleaning succeeded but
        // transcription did not, which is the state cleanedOnly() publishes.
        snapshot = reference ? JSObject{{"meetingId", JSValue(meetingId)},
                                        {"status", JSValue("completed")},
                                        {"audioRevisionId", JSValue(version->id)},
                                        {"transcriptRevisionId", JSValue(*reference)}}
                             : fallback.setting("audioRevisionId", JSValue(version->id))
                                   .setting("message", JSValue(cleanedNotTranscribed));
    }
    return resolveRecovery(root, std::move(snapshot), failedAfterMs);
}

// Marks a fallback as resolved when the meeting has since gained a complete, final
// retranscription. Any doubt or failed read returns the snapshot unchanged, so the mark appears
// only after every check has passed.
JSObject AudioCleanupHandler::resolveRecovery(const std::string& root, JSObject snapshot,
                                              std::optional<std::int64_t> failedAfterMs) {
    const auto nonEmpty = [](const JSValue* value) {
        const std::string* found = JSValue::stringOf(value);
        return found && !found->empty();
    };
    if (!JSValue::isText(snapshot.get("status"), "fallback") || snapshot.has("reason") || !failedAfterMs)
        return snapshot;
    const std::optional<SavedAudioSteps> steps = savedAudio();
    const std::string* meetingId = JSValue::stringOf(snapshot.get("meetingId"));
    if (!steps || meetingId == nullptr) return snapshot;
    JSObject detail;
    try {
        detail = steps->detail(root, JSObject{{"meetingId", JSValue(*meetingId)}, {"preferCurrent", JSValue(true)}});
    } catch (...) {
        return snapshot;
    }
    // The detail must be about this very meeting and a finished recording.
    if (!JSValue::isText(detail.get("id"), *meetingId) || !JSValue::isText(detail.get("recordingStatus"), "completed"))
        return snapshot;
    for (const char* flag : {"currentTranscriptUnavailable", "transcriptSnapshotUnavailable"}) {
        const JSValue* value = detail.get(flag);
        if (value && value->boolean() == std::optional(true)) return snapshot;
    }
    for (const char* member : {"transcriptSnapshotId", "transcriptRevisionId", "transcriptSha256"}) {
        // The snapshot id, revision id and checksum must all be there as text that is not empty;
        // the revision id is used without a further check at the end.
        if (!nonEmpty(detail.get(member))) return snapshot;
    }
    const JSValue* source = detail.get("transcriptSource");
    const std::string* createdAt = JSValue::stringOf(JSValue::memberOf(source, "createdAt"));
    const std::optional<std::int64_t> created = createdAt ? JSText::epochMs(*createdAt) : std::nullopt;
    // The transcript must be strictly newer than the failure: with a failure at 1000 ms, one
    // created at 1000 does not count and one at 1001 does.
    if (source == nullptr || !JSValue::isText((*source)["operation"], "retranscription") || !created ||
        *created <= *failedAfterMs) {
        return snapshot;
    }
    const JSValue* transcript = detail.get("transcript");
    if (!JSValue::isText(detail.get("transcriptStatus"), "completed") || transcript == nullptr ||
        !JSValue::isText((*transcript)["status"], "completed")) {
        return snapshot;
    }
    bool finalText = false;
    if (const JSValue* segments = (*transcript)["segments"]; segments && segments->array()) {
        for (const JSValue& segment : *segments->array()) {
            // Entries that are not objects, and texts that are missing or blank, neither help nor
            // hurt.
            if (!segment.object()) continue;
            const std::string* words = JSValue::stringOf(segment["text"]);
            if (words == nullptr || JSText::trimView(*words).empty()) continue;
            const JSValue* isFinal = segment["isFinal"];
            // One segment with words that is not marked final spoils the whole transcript. "Hello"
            // final beside a blank unfinished segment passes; "Hello" final beside "bye" without
            // the mark does not.
            if (!isFinal || isFinal->boolean() != std::optional(true)) return snapshot;
            finalText = true;
        }
    }
    // An empty or wholly blank transcript has no final words and resolves nothing.
    if (!finalText) return snapshot;
    if (const std::string* version = JSValue::stringOf(snapshot.get("audioRevisionId"))) {
        try {
            // If the fallback names an audio version, that version must still be readable; without
            // a name this check is skipped.
            store(root)->get(*meetingId, *version);
        } catch (...) {
            return snapshot;
        }
    }
    // The status stays "fallback"; the added member tells the client which transcript settled it.
    snapshot.set("resolvedByTranscriptRevisionId", *detail.get("transcriptRevisionId"));
    return snapshot;
}

// --- the in-process choice ---

std::optional<MeetingAudioCleanupChoice> AudioCleanupHandler::choice(const std::string& root,
                                                                     const std::string& meetingId,
                                                                     const JSValue* audioVersionId) {
    // Without an audioVersionId the newest version is meant. "original" and a UUID are the
    // accepted texts; anything else gives no choice at all, which differs from the empty Choice{}
    // returned below.
    enum class Request { newest, original, version };
    Request request = Request::newest;
    if (audioVersionId) {
        const std::string* text = audioVersionId->string();
        if (text && *text == "original") {
            request = Request::original;
        } else if (text && JSText::isUUID(*text)) {
            request = Request::version;
        } else {
            return std::nullopt;
        }
    }
    using Choice = MeetingAudioCleanupChoice;
    const Choice unavailable{Choice::Warning::unavailable, std::nullopt};
    std::optional<AudioCleanupResult> version;
    try {
        const auto versions = store(root);
        // "original" looks up the latest version too, so the cleaned one can still be offered,
        // just not selected.
        version = request == Request::version ? std::optional(versions->get(meetingId, *audioVersionId->string()))
                                              : versions->latest(meetingId);
    } catch (...) {
        return unavailable;
    }
    if (!version) return Choice{};
    // Someone who asked for the original needs no warning about a failed cleanup; the other two
    // requests get one.
    if (version->fallback()) return request == Request::original ? Choice{} : Choice{Choice::Warning::fallback, {}};
    const AudioCleanupResult::Completed* completed = version->completed();
    if (!completed) return Choice{};
    // A version asked for by id is selected whatever the setting says, "original" never is, and
    // the newest follows the setting.
    bool selected = request == Request::version;
    if (request == Request::newest) {
        try {
            selected = settings_.enabled();
        } catch (...) {
            return unavailable;
        }
    }
    return Choice{std::nullopt,
                  Choice::Completed(version->id, AudioCleanupResult::wavBytes(completed->frames), selected)};
}

// Gives null for every obstacle (no engine, an engine that may not run, the setting off, or an
// error), so the caller needs to handle just that one case.
std::unique_ptr<LiveEchoCleanup> AudioCleanupHandler::liveEchoCleanup() {
    const std::optional<AudioCleanupProvider>& provider = environment_.provider;
    if (!provider || !provider->mayRun() || !provider->make) return nullptr;
    try {
        // Read anew on each call, so a changed setting counts from the next canceller on.
        if (!settings_.enabled()) return nullptr;
        auto canceller = provider->make();
        if (!canceller) return nullptr;
        return std::make_unique<LiveEchoCleanup>(std::move(canceller), provider->engine.latencyFrames,
                                                 liveMaximumWaitFrames);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace orvane
