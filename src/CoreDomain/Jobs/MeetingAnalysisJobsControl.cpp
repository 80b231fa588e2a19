/*
 * Retries, reruns and cancels stored analysis jobs. A retry builds a new job that points back to
 * the old one through retryOf; a run looks for an earlier job over the same transcript and hands
 * it to retry, or enqueues a fresh job when none matches. Cancelling signals the work in progress,
 * settles the requested kinds one after another and then reads the job back to confirm the
 * outcome. The records of running work are shared with other threads, so they are looked up under
 * lock_, which is released before waiting for that work to end.
 */
#include <algorithm>
#include <set>

#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobs.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobsText.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

using namespace analysis_jobs_text;

namespace {

// States that retry picks up when the caller names no kinds. A task that ended in another state is
// not rerun by default but carried into the new job.
constexpr std::array<std::string_view, 6> kRetryable{"incomplete", "unavailable", "failed",
                                                     "cancelled",  "interrupted", "skipped"};

// Lowercasing lets an id given in capitals match a lower-case stored id, since ids are compared as
// plain text. A missing, non-string or malformed id throws.
std::string jobIdentity(const JSValue* value) {
    if (!value || !value->string() || !JSText::isUUID(*value->string()))
        throw MeetingAnalysisJobsError(MeetingAnalysisJobs::identityInvalidMessage);
    return JSText::toLowerCase(*value->string());
}

// A missing task counts as not terminal, so retry refuses such a job, while cancel tests for the
// task first.
bool isTerminal(const JSValue& job, std::string_view kind) {
    const JSObject* task = taskOf(job, kind);
    return task && AnalysisJobDomain::terminalStates().contains(task->stringMemberCopy("state").value_or(""));
}

}  // namespace

JSValue MeetingAnalysisJobs::retry(const JSValue& params) {
    const JSObject& object = strictObject(params, {"jobId", "kinds"});
    const std::string jobId = jobIdentity(object.get("jobId"));
    waitUntilReady();
    const std::vector<JSValue> jobs = AnalysisJobDomain::reconcileRetryHistory(readJobs());
    const auto found =
        std::find_if(jobs.begin(), jobs.end(), [&](const JSValue& job) { return JSValue::isText(job["id"], jobId); });
    if (found == jobs.end()) throw MeetingAnalysisJobsError(jobNotFoundMessage);
    const JSValue& job = *found;
    // One unfinished kind blocks the retry even if the caller asked for a different kind, because
    // newJob carries over terminal tasks only.
    for (std::string_view kind : AnalysisJobDomain::kinds)
        if (!isTerminal(job, kind)) throw MeetingAnalysisJobsError(waitToRetryMessage);

    std::optional<std::vector<std::string>> kinds = parseKinds(object.get("kinds"));
    // If speakers is "failed" and the other kinds ended in states outside kRetryable, the default
    // list is just speakers. Kinds named by the caller are not tested against kRetryable, so a
    // finished one can be run again.
    if (!kinds) {
        kinds.emplace();
        for (std::string_view kind : AnalysisJobDomain::kinds) {
            const std::string taskState = state(&job, kind);
            if (std::find(kRetryable.begin(), kRetryable.end(), taskState) != kRetryable.end())
                kinds->emplace_back(kind);
        }
    }
    if (kinds->empty()) throw MeetingAnalysisJobsError(nothingToRetryMessage);

    const std::string meetingId = job.stringMemberCopy("meetingId").value_or("");
    const JSObject detail = validMeeting(meetingId, truthy(job["transcriptRevisionId"]));
    // The retry must work on the same text as the old job. validMeeting has already refused a
    // meeting without a digest, so a job stored without one fails here as well.
    if (!JSValue::bothAbsentOrEqual(detail.get("transcriptSha256"), job["transcriptSha256"]))
        throw MeetingAnalysisJobsError(sourceChangedMessage);

    // The map also takes tasks that are about to rerun; newJob ignores the carried entry of a
    // chosen kind.
    std::map<std::string, JSValue> carry;
    for (std::string_view kind : AnalysisJobDomain::kinds) {
        if (const JSObject* task = taskOf(job, kind)) carry.emplace(std::string(kind), JSValue(*task));
    }
    const JSValue* digest = detail.get("transcriptSha256");
    return createJob(newJob(meetingId, "manual", "ready",
                            digest && digest->string() ? std::optional<std::string>(*digest->string()) : std::nullopt,
                            truthy(detail.get("transcriptRevisionId")), jobId, kinds, carry));
}

