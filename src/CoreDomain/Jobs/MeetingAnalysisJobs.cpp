#include "CoreDomain/Jobs/MeetingAnalysisJobs.hpp"

#include <algorithm>

#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Jobs/AnalysisJobError.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobsText.hpp"
#include "CoreJS/JSTruthy.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

using analysis_jobs_text::taskOf;

MeetingAnalysisJobs::MeetingAnalysisJobs(Dependencies dependencies) : d_(std::move(dependencies)) {}

const JSValue& MeetingAnalysisJobs::versionChanged() {
    static const JSValue value = AnalysisJobDomain::error(
        "analysis-version-changed",
        "Speaker processing changed since this task was queued. Retry speakers to use the current version.");
    return value;
}

const JSValue& MeetingAnalysisJobs::preparationInterrupted() {
    static const JSValue value = AnalysisJobDomain::error(
        "preparation-interrupted", "Analysis stopped before processing was durably handed off. Retry this task.");
    return value;
}

const JSValue& MeetingAnalysisJobs::cancelledError() {
    static const JSValue value = AnalysisJobDomain::error("cancelled", "Meeting analysis was cancelled.");
    return value;
}

// --- store calls ---

std::vector<JSValue> MeetingAnalysisJobs::readJobs() {
    MutexLock guard(d_.store->folder().lock);
    auto snapshot = d_.store->read();
    return snapshot ? std::move(snapshot->jobs) : std::vector<JSValue>{};
}

std::optional<std::vector<JSValue>> MeetingAnalysisJobs::readTitleJobs() {
    MutexLock guard(d_.store->folder().lock);
    auto snapshot = d_.store->read();
    return snapshot ? std::move(snapshot->titleJobs) : std::nullopt;
}

std::optional<JSValue> MeetingAnalysisJobs::getJob(const std::string& id) {
    MutexLock guard(d_.store->folder().lock);
    return d_.store->get(id);
}

JSValue MeetingAnalysisJobs::updateJob(const std::string& id, const AnalysisJobStore::Change& change) {
    MutexLock guard(d_.store->folder().lock);
    return d_.store->update(id, change);
}

JSValue MeetingAnalysisJobs::createJob(const JSValue& job) {
    MutexLock guard(d_.store->folder().lock);
    return d_.store->create(job).first;
}

// --- readiness gate and opening ---

void MeetingAnalysisJobs::waitUntilReady() {
    MutexLock guard(readinessLock_);
    for (;;) {
        {
            MutexLock hold(lock_);
            if (closed_) throw AnalysisJobError(stoppedMessage);
        }
        if (ready_ == Ready::ready) return;
        if (ready_ == Ready::running) {
            guard.wait(readiness_);
            continue;
        }
        ready_ = Ready::running;
        guard.unlock();
        std::exception_ptr failure;
        try {
            initializeOnce();
        } catch (...) {
            failure = std::current_exception();
        }
        guard.lock();
        ready_ = failure ? Ready::idle : Ready::ready;
        readiness_.notify_all();
        guard.unlock();
        releaseOwedLease();
        if (failure) std::rethrow_exception(failure);
        return;
    }
}

MeetingAnalysisJobs::Ready MeetingAnalysisJobs::readiness() {
    MutexLock guard(readinessLock_);
    return ready_;
}

bool MeetingAnalysisJobs::isPristineRecordingEnrollment(const JSValue& job) {
    for (std::string_view kind : AnalysisJobDomain::kinds) {
        const JSObject* task = taskOf(job, kind);
        if (!task) return false;
        const JSValue* state = task->get("state");
        if (!state || !state->string() || *state->string() != "recording") return false;
        for (const char* key : {"attemptId", "startedAt", "finishedAt", "error"})
            if (task->has(key)) return false;
    }
    return true;
}

