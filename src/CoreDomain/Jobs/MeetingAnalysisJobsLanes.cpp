/*
 * Turns one dispatcher token into one background task and settles that task whatever happens to
 * it. start() checks readiness, a dispatch method claims the lane and hands the work to a detached
 * thread, and that thread frees the lane and announces its end. An on-device task goes from queued
 * through starting and processing to the outcome found in the service's own attempt record.
 * Cancelling, closing and recording arrive as flags under lock_, which the task rereads between
 * its slow steps. The last part turns a stored attempt into the error text a job shows, accepting
 * older refusal wordings only when they can be rebuilt exactly.
 */
#include <cmath>

#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"
#include "CoreDomain/Analysis/TopicDiagnostics.hpp"
#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobs.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobsText.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/JSNumber.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

using namespace analysis_jobs_text;

namespace {

// The attempt of the record with this id, when "attempts" holds one.
const JSValue* findAttempt(const JSValue& record, const std::string& attemptId) {
    // The result points into the record, so the record must outlive it. A record without an
    // "attempts" array gives null, just like one that lacks the id.
    const JSValue* attempts = record["attempts"];
    if (!attempts || !attempts->array()) return nullptr;
    for (const JSValue& attempt : *attempts->array())
        if (attempt.object() && JSValue::isText(attempt["id"], attemptId)) return &attempt;
    return nullptr;
}

// The phases a refusal message can be worded for, tried in this order when a stored message is
// matched. The older wordings below treat the last one as their fallback, so a new phase needs a
// lead sentence of its own there.
constexpr std::string_view kRefusalPhases[] = {"finished", "cancelled", "timeout", "failed", "save_failed"};

}  // namespace

// Gives the word that opens an error message: "topics" becomes "Topics", and an empty kind reads
// as "Category". Only an ASCII first letter is raised, so the result does not depend on the
// locale.
std::string MeetingAnalysisJobs::kindLabel(const std::string& kind) {
    if (kind == "category" || kind.empty()) return "Category";
    std::string label = kind;
    if (label[0] >= 'a' && label[0] <= 'z') label[0] = static_cast<char>(label[0] - 'a' + 'A');
    return label;
}

// A missing job, a missing task and a task without a text state all give the empty string, so
// callers can compare or look up the result without null checks.
std::string MeetingAnalysisJobs::state(const JSValue* job, std::string_view kind) {
    if (!job) return "";
    const JSObject* task = taskOf(*job, kind);
    return task ? task->stringMemberCopy("state").value_or("") : "";
}

// --- the start contract ---

QueueDispatcher::Outcome MeetingAnalysisJobs::start(const std::weak_ptr<MeetingAnalysisJobs>& weak,
                                                    const std::string& lane, const std::string& token,
                                                    bool audioLease) {
    // The dispatcher's side holds the runtime weakly, so a pending dispatch does not keep it
    // alive. Once locked, it stays alive for the whole call. When it is already gone there is
    // nobody left to send the end notice.
    const auto runtime = weak.lock();
    if (!runtime) return QueueDispatcher::Outcome::idle();
    if (runtime->readiness() != Ready::ready) {
        // The token was handed out for this lane, so its end is announced even though nothing ran.
        runtime->endUnstarted(lane, token);
        return QueueDispatcher::Outcome::idle();
    }
    // From here until a task has started, every way out must announce the token's end, an
    // exception from a dispatch method included.
    CoreReleaseGuard unstarted("analysis_lane_release_failed", "ending an analysis lane that did not start",
                               [&] { runtime->endUnstarted(lane, token); });
    // Without the exclusive audio, other audio work (a transcript being
    // processed or cleaned, a recording's end) has it for now: a waiting
    // speakers task keeps waiting and the lane asks again, instead of the
    // preparation failing as busy.
    if (lane != "apple" && !audioLease && runtime->nextWaitingSpeakers()) {
        unstarted.release();
        return QueueDispatcher::Outcome::idle(audioBusyRetryMs);
    }
    // Every lane name other than "apple" is treated as the speakers lane, here as in claimLane().
    const bool started = lane == "apple" ? runtime->dispatchApple(token) : runtime->dispatchSpeakers(token, audioLease);
    if (!started) {
        unstarted.release();
        return QueueDispatcher::Outcome::idle();
    }
    // The end notice now belongs to the running task. For the on-device lane, endLane() sends it
    // from the detached thread, and a second one from here would end the token while its task
    // still runs.
    unstarted.dismiss();
    return QueueDispatcher::Outcome::startedTask();
}

