/*
 * Creates analysis jobs and moves them from a recording to a validated transcript. An automatic
 * job is enrolled with its tasks in the "recording" state; when the recording ends, those tasks
 * are queued, skipped, failed or interrupted, and tasks in other states are left alone. A
 * transcript can also be handed over without such a job, in which case only the kinds not yet
 * covered by earlier jobs are started. Both paths go through validMeeting, whose digest and
 * revision tie a job to one exact text, so that later steps can detect a change. Stored jobs are
 * read only after waitUntilReady.
 */
#include <algorithm>

#include "CoreDomain/Jobs/AnalysisJobDomain.hpp"
#include "CoreDomain/Jobs/AnalysisJobError.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobs.hpp"
#include "CoreDomain/Jobs/MeetingAnalysisJobsText.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

using analysis_jobs_text::taskOf;

// Builds the record in memory; the caller stores it through createJob. For each kind the first
// rule that fits decides: an initial "recording", then a chosen kind, then a carried task, then
// "skipped". With kinds {"speakers"} and no carry, speakers starts as "waiting_for_audio" and the
// other kinds are "skipped".
JSValue MeetingAnalysisJobs::newJob(const std::string& meetingId, const std::string& origin, const std::string& initial,
                                    const std::optional<std::string>& transcriptSha256,
                                    const std::optional<std::string>& transcriptRevisionId,
                                    const std::optional<std::string>& retryOf,
                                    const std::optional<std::vector<std::string>>& kinds,
                                    const std::optional<std::map<std::string, JSValue>>& carry) {
    const std::string now = d_.nowISO();
    JSObject tasks;
    for (std::string_view kindView : AnalysisJobDomain::kinds) {
        const std::string kind(kindView);
        // No list means that every kind is chosen, whereas an empty list chooses none.
        const bool chosen = !kinds || std::find(kinds->begin(), kinds->end(), kind) != kinds->end();
        const JSObject* carried = nullptr;
        if (carry) {
            auto found = carry->find(kind);
            // Only a finished task may be carried. One that is still running in an earlier job
            // becomes "skipped" here, so two jobs do not both show it as active.
            if (found != carry->end() && found->second.object() &&
                AnalysisJobDomain::terminalStates().contains(JSValue::stringCopy(found->second["state"]).value_or("")))
                carried = found->second.object();
        }
        std::string state;
        if (initial == "recording") {
            state = "recording";
            // Dropping the carried task matters below: a fresh run must not inherit the old
            // attempt id, error or version.
            carried = nullptr;
        } else if (chosen) {
            state = kind == "speakers" ? "waiting_for_audio" : "queued";
            carried = nullptr;
        } else if (carried) {
            state = carried->stringMemberCopy("state").value_or("");
        } else {
            state = "skipped";
        }
        JSObject task{{"kind", JSValue(kind)}};
        // A carried result keeps the version that produced it; a new task, or a carried one
        // without a version, gets the current version.
        const JSValue* version = carried ? carried->get("analysisVersion") : nullptr;
        task.set("analysisVersion", version ? *version : JSValue(AnalysisJobDomain::versions().at(kind)));
        task.set("state", JSValue(state));
        task.set("updatedAt", JSValue(now));
        if (carried) {
            if (auto attempt = truthy(carried->get("attemptId"))) task.set("attemptId", JSValue(*attempt));
            if (const JSValue* error = carried->get("error")) task.set("error", *error);
        }
        // A kind that is skipped from the start will never run, so it is finished at the moment of
        // creation.
        if (state == "skipped" && !carried) task.set("finishedAt", JSValue(now));
        tasks.set(kind, JSValue(std::move(task)));
    }
    JSObject job{{"schemaVersion", JSValue(1)},
                 {"id", JSValue(d_.makeID())},
                 {"libraryId", JSValue(d_.store->folder().libraryId())},
                 {"meetingId", JSValue(meetingId)},
                 {"origin", JSValue(origin)}};
    // An empty digest or revision is left out rather than stored as "", so comparisons see it as
    // absent.
    if (transcriptSha256 && !transcriptSha256->empty()) job.set("transcriptSha256", JSValue(*transcriptSha256));
    if (transcriptRevisionId && !transcriptRevisionId->empty())
        job.set("transcriptRevisionId", JSValue(*transcriptRevisionId));
    if (retryOf) job.set("retryOf", JSValue(*retryOf));
    job.set("createdAt", JSValue(now));
    job.set("updatedAt", JSValue(now));
    job.set("tasks", JSValue(std::move(tasks)));
    return JSValue(std::move(job));
}