void MeetingAnalysisJobs::initializeOnce() {
    std::vector<JSValue> jobs;
    {
        MutexLock guard(d_.store->folder().lock);
        d_.store->folder().acquireLease();
        try {
            auto snapshot = d_.store->read();
            if (snapshot) jobs = std::move(snapshot->jobs);
        } catch (...) {
            try {
                d_.store->folder().releaseLease();
            } catch (...) {
            }
            throw;
        }
    }
    try {
        std::vector<const JSValue*> candidates;
        for (const JSValue& job : jobs) {
            const JSValue* origin = job["origin"];
            if (origin && origin->string() && *origin->string() == "automatic" && !job["transcriptSha256"] &&
                !job["transcriptRevisionId"] && isPristineRecordingEnrollment(job))
                candidates.push_back(&job);
        }
        std::stable_sort(candidates.begin(), candidates.end(), [](const JSValue* a, const JSValue* b) {
            const std::string_view createdA = a->stringMemberOr("createdAt", ""),
                                   createdB = b->stringMemberOr("createdAt", "");
            if (createdA != createdB) return createdA > createdB;
            return a->stringMemberOr("id", "") > b->stringMemberOr("id", "");
        });
        std::set<std::string, std::less<>> resumable;
        for (std::size_t i = 0; i < candidates.size() && i < resumableEnrollments; ++i)
            resumable.insert(JSValue::stringCopy((*candidates[i])["id"]).value_or(""));

        const std::string& speakersVersion = AnalysisJobDomain::versions().at("speakers");
        for (const JSValue& read : jobs) {
            const std::string id = read.stringMemberCopy("id").value_or("");
            if (resumable.contains(id) && recoverRecordingEnrollment(read)) continue;
            // The job as read, then as each change returned it: nothing else
            // writes the file while the gate and the lease are held.
            const JSValue* current = &read;
            std::optional<JSValue> changedJob;
            for (std::string_view kindView : AnalysisJobDomain::kinds) {
                const std::string kind(kindView);
                const JSObject* task = taskOf(*current, kind);
                if (!task) continue;
                const std::string state = task->stringMemberCopy("state").value_or("");
                const bool terminal = AnalysisJobDomain::terminalStates().contains(state);
                std::optional<JSValue> changed;
                if (kind == "speakers" && task->stringMemberCopy("analysisVersion").value_or("") != speakersVersion &&
                    !task->has("attemptId") && !terminal) {
                    changed = changeTask(id, kind, {{"state", JSValue("interrupted")}, {"error", versionChanged()}});
                } else if (state == "recording") {
                    changed = changeTask(
                        id, kind,
                        {{"state", JSValue("interrupted")},
                         {"error", AnalysisJobDomain::error("recording-interrupted",
                                                            "The app closed before this recording was ready for "
                                                            "analysis.")}});
                } else if (state == "starting" || state == "preparing_audio") {
                    if (task->has("attemptId")) {
                        reconcileTask(read, kind);
                        changed = getJob(id);
                    } else {
                        changed = changeTask(id, kind,
                                             {{"state", JSValue("interrupted")}, {"error", preparationInterrupted()}});
                    }
                } else if (state == "processing") {
                    reconcileTask(read, kind);
                    changed = getJob(id);
                }
                if (changed) {
                    changedJob = std::move(*changed);
                    current = &*changedJob;
                }
            }
        }
        if (d_.titles) {
            try {
                d_.titles->recovery();
            } catch (...) {
            }
        }
    } catch (...) {
        try {
            MutexLock guard(d_.store->folder().lock);
            d_.store->folder().releaseLease();
        } catch (...) {
        }
        throw;
    }
}

bool MeetingAnalysisJobs::recoverRecordingEnrollment(const JSValue& job) {
    JSObject detail;
    try {
        detail = validMeeting(job.stringMemberCopy("meetingId").value_or(""), std::nullopt);
    } catch (...) {
        return false;
    }
    queueRecordingTasks(job.stringMemberCopy("id").value_or(""), detail);
    return true;
}

void MeetingAnalysisJobs::reconcileTask(const JSValue& job, const std::string& kind) {
    const std::string id = job.stringMemberCopy("id").value_or("");
    const std::string meetingId = job.stringMemberCopy("meetingId").value_or("");
    const JSObject* task = taskOf(job, kind);
    const JSValue* attempt = task ? task->get("attemptId") : nullptr;
    if (!attempt || !attempt->string()) {
        changeTask(id, kind,
                   {{"state", JSValue("interrupted")},
                    {"error", AnalysisJobDomain::error("attempt-missing", "The saved attempt identity is missing.")}});
        return;
    }
    try {
        JSValue record;
        if (kind == "speakers") {
            if (!d_.speakers) throw MeetingAnalysisJobsError("Speaker analysis is not available.");
            record = d_.speakers->state(meetingId, truthy(job["transcriptRevisionId"]));
        } else {
            record = d_.apple->service(kind)->get(meetingId);
        }
        saveAttemptOutcome(id, kind, record, *attempt->string());
    } catch (...) {
        changeTask(id, kind,
                   {{"state", JSValue("interrupted")},
                    {"error",
                     AnalysisJobDomain::error(
                         "recovery-failed", "The prior analysis attempt could not be reconciled. Retry explicitly.")}});
    }
}

