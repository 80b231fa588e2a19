/*
 * Takes one waiting speaker task at a time from saved audio to a recorded result. dispatchSpeakers
 * starts a thread that claims the preparation, starts an attempt in d_.speakers, hands it over and
 * then waits until a second thread has followed the attempt to its end. Interrupting, closing and
 * cancelling can arrive at any step, so the steps share records guarded by lock_, which is
 * released before calls into d_.speakers or the job store. The handedOff flag in the preparation
 * decides whether an attempt is still being prepared or is already followed.
 */
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"
#include "CoreDomain/Jobs/AnalysisJobError.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobs.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobsText.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersError.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

using namespace analysis_jobs_text;

namespace {

// claimSpeakerPreparation throws this text and speakerStartFailure recognises the failure by
// comparing with it, so both must use the same constant.
constexpr const char* kAudioBusy =
    "Audio work is already running. Stop recording or wait for transcript processing to finish, then try again.";
constexpr const char* kWaitForRecording = "Wait for the recording to end before preparing speaker analysis.";
constexpr const char* kPreparationInterrupted = "Preparation was interrupted.";
constexpr const char* kHandoffFailed = "Speaker audio could not be handed to local processing.";

// The class name of the failure being handled, without its namespace.
std::string failureName() {
    // For "orvane::MeetingSpeakersError" the last "::" is at 6, and the text from 8 on is
    // "MeetingSpeakersError".
    std::string name = CoreThreadBoundary::currentErrorType();
    const std::size_t colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

}  // namespace

std::optional<JSValue> MeetingAnalysisJobs::nextWaitingSpeakers() {
    // A copy of the set lets the jobs be read and sorted without holding lock_. A job being
    // cancelled is passed over even while its stored state still says it is waiting.
    std::set<std::string, std::less<>> cancelling;
    {
        MutexLock guard(lock_);
        cancelling = cancellingJobs_;
    }
    for (JSValue& job : sorted(readJobs())) {
        const JSObject* task = taskOf(job, "speakers");
        if (task && JSValue::isText(task->get("state"), "waiting_for_audio") &&
            !cancelling.contains(job.stringMemberCopy("id").value_or("")))
            return std::move(job);
    }
    return std::nullopt;
}

// Returns true once a thread has been started. False means that no job is waiting, an earlier
// attempt is still being followed, or the lane could not be claimed.
bool MeetingAnalysisJobs::dispatchSpeakers(const std::string& token, bool audioLease) {
    const std::optional<JSValue> next = nextWaitingSpeakers();
    if (!next) return false;
    {
        MutexLock guard(lock_);
        if (speakerWorker_) return false;
    }
    if (!claimLane("speakers", token)) return false;
    // The thread holds a strong reference, so the runtime lives until the lane has been given
    // back.
    detach("orvane.analysis-jobs.speakers", [self = shared_from_this(), job = *next, audioLease, token] {
        // The release callback is passed on to d_.speakers, so it holds only a weak reference and
        // does not keep the runtime alive; once the runtime is gone it does nothing.
        const std::weak_ptr<MeetingAnalysisJobs> weak = self;
        self->prepareBackgroundSpeakers(job, audioLease, [weak, token] {
            if (auto runtime = weak.lock()) runtime->releaseAudio(token);
        });
        std::shared_ptr<AnalysisJobSignal> worker;
        {
            MutexLock guard(self->lock_);
            // Preparation returns as soon as the attempt is being followed. Waiting for the
            // follower's signal keeps the lane taken until the result is handled; there is no
            // signal when preparation failed or the follower has already ended.
            worker = self->speakerWorker_;
        }
        if (worker) worker->wait();
        {
            MutexLock guard(self->lock_);
            self->followedSpeakerJob_.reset();
        }
        self->endLane("speakers", token);
    });
    return true;
}

// Runs the whole preparation and lets no exception out: a failure ends as a task state where that
// can be saved. The background record is published first, so that abortBackgroundPreparation can
// mark it and wait for its end.
void MeetingAnalysisJobs::prepareBackgroundSpeakers(const JSValue& job, bool audioLease,
                                                    const std::function<void()>& released) noexcept {
    const std::string jobId = job.stringMemberCopy("id").value_or("");
    auto background = std::make_shared<Background>();
    background->jobId = jobId;
    bool aborted = false;
    {
        MutexLock guard(lock_);
        backgroundPreparation_ = background;
        // A close, recording or cancellation that came before the record was published had nothing
        // to mark, so it is looked up under the same lock that publishes it.
        if (closed_ || recording_ || cancellingJobs_.contains(jobId)) background->aborted = true;
        aborted = background->aborted;
    }
    bool failed = aborted;
    if (!aborted) {
        try {
            const auto preparation = claimSpeakerPreparation(jobId, audioLease, released);
            // An error from finishing is not counted as a failed claim, because
            // finishSpeakerPreparation deals with the task's outcome itself.
            try {
                finishSpeakerPreparation(preparation);
            } catch (...) {
            }
        } catch (...) {
            failed = true;
        }
    }
    if (failed) {
        try {
            {
                MutexLock guard(lock_);
                // Read again, since an abort may have arrived while the claim was running.
                aborted = background->aborted;
            }
            std::optional<Changes> changes;
            if (!aborted) {
                changes = Changes{{"state", JSValue("failed")},
                                  {"error", AnalysisJobDomain::error("audio-preparation-failed",
                                                                     "Saved audio could not be prepared for speakers. "
                                                                     "Retry this task.")}};
            } else {
                std::optional<JSValue> stored;
                try {
                    stored = getJob(jobId);
                } catch (...) {
                }
                // An aborted job that still reads waiting_for_audio is left alone, so
                // nextWaitingSpeakers can pick it again. Any other state means that preparation
                // had begun, and the task is marked interrupted.
                if (state(stored ? &*stored : nullptr, "speakers") != "waiting_for_audio")
                    changes = Changes{{"state", JSValue("interrupted")},
                                      {"error", AnalysisJobDomain::error("audio-preparation-interrupted",
                                                                         "Speaker audio preparation was interrupted. "
                                                                         "Retry this task.")}};
            }
            if (changes) {
                const auto stored = getJob(jobId);
                // The claim may already have stored a more exact failure, such as audio-work-busy;
                // a terminal state is not overwritten by the general one.
                if (stored && !AnalysisJobDomain::terminalStates().contains(state(&*stored, "speakers"))) {
                    try {
                        changeTask(jobId, "speakers", *changes);
                    } catch (...) {
                    }
                }
            }
        } catch (...) {
        }
    }
    {
        MutexLock guard(lock_);
        // Only this run's own records are removed; the slots may meanwhile hold those of another
        // run.
        if (backgroundPreparation_ == background) backgroundPreparation_.reset();
        if (speakerPreparation_ && speakerPreparation_->jobId == jobId && !speakerPreparation_->handedOff)
            speakerPreparation_.reset();
    }
    try {
        // Called here on every path, because a claim that fails before d_.speakers->start never
        // passes the callback on.
        if (released) released();
    } catch (...) {
    }
    // Fired last, so whoever waits on it finds the records cleared and the release already
    // attempted.
    background->done->fire();
}

// Works in two stages. Until preparing_audio is saved, a failure just frees the slot and is
// rethrown; after that, a failure is also recorded in the task and a started attempt is cancelled.
// On success the slot stays taken until finishSpeakerPreparation ends.
std::shared_ptr<MeetingAnalysisJobs::SpeakerPreparation> MeetingAnalysisJobs::claimSpeakerPreparation(
    const std::string& jobId, bool audioLease, const std::function<void()>& released) {
    waitUntilReady();
    auto preparation = std::make_shared<SpeakerPreparation>();
    preparation->jobId = jobId;
    {
        MutexLock guard(lock_);
        if (recording_) throw MeetingAnalysisJobsError(kWaitForRecording);
        // The test and the taking of the slot share one lock, so two callers cannot both claim it.
        if (speakerPreparation_ || speakerWorker_)
            throw MeetingAnalysisJobsError(
                "Another speaker analysis is being prepared or processed. Wait for it to "
                "finish.");
        speakerPreparation_ = preparation;
    }
    const auto forget = [&] {
        MutexLock guard(lock_);
        // interruptSpeakerClaim may have emptied the slot and another claim may have filled it,
        // hence the comparison.
        if (speakerPreparation_ == preparation) speakerPreparation_.reset();
    };
    // Takes lock_ itself, so it must be called without the lock. The check after start repeats the
    // condition inline because it also sets interrupted in the same locked step.
    const auto stopped = [&] {
        MutexLock guard(lock_);
        return closed_ || cancellingJobs_.contains(jobId) || preparation->interrupted || recording_;
    };
    JSValue job;
    try {
        auto stored = getJob(jobId);
        if (!stored || state(&*stored, "speakers") != "waiting_for_audio")
            throw MeetingAnalysisJobsError("This speaker analysis is not waiting for audio preparation.");
        job = std::move(*stored);
        const JSObject* task = taskOf(job, "speakers");
        // A job queued under another analysis version is closed as interrupted instead of being
        // run with the current one.
        if (task->stringMemberCopy("analysisVersion").value_or("") != AnalysisJobDomain::versions().at("speakers")) {
            changeTask(jobId, "speakers", {{"state", JSValue("interrupted")}, {"error", versionChanged()}});
            throw MeetingAnalysisJobsError("Retry speakers to use the current version.");
        }
        validateSnapshot(job);
        // A stop seen here comes before the state is changed, so the stored task still reads
        // waiting_for_audio.
        if (stopped()) throw MeetingAnalysisJobsError(kWaitForRecording);
        {
            MutexLock guard(lock_);
            preparation->job = job;
        }
        changeTask(jobId, "speakers", {{"state", JSValue("preparing_audio")}});
    } catch (...) {
        forget();
        throw;
    }
    try {
        // Asked again because a stop may have come while the state was being saved. From here on
        // the catch below records it in the task.
        if (stopped()) throw MeetingAnalysisJobsError(kPreparationInterrupted);
        const std::optional<std::string> revision = truthy(job["transcriptRevisionId"]);
        // A retry names the earlier attempt to the speaker service only when the parent job covers
        // the same meeting, transcript digest and revision, and ended failed or incomplete. Two
        // absent values count as equal. A parent that completed, or has no attempt id, leaves this
        // empty.
        std::optional<std::string> prior;
        if (const JSValue* retryOf = job["retryOf"]; retryOf && retryOf->string()) {
            if (auto parent = getJob(*retryOf->string())) {
                const JSObject* task = taskOf(*parent, "speakers");
                const std::string parentState = state(&*parent, "speakers");
                const JSValue* attempt = task ? task->get("attemptId") : nullptr;
                if (JSValue::bothAbsentOrEqual((*parent)["meetingId"], job["meetingId"]) &&
                    JSValue::bothAbsentOrEqual((*parent)["transcriptSha256"], job["transcriptSha256"]) &&
                    JSValue::bothAbsentOrEqual((*parent)["transcriptRevisionId"], job["transcriptRevisionId"]) &&
                    (parentState == "failed" || parentState == "incomplete") && attempt && attempt->string())
                    prior = *attempt->string();
            }
        }
        // Refused only now, after preparing_audio is saved, so the refusal passes through
        // speakerStartFailure and the task shows failed with audio-work-busy.
        if (!audioLease) throw MeetingAnalysisJobsError(kAudioBusy);
        if (!d_.speakers) throw MeetingSpeakersError("Speaker analysis is not available on this device.", true);
        const std::string claimId =
            d_.speakers->start(job.stringMemberCopy("meetingId").value_or(""), revision, prior, released);
        {
            MutexLock guard(lock_);
            // Stored at once, so that interruptSpeakerClaim and the catch below can find the
            // attempt that was started.
            preparation->claimId = claimId;
        }
        {
            MutexLock guard(lock_);
            // An interruption during start found no claim id to act on. It is noticed here, and
            // the throw leads to the cancelling of the new attempt.
            if (closed_ || cancellingJobs_.contains(jobId) || preparation->interrupted || recording_) {
                preparation->interrupted = true;
                throw MeetingAnalysisJobsError(kPreparationInterrupted);
            }
        }
        changeTask(jobId, "speakers", {{"attemptId", JSValue(claimId)}});
        return preparation;
    } catch (...) {
        // Both are taken before the inner try, where other exceptions are thrown and handled in
        // turn.
        const std::exception_ptr failure = std::current_exception();
        const std::string failureType = failureName();
        try {
            bool interrupted = false;
            std::optional<std::string> claimId;
            {
                MutexLock guard(lock_);
                interrupted = preparation->interrupted;
                claimId = preparation->claimId;
            }
            // Reads the flag afresh when the message is needed, since an interruption may arrive
            // during the cancelling.
            const auto endMessage = [&] {
                MutexLock guard(lock_);
                return preparation->interrupted ? "Speaker audio preparation was interrupted."
                                                : "Speaker audio preparation could not start.";
            };
            // When the attempt's own outcome could be saved, no general failure is written over
            // it.
            if (claimId && cancelAndReconcileSpeaker(job, *claimId)) throw MeetingAnalysisJobsError(endMessage());
            const Changes changes = speakerStartFailure(failure, interrupted);
            // speakerStartFailure puts the state first and the error second in each result, and
            // index 1 relies on that order. Only the general failure is logged; a busy device or a
            // refused start is not.
            if (JSValue::isText(changes[1].second["code"], "audio-preparation-failed"))
                CoreLog::log("speaker_preparation_failed", "warning", {{"reason", JSONValue(failureType)}});
            changeIfActive(jobId, "speakers", changes);
            throw MeetingAnalysisJobsError(endMessage());
        } catch (...) {
            // The throws above also land here, so each failed start frees the slot.
            forget();
            throw;
        }
    }
}

// Turns the exception from a failed start into the state and error to store. Interruption goes
// first, whatever was thrown. An exception that no branch recognises falls through to the general
// failure at the end.
MeetingAnalysisJobs::Changes MeetingAnalysisJobs::speakerStartFailure(std::exception_ptr failure, bool interrupted) {
    const auto changes = [](const char* state, const char* code, const std::string& message) {
        return Changes{{"state", JSValue(state)}, {"error", AnalysisJobDomain::error(code, message)}};
    };
    if (interrupted)
        return changes("interrupted", "audio-preparation-interrupted",
                       "Speaker audio preparation was interrupted. Retry to prepare it again.");
    try {
        std::rethrow_exception(failure);
    } catch (const MeetingAnalysisJobsError& error) {
        if (error.message() == kAudioBusy) return changes("failed", "audio-work-busy", kAudioBusy);
    } catch (const MeetingSpeakersError& error) {
        // The flag parts a missing runtime from a refused start: the error thrown when d_.speakers
        // is null carries true and gives the state unavailable.
        if (error.unavailable()) return changes("unavailable", "speaker-runtime-unavailable", error.message());
        return changes("failed", "speakers-start-refused", error.message());
    } catch (...) {
    }
    return changes("failed", "audio-preparation-failed",
                   "Saved audio could not be prepared for automatic speaker analysis. Retry this task.");
}

// Hands the prepared attempt to processing and sees that it is followed. When finish throws, the
// attempt may still have been accepted, so the service's own state decides between following it,
// saving its outcome and cancelling it.
void MeetingAnalysisJobs::finishSpeakerPreparation(const std::shared_ptr<SpeakerPreparation>& preparation) {
    std::string claimId;
    JSValue job = JSValue(JSObject());
    {
        MutexLock guard(lock_);
        claimId = preparation->claimId.value_or("");
        if (preparation->job) job = *preparation->job;
    }
    const std::string jobId = job.stringMemberCopy("id").value_or("");
    const std::string meetingId = job.stringMemberCopy("meetingId").value_or("");
    const std::optional<std::string> revision = truthy(job["transcriptRevisionId"]);
    // Frees the slot when the function is left, by return or by throw, if it still holds this
    // preparation.
    CoreReleaseGuard clear("analysis_speakers_release_failed", "forgetting a finished speaker preparation", [&] {
        MutexLock guard(lock_);
        if (speakerPreparation_ == preparation) speakerPreparation_.reset();
    });
    bool finished = false;
    try {
        d_.speakers->finish(claimId);
        finished = true;
    } catch (...) {
    }
    if (finished) {
        {
            MutexLock guard(lock_);
            // interruptSpeakerClaim may have recognised the handoff first; it then follows the
            // attempt, and nothing is left to do here.
            if (preparation->handedOff) return;
            // Set before the state is saved, so that an interruption from now on leaves the
            // attempt to its follower.
            preparation->handedOff = true;
        }
        try {
            // If this save fails, the attempt is already running; finished stays true and the code
            // below follows it with the job as it was read earlier.
            const JSValue saved =
                changeTask(jobId, "speakers", {{"state", JSValue("processing")}, {"attemptId", JSValue(claimId)}});
            monitorSpeaker(saved, claimId);
            return;
        } catch (...) {
        }
    }
    std::optional<JSValue> speakerState;
    try {
        speakerState = d_.speakers->state(meetingId, revision);
    } catch (...) {
    }
    // An unreadable state counts as accepted, so an attempt that may be running is not abandoned;
    // the follower finds out how it ended.
    if (finished || !speakerState || speakerHandoffAccepted(*speakerState, claimId)) {
        {
            MutexLock guard(lock_);
            preparation->handedOff = true;
        }
        monitorSpeaker(job, claimId);
        return;
    }
    const JSValue* attempts = (*speakerState)["attempts"];
    const JSValue* attempt = nullptr;
    if (attempts && attempts->array()) {
        for (const JSValue& each : *attempts->array())
            if (each.object() && JSValue::isText(each["id"], claimId)) {
                attempt = &each;
                break;
            }
    }
    const JSValue* status = attempt ? (*attempt)["status"] : nullptr;
    // The attempt is no longer processing, so its outcome is saved as it stands. Completed counts
    // as success even though finish threw.
    if (attempt && !JSValue::isText(status, "processing")) {
        saveAttemptOutcome(jobId, "speakers", *speakerState, claimId);
        if (JSValue::isText(status, "completed")) return;
        throw MeetingAnalysisJobsError(kHandoffFailed);
    }
    // What remains is an attempt that is not listed, or is processing but not accepted. It is
    // cancelled, and the failure is written here only when its outcome could not be read.
    if (!cancelAndReconcileSpeaker(job, claimId)) {
        const auto stored = getJob(jobId);
        if (stored && !AnalysisJobDomain::terminalStates().contains(state(&*stored, "speakers"))) {
            try {
                changeTask(jobId, "speakers",
                           {{"state", JSValue("failed")},
                            {"attemptId", JSValue(claimId)},
                            {"error", AnalysisJobDomain::error("audio-handoff-failed",
                                                               "Saved audio could not be prepared for speakers. Retry "
                                                               "this task.")}});
            } catch (...) {
            }
        }
    }
    throw MeetingAnalysisJobsError(kHandoffFailed);
}

// Accepted means that the attempt is the active one, is processing and has left the preparing
// phase. Processing with the phase "preparing" gives false; processing with no progress gives
// true.
bool MeetingAnalysisJobs::speakerHandoffAccepted(const JSValue& state, const std::string& speakerJobId) {
    if (!state.object() || !JSValue::isText(state["activeAttemptId"], speakerJobId)) return false;
    const JSValue* attempts = state["attempts"];
    if (!attempts || !attempts->array()) return false;
    for (const JSValue& attempt : *attempts->array()) {
        if (!attempt.object() || !JSValue::isText(attempt["id"], speakerJobId)) continue;
        if (!JSValue::isText(attempt["status"], "processing")) return false;
        const JSValue* progress = attempt["progress"];
        return !(progress && JSValue::isText((*progress)["phase"], "preparing"));
    }
    return false;
}

// Follows an attempt on its own thread until it ends. The first caller registers its signal and
// later callers return, so finishing and interrupting may both ask for it.
void MeetingAnalysisJobs::monitorSpeaker(const JSValue& job, const std::string& speakerJobId) {
    auto signal = std::make_shared<AnalysisJobSignal>();
    bool closed = false;
    {
        MutexLock guard(lock_);
        if (speakerWorker_) return;
        speakerWorker_ = signal;
        followedSpeakerJob_ = speakerJobId;
        // Read under the lock that registers the worker. If closing came first, the attempt is
        // cancelled below, yet the follower still starts so that the outcome is recorded.
        closed = closed_;
    }
    if (closed) {
        try {
            d_.speakers->cancel(speakerJobId);
        } catch (...) {
        }
    }
    detach("orvane.analysis-jobs.follow", [self = shared_from_this(), job, speakerJobId, signal] {
        const std::string jobId = job.stringMemberCopy("id").value_or("");
        try {
            const JSValue state = self->d_.speakers->waitForAttempt(job.stringMemberCopy("meetingId").value_or(""),
                                                                    truthy(job["transcriptRevisionId"]), speakerJobId);
            self->saveAttemptOutcome(jobId, "speakers", state, speakerJobId);
        } catch (...) {
            try {
                const auto stored = self->getJob(jobId);
                // Reached when waiting or saving failed. The task is marked failed unless it
                // already has a terminal state.
                if (stored &&
                    !AnalysisJobDomain::terminalStates().contains(MeetingAnalysisJobs::state(&*stored, "speakers")))
                    self->changeTask(jobId, "speakers",
                                     {{"state", JSValue("failed")},
                                      {"error", AnalysisJobDomain::error("analysis-failed",
                                                                         "Speaker analysis could not finish. Retry "
                                                                         "this task.")}});
            } catch (...) {
            }
        }
        {
            MutexLock guard(self->lock_);
            // Emptied before the signal fires, so a waiter that wakes up does not find this worker
            // still registered.
            if (self->speakerWorker_ == signal) self->speakerWorker_.reset();
        }
        signal->fire();
    });
}

// Stops the current preparation, unless the attempt has already passed to processing. The flag is
// set before stopPreparation, so a claim running at the same time sees it at its next check. The
// handoff is tested again after each call made without the lock.
void MeetingAnalysisJobs::interruptSpeakerClaim() {
    std::shared_ptr<SpeakerPreparation> preparation;
    {
        MutexLock guard(lock_);
        if (!speakerPreparation_) return;
        preparation = speakerPreparation_;
        preparation->interrupted = true;
    }
    const auto clear = [&] {
        MutexLock guard(lock_);
        if (speakerPreparation_ == preparation) speakerPreparation_.reset();
    };
    if (d_.speakers) {
        try {
            d_.speakers->stopPreparation();
        } catch (...) {
        }
    }
    {
        MutexLock guard(lock_);
        if (preparation->handedOff) {
            if (speakerPreparation_ == preparation) speakerPreparation_.reset();
            return;
        }
    }
    std::optional<JSValue> job;
    try {
        job = getJob(preparation->jobId);
    } catch (...) {
    }
    std::optional<std::string> claimId;
    {
        MutexLock guard(lock_);
        // Read only after stopPreparation, because start may have returned an id in the meantime.
        claimId = preparation->claimId;
    }
    const std::string jobState = state(job ? &*job : nullptr, "speakers");
    if (job && claimId && d_.speakers && (jobState == "preparing_audio" || jobState == "processing")) {
        JSValue speakerState;
        try {
            speakerState = d_.speakers->state(job->stringMemberCopy("meetingId").value_or(""),
                                              truthy((*job)["transcriptRevisionId"]));
        } catch (...) {
            // With no readable state there is nothing to reconcile; the stored task is left as it
            // is and only the slot is freed.
            clear();
            return;
        }
        bool accepted = false;
        {
            MutexLock guard(lock_);
            // finishSpeakerPreparation may have handed the attempt over while the state was being
            // fetched.
            if (preparation->handedOff) {
                if (speakerPreparation_ == preparation) speakerPreparation_.reset();
                return;
            }
            accepted = speakerHandoffAccepted(speakerState, *claimId);
            if (accepted) {
                // Set under the same lock as the test, so a finishSpeakerPreparation that has yet
                // to check the flag returns without saving or following.
                preparation->handedOff = true;
                if (speakerPreparation_ == preparation) speakerPreparation_.reset();
            }
        }
        if (accepted) {
            // If the save fails, the attempt is still followed, with the job as it was read
            // before.
            JSValue followed = *job;
            try {
                followed = changeTask(preparation->jobId, "speakers",
                                      {{"state", JSValue("processing")}, {"attemptId", JSValue(*claimId)}});
            } catch (...) {
            }
            monitorSpeaker(followed, *claimId);
            return;
        }
        try {
            saveAttemptOutcome(preparation->jobId, "speakers", speakerState, *claimId);
        } catch (...) {
            clear();
            throw;
        }
        clear();
        return;
    }
    // Reached when there is no job, claim or speaker service to reconcile with, or the task is in
    // another state. A task that has not ended is marked interrupted.
    const auto stored = getJob(preparation->jobId);
    if (stored && !AnalysisJobDomain::terminalStates().contains(state(&*stored, "speakers"))) {
        try {
            changeTask(preparation->jobId, "speakers",
                       {{"state", JSValue("interrupted")},
                        {"error", AnalysisJobDomain::error("audio-preparation-interrupted",
                                                           "Speaker audio preparation was interrupted. Retry this "
                                                           "task.")}});
        } catch (...) {
        }
    }
    clear();
}

// Returns true when the attempt's outcome was saved from the service's state. False tells the
// caller to record a failure itself. An error from cancel is ignored because the state read
// afterwards decides; an error from saving reaches the caller.
bool MeetingAnalysisJobs::cancelAndReconcileSpeaker(const JSValue& job, const std::string& speakerJobId) {
    if (!d_.speakers) return false;
    try {
        d_.speakers->cancel(speakerJobId);
    } catch (...) {
    }
    JSValue speakerState;
    try {
        speakerState =
            d_.speakers->state(job.stringMemberCopy("meetingId").value_or(""), truthy(job["transcriptRevisionId"]));
    } catch (...) {
        return false;
    }
    saveAttemptOutcome(job.stringMemberCopy("id").value_or(""), "speakers", speakerState, speakerJobId);
    return true;
}

// Only marks the run and returns its signal, or null when none is running. Wait on the signal
// without lock_: the run needs that lock before it can fire.
std::shared_ptr<AnalysisJobSignal> MeetingAnalysisJobs::abortBackgroundPreparation() {
    MutexLock guard(lock_);
    if (!backgroundPreparation_) return nullptr;
    backgroundPreparation_->aborted = true;
    return backgroundPreparation_->done;
}

// The shared pointer keeps the record alive after the slot is emptied, but its changing fields are
// still guarded by lock_.
std::shared_ptr<MeetingAnalysisJobs::SpeakerPreparation> MeetingAnalysisJobs::speakerPreparation() {
    MutexLock guard(lock_);
    return speakerPreparation_;
}

}  // namespace orvane