// --- lanes ---

bool MeetingAnalysisJobs::dispatchApple(const std::string& token) {
    // Starts at most one task per token. Jobs are taken in sorted order and, within a job, kinds
    // in the order of appleKinds, so one job's queued kinds come before the next job's. Titles get
    // the lane only when no such task is queued.
    const std::vector<JSValue> jobs = sorted(readJobs());
    std::set<std::string, std::less<>> cancelling;
    {
        // Copied so that lock_ is free again before claimLane(), which takes it itself. The copy
        // is made after the jobs were read, so a cancellation that began during the read is still
        // respected.
        MutexLock guard(lock_);
        cancelling = cancellingJobs_;
    }
    for (const JSValue& job : jobs) {
        if (cancelling.contains(job.stringMemberCopy("id").value_or(""))) continue;
        for (std::string_view kindView : AnalysisJobDomain::appleKinds) {
            const JSObject* task = taskOf(job, kindView);
            if (!task || !JSValue::isText(task->get("state"), "queued")) continue;
            // The claim comes last before the thread starts, because closing or a recording may
            // have begun since the jobs were read. The task stays queued when it is refused.
            if (!claimLane("apple", token)) return false;
            const std::string kind(kindView);
            // The body owns a snapshot of the job and a share of the runtime. runAppleTask() is
            // noexcept, so endLane() always follows it and the lane cannot stay held by a failed
            // task.
            detach("orvane.analysis-jobs.apple", [self = shared_from_this(), job, kind, token] {
                self->runAppleTask(job, kind);
                self->endLane("apple", token);
            });
            return true;
        }
    }
    if (!d_.titles) return false;
    // Reading the title jobs first avoids claiming the lane for nothing. The result may be empty,
    // which counts as nothing queued.
    const auto titleJobs = readTitleJobs();
    bool queued = false;
    if (titleJobs) {
        for (const JSValue& title : *titleJobs)
            if (JSValue::isText(title["state"], "queued")) queued = true;
    }
    if (!queued || !claimLane("apple", token)) return false;
    detach("orvane.analysis-jobs.titles", [self = shared_from_this(), token] {
        // A title failure must not leave the thread, where it would end the process, nor skip the
        // endLane() call below. The callback lets the title run see a close or a recording that
        // begins after the claim.
        try {
            self->d_.titles->runNext([self] { return self->closedOrRecording(); });
        } catch (...) {
        }
        self->endLane("apple", token);
    });
    return true;
}

// Takes the lane for the token, or refuses when the runtime is closed, a recording is on, or
// another token holds it.
bool MeetingAnalysisJobs::claimLane(const std::string& lane, const std::string& token) {
    MutexLock guard(lock_);
    if (closed_ || recording_) return false;
    // lanesLock_ is taken inside lock_, so that no close or recording can begin between the check
    // and the claim. Code that needs both locks must keep this order or risk a deadlock.
    MutexLock lanes(lanesLock_);
    std::optional<std::string>& held = lane == "apple" ? appleLane_ : speakerLane_;
    if (held) return false;
    held = token;
    return true;
}