// Tells whether a recording should be enrolled. An explicit override beats the saved preference,
// and a non-boolean override throws. A negative answer returns at once; only a positive one waits
// for the job store to be ready.
bool MeetingAnalysisJobs::recordingChoice(const std::optional<JSValue>& override) {
    if (override && !override->boolean()) throw MeetingAnalysisJobsError(choiceMessage);
    if (override && !*override->boolean()) return false;
    if (!override) {
        const JSValue preferences = d_.preferences->get();
        const JSValue* automatic = preferences["automaticAnalysis"];
        // A missing or non-boolean preference counts as off.
        if (!JSValue::isTrue(automatic)) return false;
    }
    waitUntilReady();
    return true;
}

// Parsing serves only as a check, and its result is discarded. Two separate try blocks let the
// caller tell rejected settings from a failed save.
JSValue MeetingAnalysisJobs::savePreferences(const JSValue& value) {
    try {
        AnalysisJobDomain::parsePreferences(value);
    } catch (...) {
        throw MeetingAnalysisJobsError(settingsInvalidMessage);
    }
    try {
        return d_.preferences->save(value);
    } catch (...) {
        throw MeetingAnalysisJobsError(settingsUnsavedMessage);
    }
}

// Returns the meeting detail only if the recording and the transcript are complete and consistent;
// every refusal carries the same message. After it returns, callers may rely on a truthy digest, a
// non-zero segment count and a non-empty segment list.
JSObject MeetingAnalysisJobs::validMeeting(const std::string& meetingId,
                                           const std::optional<std::string>& transcriptRevisionId) {
    JSObject detail =
        d_.library->read(meetingId, transcriptRevisionId ? "revision" : "original", transcriptRevisionId).detail;
    const auto refuse = [] { throw MeetingAnalysisJobsError(transcriptMessage); };
    if (!JSValue::isText(detail.get("id"), meetingId)) refuse();
    const JSValue* revision = detail.get("transcriptRevisionId");
    // The revision must agree in both directions: a revision nobody asked for is refused, and so
    // is a missing one that was asked for.
    if (revision && revision->string()) {
        if (!transcriptRevisionId || *transcriptRevisionId != *revision->string()) refuse();
    } else if (transcriptRevisionId) {
        refuse();
    }
    if (!JSValue::isText(detail.get("recordingStatus"), "completed") ||
        !JSValue::isText(detail.get("transcriptStatus"), "completed"))
        refuse();
    const JSValue* transcript = detail.get("transcript");
    // The truthiness test has to come first, because the pointer is dereferenced right after it.
    if (!isTruthy(transcript) || !JSValue::isText((*transcript)["status"], "completed") ||
        !JSValue::isText((*transcript)["locale"], "en-US"))
        refuse();
    if (!isTruthy(detail.get("transcriptSha256"))) refuse();
    const JSValue* count = detail.get("segmentCount");
    if (!count || !count->number() || *count->number() == 0) refuse();
    const JSValue* segments = (*transcript)["segments"];
    if (!segments || !segments->array() || segments->array()->empty()) refuse();
    // A double, because the stored count is a JavaScript number and the two are compared directly.
    double finals = 0;
    bool spoken = false;
    for (const JSValue& segment : *segments->array()) {
        const bool final = JSValue::isTrue(segment["isFinal"]);
        // Text made of whitespace alone counts as empty.
        const bool text = segment.object() && !JSText::trimView(segment.stringMemberCopy("text").value_or("")).empty();
        if (final && text) ++finals;
        if (text) spoken = true;
    }
    // segmentCount has to equal the number of final segments with text. With five final segments
    // of which one is blank, finals is 4, so a count of 4 passes and a count of 5 is refused.
    if (finals != *count->number()) refuse();
    // The count above does not notice extra segments that are not final, so they are refused
    // separately.
    for (const JSValue& segment : *segments->array()) {
        if (!JSValue::isTrue(segment["isFinal"])) refuse();
    }
    if (!spoken) refuse();
    return detail;
}