// Reruns the chosen kinds on the current transcript. The checks in retry still apply, so a
// matching job with an unfinished kind makes this throw instead of starting a second run.
JSValue MeetingAnalysisJobs::run(const JSValue& params) {
    const AnalysisRequest request = analysisRequest(params, true);
    if (!request.kinds) throw MeetingAnalysisJobsError(chooseKindsMessage);
    waitUntilReady();
    const JSObject detail = validMeeting(request.meetingId, request.transcriptRevisionId);
    const JSValue* digest = detail.get("transcriptSha256");
    const std::optional<std::string> revision = truthy(detail.get("transcriptRevisionId"));

    // These pointers refer to elements of jobs, which must stay unchanged while they are in use.
    std::vector<const JSValue*> matching;
    const std::vector<JSValue> jobs = sorted(AnalysisJobDomain::reconcileRetryHistory(readJobs()));
    for (const JSValue& job : jobs) {
        if (!JSValue::isText(job["meetingId"], request.meetingId)) continue;
        // A job over an older text or another revision is a different source and must not be
        // continued, even for the same meeting.
        if (!JSValue::bothAbsentOrEqual(job["transcriptSha256"], digest)) continue;
        if (truthy(job["transcriptRevisionId"]) != revision) continue;
        matching.push_back(&job);
    }
    if (matching.empty()) return enqueue(params);

    // Ids that a later job already replaced. For a chain A, B (retryOf A), C (retryOf B) the set
    // is {A, B}, so the search below settles on C.
    std::set<std::string, std::less<>> retried;
    for (const JSValue* job : matching) {
        if (const JSValue* of = (*job)["retryOf"]; of && of->string()) retried.insert(*of->string());
    }
    // Fallback for the case that every matching id appears in retried; otherwise the loop replaces
    // it with the last job that has no retry.
    const JSValue* head = matching.back();
    for (auto at = matching.rbegin(); at != matching.rend(); ++at) {
        if (!retried.contains(JSValue::stringOr((**at)["id"], ""))) {
            head = *at;
            break;
        }
    }
    JSValue::Array kinds;
    for (const std::string& kind : *request.kinds) kinds.emplace_back(kind);
    return retry(JSValue::obj(
        {{"jobId", JSValue(head->stringMemberCopy("id").value_or(""))}, {"kinds", JSValue(std::move(kinds))}}));
}