// Ends a task that held its lane: releases its audio, frees the lane, then announces the end. The
// token is compared before each reset, so a late call cannot free a lane that has since gone to
// another token.
void MeetingAnalysisJobs::endLane(const std::string& lane, const std::string& token) {
    releaseAudio(token);
    {
        MutexLock lanes(lanesLock_);
        if (lane == "apple" && appleLane_ == token) appleLane_.reset();
        if (lane == "speakers" && speakerLane_ == token) speakerLane_.reset();
        // Forgotten only after releaseAudio() has used it, which keeps the set from growing with
        // every finished token.
        released_.erase(token);
        // Raised under the same lock that frees the lane. A waiter that checks both therefore
        // never sees a free lane without also seeing that its end notice is still on the way.
        ++lanesEnding_;
    }
    // Freed before the notification, whose receiver may claim the lane again.
    lanes_.notify_all();
    // Runs when the function is left, after the notice below or when that notice throws. Without
    // it lanesEnding_ could stay raised and a waiter on lanes_ would not see the count fall.
    CoreReleaseGuard ended("analysis_lane_release_failed", "ending an analysis lane", [&] {
        {
            MutexLock lanes(lanesLock_);
            --lanesEnding_;
        }
        lanes_.notify_all();
        releaseOwedLease();
    });
    // The same notice serves lanes that ran and lanes that never started. The receiver is told the
    // root, the lane and the token.
    endUnstarted(lane, token);
}

// Only sends the notice and touches no lane state, so it holds no lock while the receiver runs. An
// empty notify is allowed and makes this a no-op.
void MeetingAnalysisJobs::endUnstarted(const std::string& lane, const std::string& token) {
    if (d_.notify)
        d_.notify("analysisJobs.dispatchEnded",
                  JSObject{{"root", JSValue(d_.root)}, {"lane", JSValue(lane)}, {"token", JSValue(token)}});
}

// May be called early, as soon as a task needs its audio no more, and again from endLane(). The
// first insertion of the token decides who sends the notice, so it goes out once until endLane()
// forgets the token.
void MeetingAnalysisJobs::releaseAudio(const std::string& token) {
    bool first = false;
    {
        // The lock covers the set alone. The notice goes out after it is dropped, so a receiver
        // may call back into the lanes.
        MutexLock lanes(lanesLock_);
        first = released_.insert(token).second;
    }
    if (first && d_.notify)
        d_.notify("analysisJobs.dispatchAudioReleased",
                  JSObject{{"root", JSValue(d_.root)}, {"token", JSValue(token)}});
}

void MeetingAnalysisJobs::detach(const std::string& name, std::function<void()> body) {
    // Every body shares the jobs or owns copies: it may outlive its caller.
    WorkThread::start(name, threadStackBytes, std::move(body)).detach();
}

// --- one on-device task ---

void MeetingAnalysisJobs::runAppleTask(const JSValue& job, const std::string& kind) noexcept {
    // Shared with whoever cancels the task: the flags, the attempt id and the done signal outlive
    // this call for anyone still holding them.
    auto active = std::make_shared<ActiveApple>();
    active->jobId = job.stringMemberCopy("id").value_or("");
    active->kind = kind;
    const AppleRun run{job, kind, active->jobId, job.stringMemberCopy("meetingId").value_or(""), active};
    {
        // Published before any work starts, so that a cancellation can find the task from its
        // first step on.
        MutexLock guard(lock_);
        activeApple_ = active;
    }
    try {
        // finish means nothing is left to settle. A requested cancel that fails is handled as a
        // failure, and recovery then tries to leave the task in a final state.
        AppleNext next = runAppleAttempt(run);
        if (next == AppleNext::cancel && !cancelAppleAttempt(run)) next = AppleNext::failure;
        if (next == AppleNext::failure) recoverAppleTask(run);
    } catch (...) {
    }
    // Fired on success and failure alike, or a caller waiting for this task would wait forever.
    active->done->fire();
    MutexLock guard(lock_);
    // The comparison keeps a task registered later from being wiped by the end of this one.
    if (activeApple_ == active) activeApple_.reset();
}

// Copies the three flags under one lock, so they describe the same moment. The copy ages at once,
// which is why callers take a new one after each slow step.
MeetingAnalysisJobs::AppleFlags MeetingAnalysisJobs::appleFlags(const AppleRun& run) {
    MutexLock guard(lock_);
    return AppleFlags{run.active->cancelRequested, closed_, recording_};
}