// Releases an enrolled job for processing once its transcript is validated. The callback edits
// copies and returns the complete new record. It dereferences "tasks" unchecked, so the job must
// have that object.
void MeetingAnalysisJobs::queueRecordingTasks(const std::string& jobId, const JSObject& detail) {
    updateJob(jobId, [&](const JSValue& stored) {
        const std::string now = d_.nowISO();
        JSObject job = *stored.object();
        JSObject tasks = *stored["tasks"]->object();
        const std::string& speakersVersion = AnalysisJobDomain::versions().at("speakers");
        for (std::string_view kindView : AnalysisJobDomain::kinds) {
            const std::string kind(kindView);
            const JSObject* existing = taskOf(stored, kind);
            // Tasks that already left "recording" keep their state, for example one that was
            // cancelled during the recording.
            if (!existing || !JSValue::isText(existing->get("state"), "recording")) continue;
            JSObject task = *existing;
            // The job was created when the recording was enrolled, so the speakers version can
            // have changed since. Such a task ends as interrupted instead of being run under a
            // version it was not created for.
            if (kind == "speakers" && task.stringMemberCopy("analysisVersion").value_or("") != speakersVersion) {
                task.set("state", JSValue("interrupted"));
                task.set("updatedAt", JSValue(now));
                task.set("finishedAt", JSValue(now));
                task.set("error", versionChanged());
            } else {
                task.set("state", JSValue(kind == "speakers" ? "waiting_for_audio" : "queued"));
                task.set("updatedAt", JSValue(now));
            }
            tasks.set(kind, JSValue(std::move(task)));
        }
        // At enrollment there was no transcript yet, so the digest and revision are filled in
        // here. retry, run and validateSnapshot compare against them later.
        const JSValue* digest = detail.get("transcriptSha256");
        job.set("transcriptSha256", digest ? std::optional<JSValue>(*digest) : std::nullopt);
        if (auto revision = truthy(detail.get("transcriptRevisionId")))
            job.set("transcriptRevisionId", JSValue(*revision));
        job.set("tasks", JSValue(std::move(tasks)));
        job.set("updatedAt", JSValue(now));
        return JSValue(std::move(job));
    });
}

// Closes the tasks still in "recording" with one shared state, error and time. Tasks that have
// moved on are untouched, so a call after a successful queueRecordingTasks does not undo the
// queued work.
void MeetingAnalysisJobs::finishEnrollment(const std::string& jobId, const std::string& state, const JSValue& error) {
    updateJob(jobId, [&](const JSValue& stored) {
        const std::string now = d_.nowISO();
        JSObject job = *stored.object();
        JSObject tasks = *stored["tasks"]->object();
        for (std::string_view kind : AnalysisJobDomain::kinds) {
            const JSObject* existing = taskOf(stored, kind);
            if (!existing || !JSValue::isText(existing->get("state"), "recording")) continue;
            JSObject task = *existing;
            task.set("state", JSValue(state));
            task.set("updatedAt", JSValue(now));
            task.set("finishedAt", JSValue(now));
            task.set("error", error);
            tasks.set(kind, JSValue(std::move(task)));
        }
        job.set("tasks", JSValue(std::move(tasks)));
        job.set("updatedAt", JSValue(now));
        return JSValue(std::move(job));
    });
}

// Reports problems as a returned warning, since an exception leaving a noexcept function would end
// the process. An empty result means that the tasks were queued or skipped, or that there was
// nothing to do.
std::optional<std::string> MeetingAnalysisJobs::finishRecording(const JSValue& artifact) noexcept {
    std::string id;
    try {
        waitUntilReady();
        const std::string meetingId = artifact.stringMemberCopy("id").value_or("");
        const std::vector<JSValue> jobs = readJobs();
        // Points into jobs, which lives only inside this try block; the id is therefore copied out
        // before the block ends.
        const JSValue* found = nullptr;
        for (const JSValue& job : jobs) {
            if (JSValue::isText(job["origin"], "automatic") && JSValue::isText(job["meetingId"], meetingId)) {
                found = &job;
                break;
            }
        }
        const JSValue* foundId = found ? (*found)["id"] : nullptr;
        if (!foundId || !foundId->string()) return std::nullopt;
        // A job with no task left in "recording" was already handled, so a repeated call returns
        // without changing it.
        bool recording = false;
        for (std::string_view kind : AnalysisJobDomain::kinds) {
            const JSObject* task = taskOf(*found, kind);
            if (task && JSValue::isText(task->get("state"), "recording")) recording = true;
        }
        if (!recording) return std::nullopt;
        id = *foundId->string();
    } catch (...) {
        return finishWarning;
    }
    try {
        const JSValue* transcript = artifact["transcript"];
        const JSValue* count = transcript ? (*transcript)["segmentCount"] : nullptr;
        if (transcript && JSValue::isText((*transcript)["status"], "completed") && count && count->number() &&
            *count->number() != 0) {
            const JSObject detail =
                validMeeting(artifact.stringMemberCopy("id").value_or(""), truthy(artifact["transcriptRevisionId"]));
            const JSValue* saved = detail.get("transcript");
            const JSValue* segments = saved ? (*saved)["segments"] : nullptr;
            // Every saved segment is counted here, including blank ones. If the artifact reports
            // 12 segments and 11 were saved, the comparison throws and the job is marked failed
            // below. The value -1 stands for a missing segment list.
            const double savedCount =
                segments && segments->array() ? static_cast<double>(segments->array()->size()) : -1;
            if (savedCount != *count->number()) throw MeetingAnalysisJobsError(transcriptMessage);
            queueRecordingTasks(id, detail);
            return std::nullopt;
        }
        // An empty or incomplete transcript is an expected outcome: the tasks are skipped and no
        // warning is returned.
        finishEnrollment(
            id, "skipped",
            AnalysisJobDomain::error("transcript-unavailable",
                                     "Automatic analysis did not run because the transcript was empty or incomplete."));
        return std::nullopt;
    } catch (...) {
    }
    // Ends the tasks so that they do not stay in "recording" after a failed validation or save. If
    // this save fails too, the warning still reaches the caller.
    try {
        finishEnrollment(id, "failed",
                         AnalysisJobDomain::error("transcript-validation-failed",
                                                  "Automatic analysis could not verify the saved transcript. Open "
                                                  "the meeting and retry after confirming the transcript is "
                                                  "complete."));
    } catch (...) {
    }
    return finishWarning;
}