// --- task changes and order ---

JSValue MeetingAnalysisJobs::changeTask(const std::string& jobId, const std::string& kind, const Changes& changes) {
    const JSValue saved = updateJob(jobId, [&](const JSValue& stored) {
        const std::string now = d_.nowISO();
        const JSObject* existing = taskOf(stored, kind);
        JSObject task = existing ? *existing : JSObject();
        const std::string oldState = task.stringMemberCopy("state").value_or("");
        std::string newState = oldState;
        bool namesError = false;
        for (const auto& [key, value] : changes) {
            if (key == "error") namesError = true;
        }
        for (const auto& [key, value] : changes) {
            if (key == "state") {
                if (value.string()) newState = *value.string();
                break;
            }
        }
        const bool hadStarted = task.has("startedAt");
        const bool hadFinished = task.has("finishedAt");
        for (const auto& [key, value] : changes) task.set(key, value);
        if (!hadStarted && (newState == "starting" || newState == "preparing_audio" || newState == "processing"))
            task.set("startedAt", JSValue(now));
        if (!hadFinished && AnalysisJobDomain::terminalStates().contains(newState))
            task.set("finishedAt", JSValue(now));
        task.set("updatedAt", JSValue(now));
        if (oldState == "starting" && newState == "queued") task.set("startedAt", std::nullopt);
        if (!namesError) task.set("error", std::nullopt);
        JSObject job = *stored.object();
        const JSValue* tasksValue = job.get("tasks");
        JSObject tasks = tasksValue && tasksValue->object() ? *tasksValue->object() : JSObject();
        tasks.set(kind, JSValue(std::move(task)));
        job.set("tasks", JSValue(std::move(tasks)));
        job.set("updatedAt", JSValue(now));
        return JSValue(std::move(job));
    });
    if (AnalysisJobDomain::terminalStates().contains(state(&saved, kind)) && d_.settled) d_.settled(saved);
    return saved;
}

std::vector<JSValue> MeetingAnalysisJobs::sorted(std::vector<JSValue> jobs) {
    std::stable_sort(jobs.begin(), jobs.end(), [](const JSValue& a, const JSValue& b) {
        const std::string_view createdA = a.stringMemberOr("createdAt", ""),
                               createdB = b.stringMemberOr("createdAt", "");
        if (createdA != createdB) return createdA < createdB;
        return a.stringMemberOr("id", "") < b.stringMemberOr("id", "");
    });
    return jobs;
}

// --- recording and closing ---

void MeetingAnalysisJobs::setRecording(bool recording) {
    bool interrupted = false;
    {
        MutexLock guard(lock_);
        recording_ = recording;
        if (!recording) return;
        if (backgroundPreparation_) backgroundPreparation_->aborted = true;
        if (speakerPreparation_ && !speakerPreparation_->handedOff) {
            speakerPreparation_->interrupted = true;
            interrupted = true;
        }
    }
    if (d_.titles) {
        if (auto run = d_.titles->active()) run->abort(false, true);
    }
    if (interrupted && d_.speakers) {
        detach("orvane.analysis-jobs.stop", [speakers = d_.speakers] {
            try {
                speakers->stopPreparation();
            } catch (...) {
            }
        });
    }
}

void MeetingAnalysisJobs::close() { close(std::chrono::steady_clock::time_point::max()); }