// C: cancel the running attempt; a failure of it goes on to E once.
MeetingAnalysisJobs::AppleNext MeetingAnalysisJobs::runAppleAttempt(const AppleRun& run) {
    AppleFlags now = appleFlags(run);
    // Nothing has been written yet, so the task keeps its queued state and can be picked up again
    // later.
    if (now.closed || now.recording) return AppleNext::finish;
    try {
        validateSnapshot(run.job);
    } catch (...) {
        return AppleNext::failure;
    }
    // Validation may take a while, so the flags are read again before anything is stored. A cancel
    // that comes with a close leaves the task as it is, while a cancel alone is stored as
    // cancelled without starting an attempt.
    now = appleFlags(run);
    if (now.cancelRequested) {
        if (now.closed) return AppleNext::finish;
        try {
            changeIfActive(run.jobId, run.kind, {{"state", JSValue("cancelled")}, {"error", cancelledError()}});
        } catch (...) {
            return AppleNext::failure;
        }
        return AppleNext::finish;
    }
    if (now.closed || now.recording) return AppleNext::finish;
    try {
        if (!markAppleStarting(run)) return AppleNext::finish;
        const std::string attemptId = startAppleAttempt(run);
        now = appleFlags(run);
        // From here on an attempt exists in the service, so stopping means cancelling it there
        // instead of just returning. A recording that begins now does not stop it, as only cancel
        // and close are checked.
        if (now.cancelRequested || now.closed) return AppleNext::cancel;
        changeTask(run.jobId, run.kind, {{"state", JSValue("processing")}, {"attemptId", JSValue(attemptId)}});
        now = appleFlags(run);
        if (now.cancelRequested || now.closed) return AppleNext::cancel;
        // Blocks this thread until the service answers. The answer is the meeting's record, from
        // which this attempt's entry is then picked by its id.
        const JSValue outcome = d_.apple->service(run.kind)->wait(run.meetingId, attemptId);
        saveAttemptOutcome(run.jobId, run.kind, outcome, attemptId);
        return AppleNext::finish;
    } catch (...) {
        return AppleNext::failure;
    }
}

// Marks the task starting; false when it must not go on (it is then settled,
// or queued again for after the recording).
bool MeetingAnalysisJobs::markAppleStarting(const AppleRun& run) {
    // Stored before the flags are read, so a stop that arrives during the write is noticed here,
    // while no attempt has to be cancelled yet.
    changeTask(run.jobId, run.kind, {{"state", JSValue("starting")}});
    const AppleFlags now = appleFlags(run);
    // A close wins over a cancel: with both set the task ends as interrupted, with an error that
    // invites a retry, and not as cancelled.
    if (now.cancelRequested || now.closed) {
        if (now.closed)
            changeIfActive(run.jobId, run.kind,
                           {{"state", JSValue("interrupted")},
                            {"error", AnalysisJobDomain::error("analysis-interrupted",
                                                               "Meeting analysis stopped before processing "
                                                               "began. Retry this task.")}});
        else
            changeIfActive(run.jobId, run.kind, {{"state", JSValue("cancelled")}, {"error", cancelledError()}});
        return false;
    }
    if (now.recording) {
        // The recording case is a delay and not an end, so the task returns to queued with no
        // error.
        changeTask(run.jobId, run.kind, {{"state", JSValue("queued")}});
        return false;
    }
    return true;
}

// Starts the service's attempt and records its id on the task.
std::string MeetingAnalysisJobs::startAppleAttempt(const AppleRun& run) {
    JSObject request{{"meetingId", JSValue(run.meetingId)}};
    if (auto revision = truthy(run.job["transcriptRevisionId"]))
        request.set("transcriptRevisionId", JSValue(*revision));
    // The made id is only offered. The id the service returns as active is the one used from here
    // on, and an answer without one is an error, since the attempt could be neither followed nor
    // cancelled.
    const std::string madeId = d_.makeID();
    const JSValue answer = d_.apple->service(run.kind)->start(JSValue(std::move(request)), madeId, {});
    const JSValue* returned = answer["activeAttemptId"];
    if (!returned || !returned->string()) throw MeetingAnalysisJobsError(noIdentityMessage);
    const std::string attemptId = *returned->string();
    {
        // Kept in memory before it is stored on the task. If the write below fails, recovery still
        // knows which attempt to look up or cancel.
        MutexLock guard(lock_);
        run.active->attemptId = attemptId;
    }
    changeTask(run.jobId, run.kind, {{"attemptId", JSValue(attemptId)}});
    return attemptId;
}

