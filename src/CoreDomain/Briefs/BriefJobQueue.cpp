/*
 * Runs saved brief jobs one at a time and keeps each job's record in step with how far its run
 * got. initialize() takes the folder lease and repairs leftover records; after that, dispatch()
 * claims one queued job and hands it to a run thread, where the executor does the work and
 * finish() or settle() writes the outcome. The claimed job is shared as `active_`, whose flags
 * tell whether a request or a checkpoint reuse had begun and so whether the job may go back to the
 * queue. Cancelling and closing signal that run and wait for its `settled` signal instead of
 * writing its record themselves. State is saved before the matching in-memory flag is set, so a
 * process that stops midway leaves a record recover() can interpret.
 */
#include "CoreDomain/Briefs/BriefJobQueue.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "CoreDomain/Briefs/BriefJobDomain.hpp"
#include "CoreDomain/Briefs/BriefJobsError.hpp"
#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreDomain/Briefs/MeetingNotesError.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

using BriefJobDomain::contains;

namespace {

// Saved by recover() for a job on a disabled target that was still recording, queued or preparing;
// a dispatched job gets the dispatch text instead, since its request may have gone out.
constexpr const char* offlineRecovered =
    "Cloud briefs are unavailable in this offline phase. This job was not sent. Retry explicitly in a later "
    "cloud-capable phase.";
constexpr const char* cloudRetryRequired =
    "This cloud brief was waiting when processing stopped. No transcript was sent for this attempt. Choose Retry to "
    "start it explicitly.";
constexpr const char* recordingInterrupted =
    "The app closed before this recording was ready. Generate a brief manually after checking the saved transcript.";
// Used both by recover() and by settle(), for a job whose checkpoint reuse was recorded but which
// has no matching saved result that counts as unsent.
constexpr const char* checkpointInterrupted =
    "Checkpoint reuse was interrupted. Saved work was retained. Review the brief and retry explicitly; no new provider "
    "request was recorded.";
constexpr const char* dispatchInterrupted =
    "This request may have reached the provider. Check the saved result before choosing Retry.";
constexpr const char* genericPreparation =
    "The brief could not be prepared. Check the transcript and provider connection, then try again.";

// "preparing" counts as unstarted because a run moves the record to "dispatched" through
// markDispatched, so a record still in "preparing" has no dispatch recorded.
bool unstarted(std::string_view state) { return state == "recording" || state == "queued" || state == "preparing"; }

// A state read as a string: a non-string state is no state.
std::string_view stateOf(const JSValue& job) { return job.stringMemberOr("state", ""); }

// Thrown inside a store update to leave the record as it is.
struct Unchanged {};

// The queue whose run the calling thread is, which cannot wait for itself.
thread_local const BriefJobQueue* runningQueue = nullptr;

// Swallows failures because it is called from the noexcept close() and at the end of a run, where
// nobody could handle them. The folder lock is taken here, so callers need not hold it.
void releaseLease(BriefJobStore& store) noexcept {
    try {
        MutexLock guard(store.folder().lock);
        store.folder().releaseLease();
    } catch (...) {
    }
}

}  // namespace

// The executor is held weakly: the queue does not keep it alive, and each use locks the pointer
// and copes with it being gone.
BriefJobQueue::BriefJobQueue(std::shared_ptr<BriefJobStore> store, std::weak_ptr<BriefJobExecutor> executor,
                             Options options)
    : store_(std::move(store)), executor_(std::move(executor)), options_(std::move(options)) {}

JSValue BriefJobQueue::error(std::string_view code, std::string_view message) {
    return JSValue::obj({{"code", JSValue(code)}, {"message", JSValue(message)}});
}

// Tells whether a result is believable for a job with no dispatch recorded. Failed and cancelled
// results pass; a completed one passes only when completedFromCheckpoints is the boolean true. So
// {state: "completed"} alone gives false, and a missing or non-string state gives false as well.
bool BriefJobQueue::unsent(const JSValue& result) {
    const std::string_view state = stateOf(result);
    if (!result["state"] || !result["state"]->string()) return false;
    if (state == "failed" || state == "cancelled") return true;
    const JSValue* fromCheckpoints = result["completedFromCheckpoints"];
    return state == "completed" && fromCheckpoints && fromCheckpoints->boolean() == true;
}