// Ends an automatic job whose recording stopped before its tasks could be queued. Without such a
// job it does nothing. Unlike finishRecording, it lets exceptions reach the caller.
void MeetingAnalysisJobs::interruptRecording(const std::string& meetingId) {
    waitUntilReady();
    const std::vector<JSValue> jobs = readJobs();
    std::optional<std::string> id;
    for (const JSValue& job : jobs) {
        if (JSValue::isText(job["origin"], "automatic") && JSValue::isText(job["meetingId"], meetingId)) {
            if (const JSValue* value = job["id"]; value && value->string()) id = *value->string();
            // Stops at the first automatic job of the meeting, the same one finishRecording would
            // pick, whether or not it has a usable id.
            break;
        }
    }
    if (!id) return;
    for (std::string_view kindView : AnalysisJobDomain::kinds) {
        const std::string kind(kindView);
        // Read again for each kind, so a task that left "recording" in the meantime is not
        // overwritten.
        const auto job = getJob(*id);
        if (state(job ? &*job : nullptr, kind) != "recording") continue;
        changeTask(*id, kind,
                   {{"state", JSValue("interrupted")},
                    {"error", AnalysisJobDomain::error("recording-interrupted",
                                                       "The recording ended before automatic analysis could be "
                                                       "queued.")}});
    }
}

// Digest and revision stay empty because the transcript does not exist yet. With no kinds given,
// every task starts in "recording" until finishRecording or interruptRecording moves it on.
void MeetingAnalysisJobs::enrollRecording(const std::string& meetingId) {
    waitUntilReady();
    createJob(newJob(meetingId, "automatic", "recording", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                     std::nullopt));
}

// Concurrent calls for the same meeting and revision share one run: the first caller does the work
// and the others wait for its result. This keeps two calls from both finding a kind uncovered and
// creating a job for it.
std::optional<JSValue> MeetingAnalysisJobs::prepareTranscript(const JSValue& value) {
    const AnalysisRequest request = analysisRequest(value, false);
    // Different revisions of one meeting are prepared independently; meeting "m1" gives
    // "m1:original" without a revision and "m1:r2" with revision "r2".
    const std::string key = request.meetingId + ":" + request.transcriptRevisionId.value_or("original");
    std::shared_ptr<Handoff> handoff;
    bool runner = false;
    {
        // Lookup and insertion share one lock, so exactly one caller becomes the runner for a key.
        MutexLock guard(lock_);
        auto found = transcriptHandoffs_.find(key);
        if (found != transcriptHandoffs_.end()) {
            handoff = found->second;
        } else {
            handoff = std::make_shared<Handoff>();
            transcriptHandoffs_.emplace(key, handoff);
            runner = true;
        }
    }
    if (runner) {
        try {
            handoff->result = prepareTranscriptOnce(request);
        } catch (...) {
            // The failure is stored rather than thrown here, because the entry must still be
            // removed and the waiting callers woken.
            handoff->result = CoreFailure::caught<MeetingAnalysisJobsError, AnalysisJobError>();
        }
        {
            MutexLock guard(lock_);
            auto found = transcriptHandoffs_.find(key);
            // Once the entry is gone, a later call starts a new run instead of getting this old
            // result. Callers already waiting hold their own pointer to the handoff.
            if (found != transcriptHandoffs_.end() && found->second == handoff) transcriptHandoffs_.erase(found);
        }
        // Fired only after the result is written, since the waiting callers read it without a
        // lock.
        handoff->done.fire();
    } else {
        handoff->done.wait();
    }
    if (auto* failure = std::get_if<CoreFailure>(&handoff->result)) failure->raise();
    // Copied, not moved, because several callers may read the same result.
    return std::get<std::optional<JSValue>>(handoff->result);
}