// Turns a failure into false, so the callers can choose between recovery and giving up without
// handlers of their own.
bool MeetingAnalysisJobs::cancelAppleAttempt(const AppleRun& run) {
    try {
        cancelActiveApple(run.active, run.job);
        return true;
    } catch (...) {
        return false;
    }
}

// E: the failure itself is dropped.
void MeetingAnalysisJobs::recoverAppleTask(const AppleRun& run) {
    std::optional<std::string> attemptId;
    {
        MutexLock guard(lock_);
        attemptId = run.active->attemptId;
    }
    // With an id, the service's record decides the outcome. Without one, or when that record
    // cannot be read, the task is settled from the flags alone.
    if (attemptId) {
        const AppleFlags now = appleFlags(run);
        if (now.cancelRequested || now.closed) {
            cancelAppleAttempt(run);
            return;
        }
        try {
            const JSValue record = d_.apple->service(run.kind)->get(run.meetingId);
            const JSValue* attempt = findAttempt(record, *attemptId);
            // The attempt is still running although its task failed here. It is cancelled, or it
            // would go on working with nobody waiting for its result.
            if (attempt && JSValue::isText((*attempt)["status"], "processing")) {
                cancelAppleAttempt(run);
                return;
            }
            // A failed save is dropped here on purpose of order: reaching the outer handler would
            // fall through and mark the task failed, although the attempt's real outcome was
            // known.
            try {
                saveAttemptOutcome(run.jobId, run.kind, record, *attemptId);
            } catch (...) {
            }
            return;
        } catch (...) {
        }
    }
    settleUnreconciled(run);
}

// F: no attempt to reconcile.
void MeetingAnalysisJobs::settleUnreconciled(const AppleRun& run) {
    const AppleFlags now = appleFlags(run);
    // Cancel with close gives interrupted, cancel alone gives cancelled, and everything else gives
    // failed, a close without a cancel included.
    const std::string state = now.cancelRequested && now.closed ? "interrupted"
                              : now.cancelRequested             ? "cancelled"
                                                                : "failed";
    try {
        // A task that already reached a final state keeps it, so this late fallback cannot
        // overwrite a result.
        changeIfActive(run.jobId, run.kind,
                       {{"state", JSValue(state)},
                        {"error", now.cancelRequested
                                      ? cancelledError()
                                      : AnalysisJobDomain::error(
                                            "analysis-failed",
                                            kindLabel(run.kind) + " analysis could not finish. Retry this task.")}});
    } catch (...) {
    }
}

// Lets one caller do the cancelling while others wait for it to finish. Without an attempt id
// there is nothing in the service to cancel, and the running task sees its flag by itself.
void MeetingAnalysisJobs::cancelActiveApple(const std::shared_ptr<ActiveApple>& active, const JSValue& job) {
    std::shared_ptr<AnalysisJobSignal> other;
    std::shared_ptr<AnalysisJobSignal> mine;
    std::string attemptId;
    {
        MutexLock guard(lock_);
        if (!active->attemptId) return;
        if (active->cancelling) {
            other = active->cancelling;
        } else {
            // Set in the same locked step that found it empty, so two callers cannot both become
            // the one that cancels.
            mine = active->cancelling = std::make_shared<AnalysisJobSignal>();
            attemptId = *active->attemptId;
        }
    }
    if (other) {
        // Waits outside lock_, which the cancelling caller or the task may need. A waiter returns
        // normally even if the cancellation threw, since only the caller doing it gets the
        // exception.
        other->wait();
        return;
    }
    try {
        cancelAndReconcileApple(job, active->kind, attemptId);
    } catch (...) {
        // Waiters must be woken on failure too, so the signal fires before the exception goes on.
        mine->fire();
        throw;
    }
    mine->fire();
}