// Makes a failure fit to be stored and shown: a code that isErrorCode() rejects becomes
// "preparation-failed", and the message is cut to a prefix of 400 before it is filtered.
JSValue BriefJobQueue::safePreparationError(const BriefJobPreparationError& failure) {
    const std::string code = AnalysisJobDomain::isErrorCode(failure.code) ? failure.code : "preparation-failed";
    const std::string cut = JSText::prefix(failure.message(), 400);
    std::string message;
    message.reserve(cut.size());
    for (std::size_t at = 0; at < cut.size();) {
        // Walks by whole scalars so a multi-byte character is never split. A flagged scalar
        // becomes one space whatever its length, for example three bytes shrink to one, so the
        // output never outgrows the reserved size.
        const DecodedScalar scalar = decodeScalar(cut, at);
        const std::string_view piece(cut.data() + at, scalar.length);
        if (JSText::hasControlFormatOrBreak(piece))
            message.push_back(' ');
        else
            message.append(piece);
        at += scalar.length;
    }
    return error(code, message);
}

// Chooses the error for a run that failed before anything was sent. Only the two exception types
// named here may put their own text into the record; others are logged and replaced by the generic
// text.
JSValue BriefJobQueue::unsentError(const std::exception_ptr& failure) {
    std::optional<std::string> message;
    try {
        std::rethrow_exception(failure);
    } catch (const GenerationProviderError& error) {
        message = error.message();
    } catch (const MeetingNotesError& error) {
        message = error.message();
    } catch (...) {
        CoreBoundaryLog::caught("brief_preparation_failed", "preparing a brief");
    }
    if (message) {
        // A message that is blank after trimming falls through to the generic text, so the record
        // never carries an empty explanation.
        std::string trimmed = JSText::trim(*message);
        if (!trimmed.empty())
            return safePreparationError(BriefJobPreparationError("preparation-failed", trimmed, false));
    }
    return error("preparation-failed", genericPreparation);
}

std::string BriefJobQueue::isoNow(double offsetMs) const {
    const double at = std::floor(options_.nowMs() + offsetMs);
    // Converting a double outside the int64 range is undefined behaviour, so NaN, infinities and
    // values beyond 9.2e18, just under the int64 limit of about 9.223e18, are refused before the
    // cast.
    if (!std::isfinite(at) || at < -9.2e18 || at > 9.2e18) throw BriefJobsError(unavailableMessage);
    return JSText::iso(static_cast<std::int64_t>(at));
}

bool BriefJobQueue::disabled(const JSValue& job) const {
    return contains(options_.disabledTargets, job.stringMemberOr("targetId", ""));
}

// Returns the records as they stood under the folder lock, or an empty list when there is no
// snapshot. They can be outdated as soon as the lock is released, so callers that act on a job
// read it again first.
std::vector<JSValue> BriefJobQueue::jobs() {
    MutexLock guard(store_->folder().lock);
    auto snapshot = store_->read();
    return snapshot ? std::move(snapshot->jobs) : std::vector<JSValue>();
}

// Applies the pairs to the record as stored now, not to a caller's older copy, so fields not named
// here keep their latest values. updatedAt is set last and therefore wins over a pair of the same
// name.
JSValue BriefJobQueue::change(const std::string& id, const Pairs& pairs) {
    return store_->update(id, [&](const JSValue& stored) {
        JSValue next = stored;
        JSObject& object = *next.object();
        for (const auto& [key, value] : pairs) object.set(key, value);
        object.set("updatedAt", JSValue(isoNow()));
        return next;
    });
}

// Throws unless initialisation succeeded and the queue is neither closed nor faulted. The two
// locks are taken one after the other, so the answer holds only for that moment; dispatch() checks
// closed_ and fault_ again when it claims a job.
void BriefJobQueue::assertRunning() {
    {
        MutexLock guard(readinessLock_);
        if (!initialized_ || closedReady_) throw BriefJobsError(unavailableMessage);
    }
    MutexLock guard(lock_);
    if (closed_) throw BriefJobsError(unavailableMessage);
    if (fault_) throw BriefJobsError(faultMessage);
}