bool MeetingAnalysisJobs::close(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<ActiveApple> apple;
    std::shared_ptr<SpeakerPreparation> preparation;
    bool speakerLaneHeld = false;
    {
        MutexLock guard(lock_);
        closed_ = true;
        if (backgroundPreparation_) backgroundPreparation_->aborted = true;
        if (activeApple_) activeApple_->cancelRequested = true;
        // A preparation that has handed off is a followed job now, which the
        // lane steps below stop; reconciling it here would end its task while it runs.
        if (speakerPreparation_ && !speakerPreparation_->handedOff) {
            speakerPreparation_->interrupted = true;
            preparation = speakerPreparation_;
        }
        apple = activeApple_;
        MutexLock lanes(lanesLock_);
        speakerLaneHeld = speakerLane_.has_value();
    }
    {
        // Taken so that a waiter cannot miss the broadcast between its check and its wait.
        MutexLock guard(readinessLock_);
    }
    readiness_.notify_all();
    if (d_.titles) {
        try {
            if (auto run = d_.titles->active()) run->abort(false, true);
        } catch (...) {
        }
    }
    if (apple) {
        try {
            if (auto job = getJob(apple->jobId)) cancelActiveApple(apple, *job);
        } catch (...) {
        }
    }
    if (preparation && d_.speakers) {
        try {
            d_.speakers->stopPreparation();
        } catch (...) {
        }
        std::optional<std::string> claimId;
        {
            MutexLock guard(lock_);
            claimId = preparation->claimId;
        }
        if (claimId) {
            try {
                if (auto job = getJob(preparation->jobId)) cancelAndReconcileSpeaker(*job, *claimId);
            } catch (...) {
            }
        }
    }
    if (speakerLaneHeld && d_.speakers) {
        std::optional<std::string> followed;
        {
            MutexLock guard(lock_);
            followed = followedSpeakerJob_;
        }
        if (followed) {
            try {
                d_.speakers->cancel(*followed);
            } catch (...) {
            }
        }
    }
    const bool ended = awaitSettled(deadline);
    // Given back here once everything has ended; else whatever is still
    // running holds this queue and writes under the lease, and the last lane
    // or opening to end gives it back.
    {
        MutexLock guard(readinessLock_);
        MutexLock lanes(lanesLock_);
        leaseOwed_ = true;
    }
    if (!ended) CoreLog::log("analysis_queue_close_unsettled", "warning", {{"root", JSONValue(d_.root)}});
    releaseOwedLease();
    return ended;
}

void MeetingAnalysisJobs::awaitClosed() { awaitSettled(std::chrono::steady_clock::time_point::max()); }

bool MeetingAnalysisJobs::awaitSettled(std::chrono::steady_clock::time_point deadline) {
    // The largest deadline waits without a limit, which a timed wait cannot.
    const bool bounded = deadline != std::chrono::steady_clock::time_point::max();
    {
        MutexLock lanes(lanesLock_);
        while (!settledLocked()) {
            if (!bounded) {
                lanes.wait(lanes_);
            } else if (lanes.waitUntil(lanes_, deadline) == std::cv_status::timeout) {
                if (!settledLocked()) return false;
                break;
            }
        }
    }
    MutexLock guard(readinessLock_);
    while (ready_ == Ready::running) {
        if (!bounded) {
            guard.wait(readiness_);
        } else if (guard.waitUntil(readiness_, deadline) == std::cv_status::timeout) {
            return ready_ != Ready::running;
        }
    }
    return true;
}

bool MeetingAnalysisJobs::settledLocked() const { return !appleLane_ && !speakerLane_ && lanesEnding_ == 0; }

void MeetingAnalysisJobs::releaseOwedLease() noexcept {
    try {
        {
            MutexLock guard(readinessLock_);
            MutexLock lanes(lanesLock_);
            if (!leaseOwed_ || ready_ == Ready::running || !settledLocked()) return;
            leaseOwed_ = false;
        }
        MutexLock guard(d_.store->folder().lock);
        d_.store->folder().releaseLease();
    } catch (...) {
    }
}

// --- shared checks ---

bool MeetingAnalysisJobs::isTruthy(const JSValue* value) { return JSText::isTruthy(value); }

std::optional<std::string> MeetingAnalysisJobs::truthy(const JSValue* value) {
    return AnalysisJobDomain::truthy(value);
}

const JSObject& MeetingAnalysisJobs::strictObject(const JSValue& value,
                                                  const std::set<std::string, std::less<>>& allowed) {
    const JSObject* object = value.object();
    if (!object) throw MeetingAnalysisJobsError(requestInvalidMessage);
    for (const std::string& key : object->keys())
        if (!allowed.contains(key)) throw MeetingAnalysisJobsError(requestInvalidMessage);
    return *object;
}

std::shared_ptr<MeetingAnalysisJobs::ActiveApple> MeetingAnalysisJobs::activeApple() {
    MutexLock guard(lock_);
    return activeApple_;
}

std::optional<std::string> MeetingAnalysisJobs::activeAttemptId() {
    MutexLock guard(lock_);
    return activeApple_ ? activeApple_->attemptId : std::nullopt;
}

void MeetingAnalysisJobs::markCancelling(const std::string& jobId, bool cancelling) {
    MutexLock guard(lock_);
    if (cancelling)
        cancellingJobs_.insert(jobId);
    else
        cancellingJobs_.erase(jobId);
}

bool MeetingAnalysisJobs::closedOrRecording() {
    MutexLock guard(lock_);
    return closed_ || recording_;
}

}  // namespace orvane