void MeetingAnalysisJobs::cancelAndReconcileApple(const JSValue& job, const std::string& kind,
                                                  const std::string& attemptId) {
    const std::string jobId = job.stringMemberCopy("id").value_or("");
    const std::string meetingId = job.stringMemberCopy("meetingId").value_or("");
    std::optional<JSValue> record;
    try {
        // The cancel call answers with the record after cancelling. If it throws, the record is
        // read instead, because the attempt may have ended by itself and its true outcome is
        // better than a guess.
        record = d_.apple->cancel(kind, meetingId, attemptId);
    } catch (...) {
        try {
            record = d_.apple->service(kind)->get(meetingId);
        } catch (...) {
        }
    }
    if (record) {
        saveAttemptOutcome(jobId, kind, *record, attemptId);
        return;
    }
    // Neither call gave a record, so whether the attempt stopped is unknown. The task becomes
    // interrupted with an error that says so, unless it is gone or already final.
    const auto stored = getJob(jobId);
    if (!stored || AnalysisJobDomain::terminalStates().contains(state(&*stored, kind))) return;
    try {
        changeTask(jobId, kind,
                   {{"state", JSValue("interrupted")},
                    {"attemptId", JSValue(attemptId)},
                    {"error", AnalysisJobDomain::error("cancellation-unverified",
                                                       kindLabel(kind) +
                                                           " cancellation could not be verified. Reopen the meeting "
                                                           "before retrying.")}});
    } catch (...) {
    }
}

void MeetingAnalysisJobs::saveAttemptOutcome(const std::string& jobId, const std::string& kind, const JSValue& record,
                                             const std::string& attemptId) {
    Changes changes;
    const JSValue* attempt = findAttempt(record, attemptId);
    const JSValue* status = attempt ? (*attempt)["status"] : nullptr;
    // Any text status but "processing" is taken over as the task's state. A missing attempt, a
    // status that is not text, or one still processing is stored as interrupted, since no final
    // result was saved.
    if (status && status->string() && *status->string() != "processing") {
        const std::string& text = *status->string();
        changes = {{"state", JSValue(text)}, {"attemptId", JSValue(attemptId)}};
        if (text != "completed") {
            // A specific explanation is preferred. Without one, a failed category attempt gets the
            // code "attempt-failed" and a text beginning "Category analysis ended failed."
            auto error = attemptFailure(kind, *attempt);
            if (!error)
                error = AnalysisJobDomain::error(
                    "attempt-" + text, kindLabel(kind) + " analysis ended " + text + ". Retry this task if needed.");
            changes.emplace_back("error", std::move(*error));
        }
    } else {
        changes = {{"state", JSValue("interrupted")},
                   {"attemptId", JSValue(attemptId)},
                   {"error", AnalysisJobDomain::error("attempt-interrupted",
                                                      "Analysis stopped before a final result "
                                                      "was saved. Retry explicitly.")}};
    }
    // Read just before the write, so that a final state stored by another path, such as a
    // cancellation, stays as it is.
    const auto stored = getJob(jobId);
    if (!stored || AnalysisJobDomain::terminalStates().contains(state(&*stored, kind))) return;
    try {
        changeTask(jobId, kind, changes);
    } catch (...) {
    }
}

// Returns the stored job unchanged when its task is already final, and nothing when the job is
// gone or the write failed. A failing read is not caught and reaches the caller.
std::optional<JSValue> MeetingAnalysisJobs::changeIfActive(const std::string& jobId, const std::string& kind,
                                                           const Changes& changes) {
    auto stored = getJob(jobId);
    if (!stored) return std::nullopt;
    if (AnalysisJobDomain::terminalStates().contains(state(&*stored, kind))) return stored;
    try {
        return changeTask(jobId, kind, changes);
    } catch (...) {
        return std::nullopt;
    }
}

// --- outcome messages ---