// Returns the stored job once the requested kinds are terminal. Kinds that had already ended keep
// their state, so cancelling a finished job is not an error.
JSValue MeetingAnalysisJobs::cancel(const JSValue& params) {
    const JSObject& object = strictObject(params, {"jobId", "kind"});
    const std::string jobId = jobIdentity(object.get("jobId"));
    std::vector<std::string> kinds;
    // Presence of the key decides: a "kind" that is present but not a known string throws, and
    // only a missing key means every kind.
    if (object.has("kind")) {
        const JSValue* kind = object.get("kind");
        if (!kind || !kind->string() ||
            std::find(AnalysisJobDomain::kinds.begin(), AnalysisJobDomain::kinds.end(), *kind->string()) ==
                AnalysisJobDomain::kinds.end())
            throw MeetingAnalysisJobsError(kindInvalidMessage);
        kinds.push_back(*kind->string());
    } else {
        kinds.assign(AnalysisJobDomain::kinds.begin(), AnalysisJobDomain::kinds.end());
    }
    waitUntilReady();
    if (!getJob(jobId)) throw MeetingAnalysisJobsError(jobNotFoundMessage);

    const auto names = [&](std::string_view kind) {
        return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
    };
    // These shared copies keep the records alive after lock_ is released, even if the members are
    // reset meanwhile.
    std::shared_ptr<Background> background;
    std::shared_ptr<ActiveApple> apple;
    {
        MutexLock guard(lock_);
        cancellingJobs_.insert(jobId);
        // Background preparation is aborted only when speakers is among the kinds; cancelling
        // another kind lets it go on.
        if (backgroundPreparation_ && backgroundPreparation_->jobId == jobId && names("speakers")) {
            backgroundPreparation_->aborted = true;
            background = backgroundPreparation_;
        }
        apple = activeApple_;
        if (apple && apple->jobId == jobId && names(apple->kind)) apple->cancelRequested = true;
    }
    // Runs on every way out, so the lanes take the job up again.
    CoreReleaseGuard deferred("analysis_cancel_release_failed", "ending an analysis job's cancellation",
                              [this, &jobId, background] {
                                  // The job stays in cancellingJobs_ until the aborted preparation
                                  // has ended. The wait comes before the lock, so lock_ is not
                                  // held while another thread finishes.
                                  if (background) background->done->wait();
                                  MutexLock guard(lock_);
                                  cancellingJobs_.erase(jobId);
                              });

    for (const std::string& kind : kinds) {
        // Read afresh for each kind, since the previous round may have waited or changed the job.
        const auto job = getJob(jobId);
        if (!job) continue;
        const JSObject* task = taskOf(*job, kind);
        if (!task) continue;
        const std::string taskState = task->stringMemberCopy("state").value_or("");
        if (AnalysisJobDomain::terminalStates().contains(taskState)) continue;

        if (kind != "speakers" && apple && apple->jobId == jobId && apple->kind == kind) {
            // Without an attempt yet, the task's own thread ends it.
            cancelActiveApple(apple, *job);
            // The state is not written here; the check at the end of cancel catches a task that
            // did not reach a terminal state.
            apple->done->wait();
            continue;
        }
        if (kind == "speakers") {
            std::shared_ptr<SpeakerPreparation> preparation;
            {
                MutexLock guard(lock_);
                // Looked up again here, because earlier rounds may have waited and the preparation
                // can have changed since cancel began.
                if (speakerPreparation_ && speakerPreparation_->jobId == jobId) preparation = speakerPreparation_;
            }
            const JSValue* attempt = task->get("attemptId");
            std::optional<std::string> speakerJobId;
            bool applies = false;
            if (preparation) {
                applies = true;
                {
                    MutexLock guard(lock_);
                    preparation->interrupted = true;
                }
                if (d_.speakers) d_.speakers->stopPreparation();
                // The stored attempt id takes precedence; before one is stored, the claim held by
                // the preparation is the only handle on the speaker job.
                if (attempt && attempt->string()) {
                    speakerJobId = *attempt->string();
                } else {
                    MutexLock guard(lock_);
                    speakerJobId = preparation->claimId;
                }
            } else if (taskState == "processing" && attempt) {
                // No preparation is held in memory, but the stored task says an attempt is under
                // way, so that attempt still has to be stopped.
                applies = true;
                if (d_.speakers) d_.speakers->stopPreparation();
                if (attempt->string()) speakerJobId = *attempt->string();
            }
            if (applies) {
                const auto clear = [&] {
                    if (!preparation) return;
                    MutexLock guard(lock_);
                    // The comparison avoids dropping a newer preparation that took the slot in the
                    // meantime.
                    if (speakerPreparation_ == preparation) speakerPreparation_.reset();
                };
                if (speakerJobId && cancelAndReconcileSpeaker(*job, *speakerJobId)) {
                    clear();
                    continue;
                }
                clear();
                // Without an id, or when the speaker job could not be reconciled, the task ends as
                // "interrupted" rather than "cancelled", because the end of the work is
                // unconfirmed.
                changeIfActive(jobId, "speakers",
                               {{"state", JSValue("interrupted")},
                                {"error", AnalysisJobDomain::error("cancellation-unverified",
                                                                   "Speaker cancellation could not be verified. "
                                                                   "Reopen the meeting before retrying.")}});
                continue;
            }
        }
        // Reached by kinds with no running work to stop, for example one that is still "queued".
        changeIfActive(jobId, kind, {{"state", JSValue("cancelled")}, {"error", cancelledError()}});
    }

    // Success is judged by what was stored, not by the calls above. A vanished job or a requested
    // task that is still unfinished throws.
    const auto job = getJob(jobId);
    if (!job) throw MeetingAnalysisJobsError(cancelUnsavedMessage);
    for (const std::string& kind : kinds) {
        if (taskOf(*job, kind) && !isTerminal(*job, kind)) throw MeetingAnalysisJobsError(cancelUnsavedMessage);
    }
    return *job;
}

}  // namespace orvane