// Returns nothing when automatic analysis is off, the last matching job when every kind is
// covered, and otherwise a new job for the uncovered kinds.
std::optional<JSValue> MeetingAnalysisJobs::prepareTranscriptOnce(const AnalysisRequest& request) {
    const JSValue preferences = d_.preferences->get();
    const JSValue* automatic = preferences["automaticAnalysis"];
    if (!JSValue::isTrue(automatic)) return std::nullopt;
    waitUntilReady();
    const JSObject detail = validMeeting(request.meetingId, request.transcriptRevisionId);
    const std::optional<std::string> revision = truthy(detail.get("transcriptRevisionId"));
    const std::vector<JSValue> jobs = readJobs();
    std::vector<const JSValue*> matching;
    for (const JSValue& job : jobs) {
        if (!JSValue::isText(job["meetingId"], request.meetingId)) continue;
        const JSValue* jobRevision = job["transcriptRevisionId"];
        if (jobRevision && jobRevision->string()) {
            if (!revision || *revision != *jobRevision->string()) continue;
        } else if (revision) {
            continue;
        }
        if (!JSValue::bothAbsentOrEqual(job["transcriptSha256"], detail.get("transcriptSha256"))) continue;
        matching.push_back(&job);
    }
    std::vector<std::string> uncovered;
    for (std::string_view kind : AnalysisJobDomain::kinds) {
        bool covered = false;
        for (const JSValue* job : matching) {
            const JSObject* task = taskOf(*job, kind);
            // Anything but "skipped" counts as covered, even a failed or cancelled task, so this
            // path does not repeat failures by itself; that is left to retry.
            if (!task || !JSValue::isText(task->get("state"), "skipped")) covered = true;
        }
        if (!covered) uncovered.emplace_back(kind);
    }
    // With no matching job every kind would be uncovered, so back() has an element here.
    if (uncovered.empty()) return *matching.back();
    std::optional<std::map<std::string, JSValue>> carry;
    if (!matching.empty()) {
        carry.emplace();
        for (std::string_view kind : AnalysisJobDomain::kinds) {
            // For each kind, the last matching job that did not skip it supplies the carried task,
            // with the first job as fallback. If J1 ran speakers and J2 skipped it, the task comes
            // from J1.
            const JSValue* taken = matching.front();
            for (auto it = matching.rbegin(); it != matching.rend(); ++it) {
                const JSObject* task = taskOf(**it, kind);
                if (!task || !JSValue::isText(task->get("state"), "skipped")) {
                    taken = *it;
                    break;
                }
            }
            if (const JSObject* task = taskOf(*taken, kind)) carry->emplace(std::string(kind), JSValue(*task));
        }
    }
    const JSValue* digest = detail.get("transcriptSha256");
    // The origin is "manual" here, so finishRecording and interruptRecording, which look for
    // "automatic", do not take this job for an enrolled recording.
    return createJob(newJob(request.meetingId, "manual", "ready",
                            digest && digest->string() ? std::optional<std::string>(*digest->string()) : std::nullopt,
                            revision, std::nullopt, uncovered, carry));
}

// Checks that the transcript a job was created for is still valid and unchanged. It returns
// nothing and throws otherwise, with a separate message for a changed digest.
void MeetingAnalysisJobs::validateSnapshot(const JSValue& job) {
    const JSObject detail =
        validMeeting(job.stringMemberCopy("meetingId").value_or(""), truthy(job["transcriptRevisionId"]));
    if (!JSValue::bothAbsentOrEqual(detail.get("transcriptSha256"), job["transcriptSha256"]))
        throw MeetingAnalysisJobsError(transcriptChangedMessage);
}

}  // namespace orvane