std::optional<JSValue> MeetingAnalysisJobs::attemptFailure(const std::string& kind, const JSValue& attempt) {
    // Gives an explanation for three unsuccessful statuses only, and nothing when no specific one
    // applies. saveAttemptOutcome() then falls back to its general text.
    const std::string status = attempt.stringMemberCopy("status").value_or("");
    if (status != "failed" && status != "incomplete" && status != "unavailable") return std::nullopt;
    if (kind == "speakers") {
        if (status == "failed" && JSValue::isText(JSValue::memberOf(attempt["progress"], "phase"), "preparing"))
            return AnalysisJobDomain::error("audio-preparation-failed",
                                            "Saved audio could not be prepared for speakers. Retry this task.");
        return std::nullopt;
    }
    if (kind == "topics") {
        const JSValue* failure = attempt["failure"];
        const JSValue* code = failure ? (*failure)["code"] : nullptr;
        // The version check ties the reading of the failure fields to the format they were written
        // in; another version gets the general text.
        if (!JSValue::isText(attempt["analysisVersion"], "meeting-topics-v1") || !isTruthy(failure) || !code ||
            !code->string())
            return std::nullopt;
        // Underscores become hyphens to match the other error codes: a code "a_b" gives
        // "topics-a-b". The message lookup below still gets the code as it was stored.
        std::string errorCode = "topics-" + *code->string();
        for (char& c : errorCode)
            if (c == '_') c = '-';
        const JSValue* chunk = (*failure)["chunkNumber"];
        std::optional<std::int64_t> chunkNumber;
        if (chunk && chunk->number()) chunkNumber = static_cast<std::int64_t>(*chunk->number());
        // Truncates toward zero, so 3.7 counts as 3. A missing or non-finite value becomes 0, as
        // converting infinity or NaN to an integer is undefined.
        const auto whole = [](const JSValue* value) -> std::int64_t {
            const double number = JSValue::numberOr(value, 0);
            return std::isfinite(number) ? static_cast<std::int64_t>(std::trunc(number)) : 0;
        };
        const JSValue* partial = JSValue::memberOf(attempt["progress"], "partialAvailable");
        const bool partialAvailable = partial && partial->boolean() ? *partial->boolean() : false;
        return AnalysisJobDomain::error(
            errorCode, TopicDiagnostics::message(
                           *code->string(), chunkNumber, whole(JSValue::memberOf(attempt["progress"], "totalChunks")),
                           whole(JSValue::memberOf(attempt["progress"], "completedChunks")), partialAvailable));
    }
    if (kind == "category" && JSValue::isText(attempt["analysisVersion"], "meeting-categories-v1")) {
        const JSValue* gaps = attempt["sectionGaps"];
        const JSValue* sections = gaps ? (*gaps)["sections"] : nullptr;
        // Section gaps are checked before refusals, so an attempt with both is described by its
        // gaps. With 5 completed of 8 chunks the text says "accepted 5 of 8 transcript sections".
        if (sections && sections->array() && !sections->array()->empty()) {
            return AnalysisJobDomain::error(
                "category-sections-incomplete",
                "Category analysis accepted " +
                    JSNumber::string(JSValue::numberOr(JSValue::memberOf(attempt["progress"], "completedChunks"), 0)) +
                    " of " +
                    JSNumber::string(JSValue::numberOr(JSValue::memberOf(attempt["progress"], "totalChunks"), 0)) +
                    " transcript sections. Sections without valid results remain unanalyzed.");
        }
        if (auto message = categoryRefusalMessage(attempt))
            return AnalysisJobDomain::error("category-generation-refusal", *message);
    }
    return std::nullopt;
}