// One caller does the work while others wait. When it ends, a waiter returns if it succeeded, or
// takes the work over if it failed; once closing has begun, callers get the stopped error.
void BriefJobQueue::initialize() {
    MutexLock ready(readinessLock_);
    for (;;) {
        if (closedReady_) throw BriefJobsError(stoppedMessage);
        if (initialized_) return;
        if (!initializing_) break;
        ready.wait(readiness_);
    }
    initializing_ = true;
    // Unlocked during the lease and the repair so that beginClose() can still set closedReady_ and
    // close() can time out instead of blocking on this lock.
    ready.unlock();
    std::exception_ptr failure;
    try {
        {
            MutexLock guard(store_->folder().lock);
            store_->folder().acquireLease();
        }
        // A separate try, so the lease is given back here only when it was really acquired; a
        // failing acquireLease() lands in the outer handler, which has nothing to release.
        try {
            recover();
        } catch (...) {
            failure = std::current_exception();
            releaseLease(*store_);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    ready.lock();
    if (!failure) initialized_ = true;
    initializing_ = false;
    // Clearing initializing_ and taking over the debt happen under one lock. close() therefore
    // either sees the initialisation finished or leaves a debt that is read here.
    const bool owesLease = std::exchange(leaseOwedByInitialize_, false);
    readiness_.notify_all();
    ready.unlock();
    // On failure the lease was never taken or has already been released above, so a debt left by
    // close() needs no second release.
    if (failure) std::rethrow_exception(failure);
    if (owesLease) releaseLease(*store_);
}

// An executor that is gone, a lookup that throws and a job without a result all give nullopt, so
// callers take the same "no result" path for each.
std::optional<JSValue> BriefJobQueue::savedResult(const JSValue& job) noexcept {
    try {
        auto executor = executor_.lock();
        if (!executor) return std::nullopt;
        return executor->getResult(job);
    } catch (...) {
        return std::nullopt;
    }
}

// Repairs each leftover record once, and the order of the branches decides. A preparing job on a
// disabled target fails even if checkpoint reuse had started; on an explicit-retry target it fails
// with "cloud-retry-required"; on another target, with no reuse recorded, it is queued again.
// States not named here are left alone.
void BriefJobQueue::recover() {
    for (const JSValue& job : jobs()) {
        const std::string id(job.stringMemberOr("id", ""));
        const std::string_view state = stateOf(job);
        const std::string_view target = job.stringMemberOr("targetId", "");
        if (contains(options_.disabledTargets, target) && unstarted(state)) {
            change(id, {{"state", JSValue("failed")}, {"error", error("offline-phase", offlineRecovered)}});
        } else if (contains(options_.explicitRetryRecoveredTargets, target) &&
                   (state == "queued" || state == "preparing")) {
            change(id, {{"state", JSValue("failed")}, {"error", error("cloud-retry-required", cloudRetryRequired)}});
        } else if (state == "recording") {
            change(id, {{"state", JSValue("interrupted")},
                        {"error", error("recording-interrupted", recordingInterrupted)}});
        } else if (state == "preparing" && job["checkpointReuseStarted"] &&
                   job["checkpointReuseStarted"]->boolean() == true) {
            // No dispatch was recorded for this job, so a saved result must also pass unsent().
            // The dispatched branch below accepts any matching result, because there a request may
            // really have been made.
            auto result = savedResult(job);
            if (result && BriefJobDomain::matchesResult(job, *result) && unsent(*result))
                finish(job, *result);
            else
                change(id, {{"state", JSValue("interrupted")},
                            {"error", error("checkpoint-reuse-interrupted", checkpointInterrupted)}});
        } else if (state == "preparing") {
            // Neither a dispatch nor a checkpoint reuse was recorded, so the job can start over
            // without the user's say.
            change(id, {{"state", JSValue("queued")}});
        } else if (state == "dispatched") {
            auto result = savedResult(job);
            if (result && BriefJobDomain::matchesResult(job, *result))
                finish(job, *result);
            else
                change(id, {{"state", JSValue("interrupted")},
                            {"error", error("dispatch-interrupted", dispatchInterrupted)}});
        }
    }
}

// Writes a result into its job's record and refuses one that does not match the job. Callers in
// recover() and settle() test the match first, so a mismatch there leads to "interrupted" rather
// than to an exception.
JSValue BriefJobQueue::finish(const JSValue& job, const JSValue& result) {
    if (!BriefJobDomain::matchesResult(job, result)) throw BriefJobsError(resultMismatchMessage);
    Pairs pairs{{"state", result["state"] ? *result["state"] : JSValue(nullptr)}};
    if (const JSValue* resultId = result["resultId"]) pairs.emplace_back("resultId", *resultId);
    if (const JSValue* failure = result["error"]) pairs.emplace_back("error", *failure);
    if (BriefJobDomain::truthy(result["completedFromCheckpoints"]))
        pairs.emplace_back("completedFromCheckpoints", JSValue(true));
    // A requeued job can still carry the error and notBefore of an earlier try. Unless the result
    // brings its own error the old one is unset, and notBefore is unset in either case, so a
    // completed job shows no stale failure.
    const bool keepError = result["error"] != nullptr;
    return store_->update(std::string(job.stringMemberOr("id", "")), [&](const JSValue& stored) {
        JSValue next = stored;
        JSObject& object = *next.object();
        for (const auto& [key, value] : pairs) object.set(key, value);
        object.set("updatedAt", JSValue(isoNow()));
        if (!keepError) object.set("error", std::nullopt);
        object.set("notBefore", std::nullopt);
        return next;
    });
}

// Accepts a job still being recorded, which waits until finalize() queues it, or one that is ready
// to run. A disabled target is refused before anything is stored.
std::pair<JSValue, bool> BriefJobQueue::enqueue(const JSValue& job) {
    assertRunning();
    if (disabled(job)) throw BriefJobsError(cloudOfflineMessage);
    const std::string_view state = stateOf(job);
    if (state != "recording" && state != "queued") throw BriefJobsError(newStateMessage);
    return store_->create(job);
}

// Stores a record that will not run by itself: dispatch() picks only queued jobs, and recover()
// has no branch for "skipped".
void BriefJobQueue::recordSkipped(const JSValue& job) {
    assertRunning();
    if (stateOf(job) != "skipped") throw BriefJobsError(skippedMessage);
    store_->create(job);
}

// Moves a job from recording to queued once its transcript is known, and may be repeated with the
// same values.
JSValue BriefJobQueue::finalize(const std::string& id, const std::string& transcriptSha256,
                                const std::optional<std::string>& transcriptRevisionId) {
    assertRunning();
    const JSValue hash(transcriptSha256);
    std::optional<JSValue> revision;
    if (transcriptRevisionId) revision = JSValue(*transcriptRevisionId);
    return store_->update(id, [&](const JSValue& stored) {
        if (stateOf(stored) == "recording") {
            JSValue next = stored;
            JSObject& object = *next.object();
            object.set("transcriptSha256", hash);
            if (revision) object.set("transcriptRevisionId", *revision);
            object.set("state", JSValue("queued"));
            object.set("updatedAt", JSValue(isoNow()));
            return next;
        }
        // The job has left "recording". The same hash and revision return the stored record
        // unchanged, even if the job has since run; with "h1" stored, a second call with "h1"
        // succeeds while "h2" throws. A revision must be absent on both sides or equal on both.
        const JSValue* storedHash = stored["transcriptSha256"];
        if (storedHash && JSValue::printsAlike(*storedHash, hash) &&
            JSValue::bothAbsentOrPrintAlike(stored["transcriptRevisionId"], revision ? &*revision : nullptr))
            return stored;
        throw BriefJobsError(finalizedMessage);
    });
}

// Only keeps dispatch() from claiming a new job; a run already under way goes on.
void BriefJobQueue::setRecording(bool recording) {
    MutexLock guard(lock_);
    recording_ = recording;
}

// Claims at most one job and starts its thread. An idle answer carries a wake time only when the
// queued jobs found are waiting on a notBefore.
BriefJobQueue::Dispatch BriefJobQueue::dispatch(const std::string& taskId) {
    assertRunning();
    for (;;) {
        // The queued jobs with their sort keys, read once before sorting.
        struct Queued {
            std::string_view createdAt;
            std::string_view id;
            const JSValue* job;
        };
        // The sort entries and `candidate` point into this vector, so it must stay unchanged and
        // alive until the claim has copied the id.
        const std::vector<JSValue> all = jobs();
        std::vector<Queued> queued;
        for (const JSValue& job : all)
            if (JSValue::isText(job["state"], "queued"))
                queued.push_back({job.stringMemberOr("createdAt", ""), job.stringMemberOr("id", ""), &job});
        // Oldest first by createdAt, compared as text, then by id, so jobs created at the same
        // moment run in a fixed order.
        std::stable_sort(queued.begin(), queued.end(), [](const Queued& a, const Queued& b) {
            if (a.createdAt != b.createdAt) return a.createdAt < b.createdAt;
            return a.id < b.id;
        });
        const double now = options_.nowMs();
        const JSValue* candidate = nullptr;
        std::optional<double> soonest;
        // Takes the first job in order that may run now. With now at 1000, a job due at 5000 and
        // one due at 3000 give a wake time of 2000, but a younger job without notBefore is taken
        // at once instead.
        for (const Queued& entry : queued) {
            const JSValue& job = *entry.job;
            const JSValue* notBefore = job["notBefore"];
            if (!notBefore) {
                candidate = &job;
                break;
            }
            const auto at = notBefore->string() ? JSText::epochMs(*notBefore->string()) : std::nullopt;
            // A notBefore that is not a readable time makes the job neither a candidate nor a
            // reason to wake.
            if (!at) continue;
            if (now >= static_cast<double>(*at)) {
                candidate = &job;
                break;
            }
            if (!soonest || *at < *soonest) soonest = static_cast<double>(*at);
        }
        if (!candidate) {
            if (!soonest) return Dispatch::idle();
            // At least one millisecond, so a remainder such as 0.4 does not make the caller wake
            // before the job is due.
            return Dispatch::idle(std::max(*soonest - now, 1.0));
        }

        std::shared_ptr<Active> claimed;
        {
            MutexLock guard(lock_);
            // Checked under the lock that also guards the claim, so of two concurrent calls only
            // one can set active_. The other conditions may have changed since assertRunning().
            if (closed_ || recording_ || holds_ > 0 || fault_ || active_) return Dispatch::idle();
            const std::string id(candidate->stringMemberOr("id", ""));
            // Read again with lock_ held, because the listing was made without it.
            // cancelMatching() runs under the same lock, so a cancel either finds the claim in
            // active_ or has already changed the record. If the job is no longer queued, the outer
            // loop starts over with a new listing.
            auto fresh = store_->get(id);
            if (!fresh || !JSValue::isText((*fresh)["state"], "queued")) continue;
            claimed = std::make_shared<Active>();
            claimed->job = std::move(*fresh);
            claimed->id = id;
            const JSValue* reuse = claimed->job["checkpointReuseStarted"];
            claimed->checkpointReuseStarted = reuse && reuse->boolean() == true;
            active_ = claimed;
        }
        try {
            // Shares the queue and so its store: close() waits for the run only
            // closeWaitMs, and a run that outlasts it still writes its outcome.
            WorkThread::start("orvane.brief-jobs.run", runStackBytes,
                              [self = shared_from_this(), claimed, taskId, ended = options_.ended] {
                                  runningQueue = self.get();
                                  // execute() has cleared active_ by the time it returns, so a
                                  // dispatch made from `ended` is not turned away because of this
                                  // run.
                                  self->execute(claimed);
                                  try {
                                      if (ended) ended(taskId);
                                  } catch (const std::exception& failure) {
                                      CoreLog::log("brief_job_ended_failed", "error", {{"error", failure.what()}});
                                  }
                              })
                .detach();
        } catch (...) {
            // A run that never starts must not hold the claim: the job stays queued.
            MutexLock guard(lock_);
            if (active_ == claimed) active_.reset();
            throw;
        }
        return Dispatch::startedRun();
    }
}

// Builds the callbacks through which the executor reports progress during run(). They keep the
// record and the flags in `active` together, which settle() later relies on.
BriefJobControls BriefJobQueue::controls(const std::shared_ptr<Active>& active) {
    BriefJobControls out;
    // They run inside the run, which holds the queue.
    out.markDispatched = [this, active] {
        if (active->cancellation->isCancelled()) throw MeetingBriefAborted();
        {
            MutexLock guard(lock_);
            if (disabled(active->job)) throw BriefJobsError(cloudOfflineMessage);
        }
        // A second caller waits here until the first one's write is done and then returns on
        // `dispatched`, so the executor cannot go on while the record is still being saved.
        MutexLock once(active->dispatchOnce);
        {
            MutexLock guard(lock_);
            if (active->dispatched) return;
            // Covers the time of the write: deferUndispatched() sees it and leaves the run alone,
            // although `dispatched` is still false.
            active->dispatching = true;
        }
        // Saved before the flag is set. If the write throws, `dispatched` stays false and the
        // exception goes to the executor, which has then had no permission to send.
        JSValue job = change(active->id, {{"state", JSValue("dispatched")}});
        {
            MutexLock guard(lock_);
            active->job = std::move(job);
            active->dispatched = true;
        }
        // A cancel may have arrived during the write. The executor is stopped here, but the job
        // now counts as dispatched, so settle() will not put it back in the queue.
        if (active->cancellation->isCancelled()) throw MeetingBriefAborted();
    };
    out.markCheckpointReuseStarted = [this, active] {
        if (active->cancellation->isCancelled()) throw MeetingBriefAborted();
        {
            MutexLock guard(lock_);
            // Repeated calls do nothing, and once a request was dispatched the weaker mark adds
            // nothing. Otherwise reuse is allowed just for a manual retry on the local target that
            // asked neither to start from the beginning nor for more output.
            if (active->checkpointReuseStarted || active->dispatched) return;
            const JSValue& job = active->job;
            if (!JSValue::isText(job["targetId"], "local-openai-compatible") ||
                !JSValue::isText(job["origin"], "manual") || !BriefJobDomain::truthy(job["retryOf"]) ||
                BriefJobDomain::truthy(job["retryFromBeginning"]) || BriefJobDomain::truthy(job["retryWithMoreOutput"]))
                throw BriefJobsError(reuseMismatchMessage);
            // Plays the same part as `dispatching`: it keeps the run from being deferred while the
            // mark is being written.
            active->checkpointing = true;
        }
        JSValue job = change(active->id, {{"checkpointReuseStarted", JSValue(true)}});
        {
            MutexLock guard(lock_);
            active->job = std::move(job);
            active->checkpointReuseStarted = true;
        }
        if (active->cancellation->isCancelled()) throw MeetingBriefAborted();
    };
    // True when the run is stopped by closing or deferral, not by a user's cancel, and nothing was
    // sent or reused. These are the conditions under which settle() queues the job again.
    out.shouldPreserveUnsent = [this, active] {
        MutexLock guard(lock_);
        return (closed_ || active->deferred) && !active->dispatched && !active->checkpointReuseStarted &&
               !active->cancel;
    };
    return out;
}

// Body of the run thread. An exception from any step is kept and handed to settle() after the try
// block, so success and failure both pass through the same clean-up at the end.
void BriefJobQueue::execute(const std::shared_ptr<Active>& active) {
    std::exception_ptr failure;
    try {
        JSValue preparing = change(active->id, {{"state", JSValue("preparing")}});
        JSValue job;
        {
            MutexLock guard(lock_);
            active->job = std::move(preparing);
            job = active->job;
        }
        auto executor = executor_.lock();
        if (!executor) throw BriefJobsError(unavailableMessage);
        executor->prepare(job, active->cancellation);
        if (active->cancellation->isCancelled()) throw MeetingBriefAborted();
        const BriefJobControls runControls = controls(active);
        const JSValue result = executor->run(job, active->cancellation, runControls);
        // Drops the strong reference before the outcome is saved, so the run no longer keeps the
        // executor alive.
        executor.reset();
        bool dispatched = false;
        {
            // Read again because the callbacks replace active->job while run() is working; the
            // copy taken before it may lack the dispatched state.
            MutexLock guard(lock_);
            dispatched = active->dispatched;
            job = active->job;
        }
        // A result that claims finished work needs a recorded dispatch. Completed, not from
        // checkpoints and with `dispatched` false is rejected here and goes to settle() as a
        // failure.
        if (!((dispatched || unsent(result)) && BriefJobDomain::matchesResult(job, result)))
            throw BriefJobsError(invalidResultMessage);
        finish(job, result);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            settle(active, failure);
        } catch (const std::exception& error) {
            CoreLog::log("brief_job_settle_failed", "error", {{"error", error.what()}});
            MutexLock guard(lock_);
            // The outcome could not be saved, so the record no longer reflects what happened. From
            // here on assertRunning() throws and dispatch() claims nothing; nothing in this class
            // resets the flag.
            fault_ = true;
        } catch (...) {
            MutexLock guard(lock_);
            fault_ = true;
        }
    }
    bool owesLease = false;
    {
        // Clearing the claim and reading the debt under one lock matches close(), which checks
        // active_ and sets the debt under it too, so exactly one of them releases the lease.
        MutexLock guard(lock_);
        if (active_ == active) active_.reset();
        owesLease = std::exchange(leaseOwedByRun_, false);
    }
    // Signalled after active_ is cleared, so a woken cancelLoop() looks at the stored record
    // instead of finding this run again.
    active->settled->cancel();
    if (owesLease) releaseLease(*store_);
}

// Decides the final state of a failed run. The order matters: a usable saved result comes first,
// then a cancel, then requeueing for closing or deferral, then the failure itself.
void BriefJobQueue::settle(const std::shared_ptr<Active>& active, const std::exception_ptr& failure) {
    JSValue job;
    bool dispatched, reuse, cancel, deferred, closed;
    {
        MutexLock guard(lock_);
        job = active->job;
        dispatched = active->dispatched;
        reuse = active->checkpointReuseStarted;
        cancel = active->cancel;
        deferred = active->deferred;
        closed = closed_;
    }
    const bool sent = dispatched || reuse;
    // Work that reached the provider or the checkpoints may have finished despite the exception,
    // so its saved result is kept even when the user cancelled.
    if (sent) {
        auto result = savedResult(job);
        if (result && BriefJobDomain::matchesResult(job, *result) && (dispatched || unsent(*result))) {
            finish(job, *result);
            return;
        }
    }
    if (cancel) {
        change(active->id, {{"state", JSValue("cancelled")}, {"error", error("cancelled", cancelledRunMessage)}});
        return;
    }
    if ((deferred || closed) && !sent) {
        change(active->id, {{"state", JSValue("queued")}});
        return;
    }
    if (!sent) {
        try {
            std::rethrow_exception(failure);
        } catch (const BriefJobPreparationError& error) {
            // Allows two automatic retries: a missing count is stored as 1, then 1 becomes 2, and
            // at 2 the job fails. Each retry is held back by retryDelayMs through notBefore, which
            // dispatch() honours.
            const auto count = job.numberMember("preDispatchRetries");
            if (error.transient && !(count && *count >= 2)) {
                change(active->id, {{"state", JSValue("queued")},
                                    {"preDispatchRetries", JSValue(count ? *count + 1 : 1.0)},
                                    {"notBefore", JSValue(isoNow(options_.retryDelayMs))},
                                    {"error", safePreparationError(error)}});
                return;
            }
            // An automatic job without a usable transcript is nothing the user asked for, so it
            // ends as skipped; the same error on a manual job is a failure.
            const bool skip = JSValue::isText(job["origin"], "automatic") &&
                              (error.code == "empty-transcript" || error.code == "incomplete-transcript");
            change(active->id,
                   {{"state", JSValue(skip ? "skipped" : "failed")}, {"error", safePreparationError(error)}});
            return;
        } catch (...) {
        }
        change(active->id, {{"state", JSValue("failed")}, {"error", unsentError(failure)}});
        return;
    }
    // Something was started and no usable result was found. Queueing it again could repeat a
    // request, so it waits for an explicit retry.
    change(active->id, {{"state", JSValue("interrupted")},
                        {"error", dispatched ? error("dispatch-interrupted", dispatchInterrupted)
                                             : error("checkpoint-reuse-interrupted", checkpointInterrupted)}});
}

// Marks the queue closed under each lock in turn, wakes callers waiting in initialize() so they
// can throw, and cancels the active run after both locks are released. It does not wait.
void BriefJobQueue::beginClose() noexcept {
    std::shared_ptr<Active> active;
    {
        MutexLock guard(lock_);
        closed_ = true;
        active = active_;
    }
    {
        MutexLock guard(readinessLock_);
        closedReady_ = true;
        readiness_.notify_all();
    }
    if (active) active->cancellation->cancel();
}

void BriefJobQueue::close() noexcept {
    beginClose();
    // Read once closed: a dispatch that claimed a job just before would
    // otherwise leave a run using this queue after close() returned.
    std::shared_ptr<Active> active;
    {
        MutexLock guard(lock_);
        active = active_;
    }
    using Milliseconds = std::chrono::duration<double, std::milli>;
    // An infinite or NaN setting means no wait, a negative one becomes 0, and the cap of
    // 86,400,000 ms, one day, keeps the duration conversion from overflowing.
    const double bound = std::isfinite(options_.closeWaitMs) ? std::max(options_.closeWaitMs, 0.0) : 0.0;
    const auto wait =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(Milliseconds(std::min(bound, 86'400'000.0)));
    // The run thread is the one that signals `settled`, so waiting on it from that thread would
    // just use up the whole bound.
    if (active && runningQueue != this) {
        const WorkClock& clock = active->settled->clock();
        active->settled->wait(clock.now() + std::chrono::duration_cast<WorkClock::TimePoint::duration>(wait));
    }
    {
        MutexLock ready(readinessLock_);
        const auto deadline = ready.deadlineAfter(wait);
        bool settled = true;
        while (initializing_) {
            // The loop absorbs spurious wake-ups. On a timeout the flag is read once more, since
            // the initialisation may have ended just at the deadline.
            if (ready.waitUntil(readiness_, deadline) == std::cv_status::timeout) {
                settled = !initializing_;
                break;
            }
        }
        if (!settled) {
            // The initialisation holds the queue and finds it closed when it
            // ends: it gives the lease back then.
            leaseOwedByInitialize_ = true;
            ready.unlock();
            CoreLog::log("brief_queue_close_unready", "warning");
            return;
        }
    }
    {
        // A run still under way writes to the folder after this: it gives the
        // lease back once its outcome is written.
        MutexLock guard(lock_);
        // closed_ stops new claims, so a run still active is the one read above. This also covers
        // close() called from within the run itself, which did not wait.
        if (active_ && active_ == active) {
            leaseOwedByRun_ = true;
            return;
        }
    }
    releaseLease(*store_);
}

// Waits without an overall limit, in steps of 60 seconds, until the run has written its outcome.
// It must not be called on the run's own thread, which is the one that gives the signal.
void BriefJobQueue::waitSettled(const Active& active) {
    const WorkClock& clock = active.settled->clock();
    while (!active.settled->wait(clock.now() + std::chrono::seconds(60))) {
    }
}

// Called with `lock_` held.
std::shared_ptr<BriefJobQueue::Active> BriefJobQueue::cancelMatching(const std::string& id, bool unstartedOnly) {
    // A running job is only flagged and returned: its run writes the record, and the caller
    // cancels it and waits. For a job that is not running, the record is changed here and nullptr
    // says nothing is left to wait for.
    if (active_ && active_->id == id) {
        active_->cancel = true;
        return active_;
    }
    auto job = store_->get(id);
    if (!job || !BriefJobDomain::isLive(stateOf(*job))) return nullptr;
    try {
        store_->update(id, [&](const JSValue& stored) {
            const std::string_view state = stateOf(stored);
            // A job that moved on since it was read is left as it now is.
            if (!BriefJobDomain::isLive(state) || (unstartedOnly && state == "dispatched")) throw Unchanged();
            JSValue next = stored;
            JSObject& object = *next.object();
            object.set("state", JSValue("cancelled"));
            object.set("updatedAt", JSValue(isoNow()));
            object.set("error", error("cancelled", cancelledMessage));
            return next;
        });
    } catch (const Unchanged&) {
    }
    return nullptr;
}

// Repeats because a run may have read its flags just before `cancel` was set and then put the job
// back to queued; the next pass finds no active run and cancels that record. lock_ is released
// before waiting, since the run needs it to finish.
void BriefJobQueue::cancelLoop(const std::string& id, bool unstartedOnly) {
    for (;;) {
        std::shared_ptr<Active> active;
        {
            MutexLock guard(lock_);
            active = cancelMatching(id, unstartedOnly);
        }
        if (!active) return;
        active->cancellation->cancel();
        waitSettled(*active);
    }
}

// An unknown id or a job that is no longer live is ignored without an error.
void BriefJobQueue::cancel(const std::string& id) {
    auto job = store_->get(id);
    if (!job || !BriefJobDomain::isLive(stateOf(*job))) return;
    cancelLoop(id, false);
}

// Cancels automatic jobs that have not been sent, except those of calendar scope. holds_ is a
// counter, so overlapping calls each keep dispatch() idle until the last one ends.
void BriefJobQueue::cancelUnstartedAutomatic() {
    {
        MutexLock guard(lock_);
        ++holds_;
    }
    std::exception_ptr failure;
    try {
        for (const JSValue& job : jobs()) {
            if (!JSValue::isText(job["origin"], "automatic") || JSValue::isText(job["automaticScope"], "calendar") ||
                !unstarted(stateOf(job)))
                continue;
            const std::string id(job.stringMemberOr("id", ""));
            // Cancelling an earlier job can wait for a run to end, so the listing may be old by
            // now and the state is checked again.
            auto fresh = store_->get(id);
            if (!fresh || !BriefJobDomain::isLive(stateOf(*fresh)) || stateOf(*fresh) == "dispatched") continue;
            cancelLoop(id, true);
        }
    } catch (...) {
        // Kept until holds_ has been lowered; leaving early would block dispatch() for good.
        failure = std::current_exception();
    }
    {
        MutexLock guard(lock_);
        --holds_;
    }
    if (failure) std::rethrow_exception(failure);
}

// Cancels the live jobs of one target. The job running at the start is left for last, so the
// waiting ones are cancelled without first waiting for that run.
void BriefJobQueue::revokeProvider(const std::string& targetId) {
    std::string noted;
    {
        MutexLock guard(lock_);
        ++holds_;
        if (active_) noted = active_->id;
    }
    std::exception_ptr failure;
    try {
        for (const JSValue& job : jobs()) {
            const std::string id(job.stringMemberOr("id", ""));
            if (!JSValue::isText(job["targetId"], targetId) || id == noted) continue;
            auto fresh = store_->get(id);
            if (fresh && BriefJobDomain::isLive(stateOf(*fresh))) cancelLoop(id, false);
        }
        std::shared_ptr<Active> active;
        JSValue activeJob;
        {
            MutexLock guard(lock_);
            // Read again, because the run noted at the start may have ended during the loop. New
            // claims are held back by holds_ meanwhile.
            active = active_;
            if (active) activeJob = active->job;
        }
        if (active && JSValue::isText(activeJob["targetId"], targetId)) {
            auto record = store_->get(active->id);
            if (record && BriefJobDomain::isLive(stateOf(*record))) cancelLoop(active->id, false);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    {
        MutexLock guard(lock_);
        --holds_;
    }
    if (failure) std::rethrow_exception(failure);
}

// Stops a run that has not begun to send or reuse anything and marks it deferred, so settle() puts
// it back in the queue instead of failing it. A run with a mark being written, or one the user
// cancelled, is left as it is.
void BriefJobQueue::deferUndispatched() noexcept {
    std::shared_ptr<Active> taken;
    {
        MutexLock guard(lock_);
        if (active_ && !active_->dispatched && !active_->dispatching && !active_->checkpointReuseStarted &&
            !active_->checkpointing && !active_->cancel) {
            active_->deferred = true;
            taken = active_;
        }
    }
    if (taken) taken->cancellation->cancel();
}

}  // namespace orvane