std::optional<std::string> MeetingAnalysisJobs::categoryRefusalMessage(const JSValue& attempt) {
    // Missing counts become NaN, which fails every comparison. A record without a total is
    // therefore rejected by the range check or the total check below instead of passing as 0.
    const double total = JSValue::numberOr(JSValue::memberOf(attempt["progress"], "totalChunks"), std::nan(""));
    const double completed = JSValue::numberOr(JSValue::memberOf(attempt["progress"], "completedChunks"), std::nan(""));
    const std::optional<std::string> message = attempt["message"] && attempt["message"]->string()
                                                   ? std::optional(*attempt["message"]->string())
                                                   : std::nullopt;
    const auto wording = [&](double declined, std::string_view phase) -> std::optional<std::string> {
        // Numbers the wording function will not accept count as no match, so one bad phase does
        // not end the search.
        try {
            return MeetingCategoryAnalysis::refusalMessage(declined, total, completed, phase);
        } catch (...) {
            return std::nullopt;
        }
    };
    // Once this member is present it alone decides. A malformed list gives no message and does not
    // fall back to reading the older text.
    if (const JSValue* refused = attempt["refusedSections"]) {
        const JSValue::Array* sections = refused->array();
        if (!sections || sections->empty() || sections->size() > 256) return std::nullopt;
        double previous = 0;
        for (const JSValue& section : *sections) {
            const JSValue* chunk = section.object() ? section["chunkNumber"] : nullptr;
            if (!section.object() || !JSValue::isText(section["code"], "generation_refusal") || !chunk ||
                !chunk->number())
                return std::nullopt;
            const double number = *chunk->number();
            // Chunk numbers must be whole, at least 1, no more than the total and strictly rising,
            // which also rules out duplicates. The size of the list can then stand for the number
            // of declined sections.
            if (number != std::trunc(number) || number < 1 || number > 9'007'199'254'740'991.0 || !(number <= total) ||
                number <= previous)
                return std::nullopt;
            previous = number;
        }
        const double declined = static_cast<double>(sections->size());
        // A stored message is kept when it equals one of the known wordings for these counts. Any
        // other text is replaced by a wording built from the counts.
        if (message) {
            for (std::string_view phase : kRefusalPhases)
                if (wording(declined, phase) == message) return message;
        }
        // Finished means every section is accounted for: with 8 in total and 2 declined, 6
        // completed gives 6 + 2 = 8, while 5 completed leaves one open and is worded as failed.
        const bool finished = JSValue::isText(attempt["status"], "incomplete") && completed + declined == total;
        return wording(declined, finished ? "finished" : "failed");
    }
    if (!message) return std::nullopt;
    // Without a list the counts have to come from the message itself, and its total must agree
    // with the attempt's progress.
    const auto legacy = legacyRefusal(*message);
    if (!legacy || legacy->second != total) return std::nullopt;
    const double declined = legacy->first;
    const std::string line = "Apple declined to categorize " + JSNumber::string(declined) + " of " +
                             JSNumber::string(total) + " transcript sections.";
    const std::string tail = "No new category suggestion was saved. Your saved category is unchanged.";
    // The parsed numbers are put back into each current and older wording, and the stored text is
    // returned only on an exact match. A message that merely contains the refusal phrase is not
    // shown.
    for (std::string_view phase : kRefusalPhases) {
        if (wording(declined, phase) == message) return message;
        std::string older;
        if (phase == "finished") {
            older = line + " " + tail;
        } else {
            const char* lead = phase == "cancelled" ? "Categorization was cancelled."
                               : phase == "timeout" ? "Categorization reached its 10-minute limit."
                               : phase == "failed"  ? "Categorization stopped after another error."
                                                    : "Categorization stopped because a result could not be saved.";
            older = std::string(lead) + " " + line + " " + JSNumber::string(completed) + " of " +
                    JSNumber::string(total) + " sections were categorized. " + tail;
        }
        if (older == *message) return message;
    }
    return std::nullopt;
}

// Finds the declined and total counts in a refusal sentence: "Apple declined to categorize 2 of 8
// transcript sections." gives 2 and 8. The sentence may stand anywhere in the text.
std::optional<std::pair<double, double>> MeetingAnalysisJobs::legacyRefusal(std::string_view text) {
    static constexpr std::string_view phrase = "Apple declined to categorize ";
    static constexpr std::string_view ending = " transcript sections.";
    // Moves the position past the digits it reads, and gives nothing when there are none. Adding
    // up in a double means a very long run loses precision instead of overflowing an integer.
    const auto digits = [&](std::size_t& at) -> std::optional<double> {
        const std::size_t begin = at;
        double value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') value = value * 10 + (text[at++] - '0');
        if (at == begin) return std::nullopt;
        return value;
    };
    // An occurrence that does not parse is skipped and the search goes on one character later, so
    // a broken first sentence does not hide a complete one after it.
    for (std::size_t found = text.find(phrase); found != std::string_view::npos; found = text.find(phrase, found + 1)) {
        std::size_t at = found + phrase.size();
        const auto declined = digits(at);
        if (!declined || text.substr(at, 4) != " of ") continue;
        at += 4;
        const auto total = digits(at);
        if (!total || text.substr(at, ending.size()) != ending) continue;
        return std::pair{*declined, *total};
    }
    return std::nullopt;
}

}  // namespace orvane
