/*
 * Turns requests for meeting briefs into stored jobs, runs them through a BriefJobQueue and hands
 * back their summaries. A manual job comes in through enqueue or retry, while an automatic one is
 * chosen by recordingChoice, created by enrollRecording and released or skipped by
 * finishRecording. Jobs are stamped with a hash of the provider configuration and, once the text
 * is settled, of the transcript; validateSnapshot compares both again during preparation and right
 * before anything is dispatched. lock_ guards the closed flag and the results that could not be
 * saved, while jobs and preferences are read under the locks of their own stores. After close,
 * operations that go through open() throw.
 */
#include "CoreDomain/Briefs/MeetingBriefJobs.hpp"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <thread>

#include "CoreDomain/Briefs/BriefJobDomain.hpp"
#include "CoreDomain/Briefs/BriefJobPreparationError.hpp"
#include "CoreDomain/Briefs/BriefJobsError.hpp"
#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Briefs/MeetingNotesError.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

constexpr std::string_view kApple = "apple-foundation-models";
constexpr std::string_view kCodex = "codex-cli";
constexpr std::string_view kClaude = "claude-cli";
constexpr std::string_view kCustom = "local-openai-compatible";

// These targets need both cloudProvidersEnabled and the user's permission; the other two need
// neither.
bool isCloudTarget(std::string_view target) { return target == kCodex || target == kClaude; }

// A null cancellation means the work cannot be cancelled, and the check passes.
void throwIfCancelled(const std::shared_ptr<GenerationCancellation>& cancellation) {
    if (cancellation && cancellation->isCancelled()) throw MeetingBriefAborted();
}

// Quiets a provider connection that a cancellation stopped during
// preparation: the stop runs on its own thread, and preparation does not
// return while a stop it allowed is still running.
struct ConnectionStop {
    // Under its own lock, unannotated: a cancellation is set and read on any thread, and it locks itself.
    const std::shared_ptr<GenerationCancellation> stopped = std::make_shared<GenerationCancellation>();
    // The lock makes the cancel callback and the end of preparation agree on who came first.
    // Either `finished` is set first and no stop begins, or `started` is set first and preparation
    // waits for that stop.
    Mutex lock;
    bool finished ORVANE_GUARDED_BY(lock) = false;
    bool started ORVANE_GUARDED_BY(lock) = false;
};

bool activeState(std::string_view state) { return BriefJobDomain::isLive(state); }

// Why a brief did not complete, as the summary keeps it: its error, else the
// warning the provider added last. These are the providers' own sentences;
// the brief's text, its sources and an answer set aside are never read here.
std::string unfinishedCause(const JSValue& summary) {
    std::string cause;
    // An error that is blank after trimming is treated as absent, so the warnings are consulted
    // instead.
    if (const std::string* error = summary.stringMember("error"); error && !JSText::trim(*error).empty()) {
        cause = *error;
    } else if (const JSValue* warnings = summary["warnings"]; warnings && warnings->array()) {
        // Walks back from the last warning to the first non-empty text, skipping entries that are
        // not strings. For the warnings "A", "B" and an empty one, the cause is "B".
        for (auto at = warnings->array()->rbegin(); at != warnings->array()->rend() && cause.empty(); ++at)
            if (const std::string* text = at->string()) cause = *text;
    }
    const std::string cut = JSText::prefix(cause, 400);
    std::string line;
    // A replaced scalar becomes one space and takes at least one byte in the input, so the result
    // never outgrows this reservation.
    line.reserve(cut.size());
    for (std::size_t at = 0; at < cut.size();) {
        const DecodedScalar scalar = decodeScalar(cut, at);
        const std::string_view piece(cut.data() + at, scalar.length);
        // Line breaks and control characters become spaces, which keeps the cause on a single log
        // line whatever a provider wrote.
        if (JSText::hasControlFormatOrBreak(piece))
            line.push_back(' ');
        else
            line.append(piece);
        at += scalar.length;
    }
    return line;
}

// One warning line for a run that ended without a brief, so that a support
// log shows the cause the renderer sees only in the job's warnings.
void logUnfinished(const JSValue& job, const JSValue& made, const JSValue& summary) {
    // The state comes from the job result and not from the summary, so a brief that was generated
    // but could not be saved is logged as failed too.
    const std::string_view state = JSValue::stringOr(made["state"], "");
    if (state != "failed" && state != "incomplete") return;
    CoreLog::log("brief_unfinished", "warning",
                 {{"jobId", JSONValue(job.stringMemberCopy("id").value_or(""))},
                  {"meetingId", JSONValue(job.stringMemberCopy("meetingId").value_or(""))},
                  {"targetId", JSONValue(job.stringMemberCopy("targetId").value_or(""))},
                  {"state", JSONValue(std::string(state))},
                  {"cause", JSONValue(unfinishedCause(summary))}});
}

}  // namespace

// Built in two steps because the queue needs a weak pointer to an executor that a shared_ptr
// already owns, which a constructor cannot supply. The pointer is weak since this object owns the
// queue; a strong one would form a cycle and neither would be destroyed.
std::shared_ptr<MeetingBriefJobs> MeetingBriefJobs::make(Dependencies dependencies) {
    std::shared_ptr<MeetingBriefJobs> made(new MeetingBriefJobs(std::move(dependencies)));
    BriefJobQueue::Options options;
    if (!made->d_.cloudProvidersEnabled) options.disabledTargets = {std::string(kCodex), std::string(kClaude)};
    options.explicitRetryRecoveredTargets = {std::string(kCodex), std::string(kClaude)};
    options.retryDelayMs = made->d_.retryDelayMs;
    // Taken after the constructor has filled in a default clock, so the queue and the job
    // timestamps use the same time source.
    options.nowMs = made->d_.nowMs;
    options.ended = made->d_.ended;
    made->queue_ =
        std::make_shared<BriefJobQueue>(made->d_.store, std::weak_ptr<BriefJobExecutor>(made), std::move(options));
    return made;
}

// Without a supplied clock, time is the system clock in milliseconds since the epoch.
MeetingBriefJobs::MeetingBriefJobs(Dependencies dependencies) : d_(std::move(dependencies)) {
    if (!d_.nowMs)
        d_.nowMs = [] {
            using namespace std::chrono;
            return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
        };
}

// A run holds this executor while it calls it and shares the queue, so
// closing here waits for it at most the queue's bound.
MeetingBriefJobs::~MeetingBriefJobs() {
    // The queue is still null if make() failed before creating it.
    if (queue_) queue_->close();
}

void MeetingBriefJobs::close() noexcept {
    {
        // lock_ is released before the queue is closed. A run still in progress takes it in
        // validateSnapshot, so holding it here would block that run while this thread waits for
        // it.
        MutexLock guard(lock_);
        closed_ = true;
    }
    // Waiters look again now, and find the service closed.
    d_.store->changes().ring();
    queue_->close();
    // An attempt started outside the queue is stopped too; its caller holds
    // the service, so one that outlasts the wait finishes on its own.
    if (d_.service) d_.service->stopActive(closeWait);
}

bool MeetingBriefJobs::closed() {
    MutexLock guard(lock_);
    return closed_;
}

// Sets the flag and wakes waiters in the same order as close(), but calls the queue's beginClose
// and the service's cancelActive in place of close and the stop bounded by closeWait.
void MeetingBriefJobs::beginClose() noexcept {
    {
        MutexLock guard(lock_);
        closed_ = true;
    }
    d_.store->changes().ring();
    queue_->beginClose();
    if (d_.service) d_.service->cancelActive();
}

BriefJobQueue::Dispatch MeetingBriefJobs::dispatch(const std::string& taskId) {
    {
        MutexLock guard(lock_);
        if (closed_) throw BriefJobsError(closedMessage);
    }
    queue_->initialize();
    return queue_->dispatch(taskId);
}

// Waits for pending transcript writes of the meeting before its hash is taken. Without this a job
// could be stamped with text that is about to change, and validateSnapshot would later refuse it
// as changed.
void MeetingBriefJobs::settleTranscript(const std::string& meetingId) {
    if (!d_.transcriptWrites) return;
    // The deadline is computed on the same clock that is passed to waitSettled; mixing two clocks
    // would make the limit meaningless when one is injected.
    const WorkClock& clock = d_.clock ? *d_.clock : *WorkClock::system();
    const auto deadline = clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                            std::chrono::duration<double>(d_.transcriptWriteSeconds));
    const auto settled =
        d_.transcriptWrites->waitSettled(meetingId, deadline, std::chrono::milliseconds(200), {}, &clock);
    // Any outcome other than settled, a timeout included, refuses the request.
    if (settled != TranscriptWrites::Wait::settled) throw BriefJobsError(savingMessage);
}

// The offline check comes first, so a disabled cloud target gives the offline message whatever the
// preferences say. Preferences are parsed for local targets as well, although only cloud targets
// need an authorization in them.
void MeetingBriefJobs::authorized(std::string_view targetId, const JSValue& preferences) const {
    if (isCloudTarget(targetId) && !d_.cloudProvidersEnabled) throw MeetingNotesError(offlineMessage);
    const JSValue parsed = BriefJobDomain::parsePreferences(preferences);
    if (isCloudTarget(targetId) && !BriefJobDomain::authorized(parsed, targetId))
        throw BriefJobPreparationError(
            "authorization-required",
            "Allow " + label(targetId) + " processing in Settings before generating a brief. No transcript was sent.",
            false);
}

// Hashes the settings that a request to this target depends on. enqueue and recordingChoice stamp
// jobs with it, and validateSnapshot and retry compare against it. Adding, removing or renaming a
// member here therefore changes the hash, and jobs already queued would be refused with
// "configuration-changed".
std::string MeetingBriefJobs::configuration(std::string_view targetId) const {
    JSObject object{{"target", JSValue(targetId)}};
    if (targetId == kApple) {
        object.set("budget", MeetingBriefPlanning::appleBudget(nullptr).json());
        object.set("promptVersion", JSValue(appleBudgetPromptVersion));
    } else if (isCloudTarget(targetId)) {
        object.set("profileRoot", JSValue(d_.settingsDirectory));
        MeetingBriefBudget budget;
        budget.contextWindowTokens = 32768;
        budget.maxOutputTokens = 4096;
        object.set("budget", budget.json());
    } else {
        const JSValue settings = d_.settings->settings(nullptr);
        const JSValue* model = settings["model"];
        // Also acts as a check that Custom AI is set up: assertCalendarBriefTarget calls this
        // function just for the exception thrown here.
        if (!model || !model->string() || JSText::trimView(*model->string()).empty())
            throw BriefJobPreparationError("provider-not-configured",
                                           "Set up Custom AI in Settings before generating a brief.", false);
        object.set("endpoint", JSValue::copyOf(settings["endpoint"]));
        object.set("model", *model);
        // A missing mode is hashed as its default, so leaving thinkingMode out and setting it to
        // "server-default" give the same fingerprint.
        object.set("thinkingMode", JSValue::copyOf(settings["thinkingMode"]).value_or(JSValue("server-default")));
        object.set("outputBudgetMode", JSValue::copyOf(settings["outputBudgetMode"]).value_or(JSValue("manual")));
        object.set("contextWindowTokens", JSValue::copyOf(settings["contextWindowTokens"]));
        object.set("maxOutputTokens", JSValue::copyOf(settings["maxOutputTokens"]));
    }
    return hash(JSValue(std::move(object)));
}

std::string MeetingBriefJobs::hash(const JSValue& value) { return CoreSHA256::hexOfCompact(value); }

// An id other than the three tested falls through to the Custom AI label.
std::string MeetingBriefJobs::label(std::string_view targetId) {
    if (targetId == kCodex) return "Codex";
    if (targetId == kClaude) return "Claude";
    if (targetId == kApple) return "Apple · On device";
    return "Custom AI";
}

std::string MeetingBriefJobs::isoNow() const {
    const double now = std::floor(d_.nowMs());
    // Beyond this a double no longer maps onto a 64-bit count of milliseconds.
    if (!std::isfinite(now) || std::fabs(now) >= 9.2e18) throw BriefJobsError(BriefJobQueue::faultMessage);
    return JSText::iso(static_cast<std::int64_t>(now));
}

// Caller fields go in before the fixed ones, so a field named state or origin would be overwritten
// by the arguments. `id` names the job, while `attemptId` becomes the id of the summary it
// produces; result() depends on that link.
JSValue MeetingBriefJobs::newJob(const Fields& fields, std::string_view origin, std::string_view state) const {
    const std::string now = isoNow();
    JSObject job{{"schemaVersion", JSValue(1)},
                 {"id", JSValue(d_.makeID())},
                 {"libraryId", JSValue(d_.store->folder().libraryId())}};
    for (const auto& [key, value] : fields) job.set(key, value);
    job.set("origin", JSValue(origin));
    job.set("state", JSValue(state));
    job.set("attemptId", JSValue(d_.makeID()));
    job.set("templateVersion", JSValue(3));
    // Automatic jobs accept an incomplete transcript from the start. For manual jobs enqueue
    // replaces this value with the one in the request.
    job.set("allowIncomplete", JSValue(origin == "automatic"));
    job.set("createdAt", JSValue(now));
    job.set("updatedAt", JSValue(now));
    job.set("preDispatchRetries", JSValue(0));
    return JSValue(std::move(job));
}

// Checks the whole request before anything is read or stored. Unknown members are refused and not
// ignored, so a misspelt option cannot be lost without notice.
MeetingBriefJobs::Request MeetingBriefJobs::parseRequest(const JSValue* params) {
    const JSObject* object = JSValue::objectOf(params);
    if (!object) throw MeetingNotesError(invalidRequestMessage);
    static const std::vector<std::string> accepted = {"meetingId",         "targetId",
                                                      "providerId",        "allowIncomplete",
                                                      "allowCloud",        "transcriptRevisionId",
                                                      "retryOf",           "retryWithMoreOutput",
                                                      "retryFromBeginning"};
    for (const std::string& key : object->keys())
        if (!BriefJobDomain::contains(accepted, key)) throw BriefJobsError(unsupportedFieldsMessage);

    const JSValue* targetValue = object->get("targetId");
    const JSValue* providerValue = object->get("providerId");
    // The target may come under either name. When both are present they must be equal, otherwise
    // the request is refused.
    const JSValue* chosen = targetValue ? targetValue : providerValue;
    if (!chosen || !chosen->string() || !BriefJobDomain::contains(BriefJobDomain::targets(), *chosen->string()) ||
        (targetValue && providerValue && !(*targetValue == *providerValue)))
        throw BriefJobsError(targetMessage);
    const std::string target = *chosen->string();

    const bool retrying = BriefJobDomain::truthy(object->get("retryOf"));
    const JSValue* allowIncomplete = object->get("allowIncomplete");
    const JSValue* allowCloud = object->get("allowCloud");
    const JSValue* moreOutput = object->get("retryWithMoreOutput");
    const JSValue* fromBeginning = object->get("retryFromBeginning");
    // allowIncomplete is required and allowCloud is optional, but both must be booleans. The two
    // retry options may only be absent or true and need a retryOf; more output is further limited
    // to the Custom AI target. An explicit false for either of them is therefore an error.
    const bool optionsValid = allowIncomplete && allowIncomplete->boolean() && (!allowCloud || allowCloud->boolean()) &&
                              (!moreOutput || (moreOutput->boolean() == true && retrying && target == kCustom)) &&
                              (!fromBeginning || (fromBeginning->boolean() == true && retrying));
    if (!optionsValid) throw BriefJobsError(optionsMessage);

    const JSValue* meetingId = object->get("meetingId");
    const JSValue* revision = object->get("transcriptRevisionId");
    const JSValue* retryOf = object->get("retryOf");
    if (!JSText::isUUID(JSValue::stringOr(meetingId, "")) ||
        (revision && !JSText::isUUID(JSValue::stringOr(revision, ""))) ||
        (retryOf && !JSText::isUUID(JSValue::stringOr(retryOf, ""))))
        throw MeetingNotesError(invalidIdMessage);

    Request request;
    request.meetingId = *meetingId->string();
    request.targetId = target;
    request.allowIncomplete = *allowIncomplete->boolean();
    if (revision) request.transcriptRevisionId = *revision->string();
    if (retryOf) request.retryOf = *retryOf->string();
    // Presence is enough, because the check above let only the value true through.
    request.retryWithMoreOutput = moreOutput != nullptr;
    request.retryFromBeginning = fromBeginning != nullptr;
    return request;
}

std::string MeetingBriefJobs::jobId(const JSValue* params) {
    const JSObject* object = JSValue::objectOf(params);
    if (!object) throw MeetingNotesError(invalidRequestMessage);
    for (const std::string& key : object->keys())
        if (key != "jobId") throw BriefJobsError(oneJobMessage);
    const JSValue* id = object->get("jobId");
    if (!JSText::isUUID(JSValue::stringOr(id, ""))) throw MeetingNotesError(invalidIdMessage);
    return *id->string();
}

// Validates the job again and asks the provider whether it is ready, throwing if not. For cloud
// targets a cancellation during this time also stops the provider's connection, and the function
// does not return until such a stop has ended.
void MeetingBriefJobs::prepare(const JSValue& job, const std::shared_ptr<GenerationCancellation>& cancellation) {
    const std::string target = job.stringMemberCopy("targetId").value_or("");
    auto stop = std::make_shared<ConnectionStop>();
    GenerationCancellation::Remover remove;
    if (cancellation && isCloudTarget(target)) {
        // The callback holds shared copies and not `this`, because the thread it starts is
        // detached and can still be running when this object is gone.
        remove = cancellation->onCancel([stop, target, providers = d_.providers] {
            {
                MutexLock guard(stop->lock);
                // Preparation is already over, so a late cancellation must leave the connection
                // alone.
                if (stop->finished) return;
                stop->started = true;
            }
            try {
                // Owns only copies: it may outlive the job.
                std::thread([stop, target, providers] {
                    // A failed stop still lets the waiting run go on.
                    CoreThreadBoundary::run("brief_stop_failed", "orvane.brief.stop",
                                            [&] { providers->stopWork(target); });
                    CoreThreadBoundary::run("brief_stop_failed", "orvane.brief.stop", [&] { stop->stopped->cancel(); });
                }).detach();
            } catch (...) {
                // Without a thread the stop runs here, so nothing waits forever.
                providers->stopWork(target);
                stop->stopped->cancel();
            }
        });
    }
    // Runs on both the normal and the failing path. The callback is removed first, but one may
    // already be executing, so the locked exchange of flags decides whether there is a stop to
    // wait for.
    auto finish = [&] {
        if (remove) remove();
        bool started = false;
        {
            MutexLock guard(stop->lock);
            stop->finished = true;
            started = stop->started;
        }
        if (!started) return;
        const WorkClock& clock = stop->stopped->clock();
        // Waits in slices of 60 seconds and has no overall limit; it ends when the stop marks
        // itself done, which the thread does even if stopping failed.
        while (!stop->stopped->wait(clock.now() + std::chrono::seconds(60))) {
        }
    };
    try {
        validateSnapshot(job, cancellation);
        std::optional<JSValue> status;
        if (target == kCustom) {
            // Without a customStatus function the status stays empty, and the readiness test below
            // is skipped.
            if (d_.customStatus) status = d_.customStatus();
        } else if (target == kApple) {
            status = d_.providers->status(target, cancellation);
        } else if (d_.cloudProvidersEnabled) {
            // The cloud status call gets no cancellation of its own; a cancel reaches it through
            // the stop registered above.
            status = d_.providers->status(target == kCodex ? std::string(kCodex) : std::string(kClaude), nullptr);
        } else {
            status = MeetingGenerationService::cloudUnavailableStatus();
        }
        // Checked before the status is judged, so a cancelled job ends as aborted even when the
        // provider, perhaps because it was stopped, reports that it is not ready.
        throwIfCancelled(cancellation);
        // A status that is present must say available: true. A missing or non-boolean value counts
        // as not ready.
        if (status && !((*status)["available"] && (*status)["available"]->boolean() == true)) {
            if (target == kCustom) {
                std::string message = JSText::trim(status->stringMemberCopy("message").value_or(""));
                if (message.empty()) message = "Custom AI didn’t answer. Check it in AI & briefs.";
                throw BriefJobPreparationError("provider-not-ready", message, false);
            }
            const std::string message =
                label(target) +
                " is not ready. Check its connection in Settings, then retry this brief. No transcript was sent.";
            // A status whose reason is "unavailable" is reported apart from other causes, and it
            // is the one case here that passes true as the error's last argument.
            if (JSValue::isText((*status)["reason"], "unavailable"))
                throw BriefJobPreparationError("provider-unavailable", message, true);
            throw BriefJobPreparationError("provider-not-ready", message, false);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

// Confirms that what the job was stamped with still holds. It runs in prepare and again in both
// hooks of run, because permission, settings or transcript can change while a job waits. A failed
// check throws before the job is marked dispatched.
void MeetingBriefJobs::validateSnapshot(const JSValue& job,
                                        const std::shared_ptr<GenerationCancellation>& cancellation) {
    throwIfCancelled(cancellation);
    {
        MutexLock guard(lock_);
        if (closed_) throw BriefJobsError(closingMessage);
    }
    const std::string target = job.stringMemberCopy("targetId").value_or("");
    JSValue preferences;
    {
        // The preferences lock covers only the read, so it is not held during the slower checks
        // that follow. With nothing saved, the defaults apply.
        MutexLock guard(d_.preferences->lock);
        auto snapshot = d_.preferences->read();
        preferences = snapshot ? std::move(snapshot->preferences) : BriefJobDomain::defaultPreferences(false, false);
    }
    authorized(target, preferences);

    const JSValue parsed = BriefJobDomain::parsePreferences(preferences);
    const JSValue* automaticTarget = parsed["automaticTargetId"];
    // Turning Default AI off stops automatic briefs, except those chosen by a calendar rule, which
    // do not depend on that setting. Only an explicit null means off.
    if (JSValue::isText(job["origin"], "automatic") && !JSValue::isText(job["automaticScope"], "calendar") &&
        automaticTarget && automaticTarget->isNull()) {
        std::optional<JSValue> stored;
        {
            MutexLock guard(d_.store->folder().lock);
            // The state is read from the store and not from the job passed in, which may be older.
            // A brief that is already dispatched is allowed to go on.
            stored = d_.store->get(job.stringMemberCopy("id").value_or(""));
        }
        if (!stored || !JSValue::isText((*stored)["state"], "dispatched"))
            throw BriefJobPreparationError(
                "automatic-disabled",
                "Default AI was set to Off before this brief started. Generate it from the meeting if you want it.",
                false);
    }

    const std::string fingerprint = configuration(target);
    const JSValue* stamped = job["configurationSha256"];
    // A job without a stamp is treated like one whose configuration changed.
    if (!stamped || !(*stamped == JSValue(fingerprint)))
        throw BriefJobPreparationError(
            "configuration-changed",
            "The provider configuration changed after this brief was queued. Review Settings "
            "and generate a new brief. No new request was sent.",
            false);

    const std::string meetingId = job.stringMemberCopy("meetingId").value_or("");
    std::optional<std::string> revision;
    if (BriefJobDomain::truthy(job["transcriptRevisionId"]))
        revision = job.stringMemberCopy("transcriptRevisionId").value_or("");
    const MeetingNotesStore::SavedMeeting saved = d_.notes->readMeeting(meetingId, revision);

    // An automatic brief starts without anyone looking at the recording, so it also needs a
    // completed recording and a matching transcript hash in the meeting's details. Manual jobs
    // skip this part.
    if (JSValue::isText(job["origin"], "automatic")) {
        const JSValue detail = d_.detail(meetingId, revision);
        if (!JSValue::isText(detail["recordingStatus"], "completed") ||
            !JSValue::bothAbsentOrPrintAlike(detail["transcriptSha256"], job["transcriptSha256"]))
            throw BriefJobPreparationError(
                "recording-needs-review",
                "The recording changed or was interrupted. Review it before generating a brief.", false);
    }

    const JSValue* transcript = job["transcriptSha256"];
    const JSValue* allowIncomplete = job["allowIncomplete"];
    const bool incompleteAllowed = allowIncomplete && allowIncomplete->boolean() == true;
    // The hash must match in every case. allowIncomplete excuses only the status of the
    // transcript, not a change in its text.
    if (!transcript || !(*transcript == JSValue(saved.transcriptSha256)) ||
        (!incompleteAllowed && !JSValue::isText(saved.entry["transcriptStatus"], "completed")))
        throw BriefJobPreparationError(
            "transcript-changed",
            "The transcript changed or is incomplete. Review it and generate a new brief. No "
            "new request was sent.",
            false);
    // The reads above take time, so cancellation is checked once more before the caller goes on to
    // dispatch.
    throwIfCancelled(cancellation);
}

// Looks in memory first, because a result whose save failed exists only there, and then among the
// saved summaries. The attempt id serves as the summary id in both places. With keepPending the
// attempt is also passed on as active; getResult uses that, then treats a pending summary as no
// result.
std::optional<JSValue> MeetingBriefJobs::savedArtifact(const JSValue& job, bool keepPending) {
    const std::string attemptId = job.stringMemberCopy("attemptId").value_or("");
    {
        MutexLock guard(lock_);
        if (auto found = unsavedResults_.find(attemptId); found != unsavedResults_.end()) return found->second;
    }
    std::vector<std::string> active;
    if (keepPending) active.push_back(attemptId);
    return d_.notes->getSummaryIfSaved(job.stringMemberCopy("meetingId").value_or(""), attemptId, active);
}

std::optional<JSValue> MeetingBriefJobs::getResult(const JSValue& job) {
    std::optional<JSValue> summary = savedArtifact(job, true);
    if (!summary || JSValue::isText((*summary)["status"], "pending")) return std::nullopt;
    return result(job, *summary);
}

JSValue MeetingBriefJobs::result(const JSValue& job, const JSValue& summary) {
    // Makes sure the summary belongs to exactly this attempt, meeting, provider, template and
    // transcript. A member missing on both sides matches, as when neither names a transcript
    // revision; one missing on a single side does not.
    if (!JSValue::bothAbsentOrPrintAlike(summary["id"], job["attemptId"]) ||
        !JSValue::bothAbsentOrPrintAlike(summary["meetingId"], job["meetingId"]) ||
        !JSValue::bothAbsentOrPrintAlike(summary["providerId"], job["targetId"]) ||
        !JSValue::bothAbsentOrPrintAlike(summary["templateVersion"], job["templateVersion"]) ||
        !JSValue::bothAbsentOrPrintAlike(summary["transcriptSha256"], job["transcriptSha256"]) ||
        !JSValue::bothAbsentOrPrintAlike(summary["transcriptRevisionId"], job["transcriptRevisionId"]))
        throw BriefJobsError(mismatchMessage);
    if (JSValue::isText(summary["status"], "pending")) throw BriefJobsError(noFinalResultMessage);

    // A failed save outranks the summary's own status: even a completed brief is then reported as
    // failed, with an error and without a resultId.
    const bool saveFailed = BriefJobDomain::truthy(summary["saveFailed"]);
    bool fromCheckpoints = false;
    std::optional<JSValue> error;
    if (saveFailed) {
        error = BriefJobQueue::error("result-save-failed",
                                     "The result could not be saved. Check free space and storage permissions, then "
                                     "review the brief before retrying.");
    } else if (JSValue::isText(summary["status"], "completed")) {
        // Set only for a Custom AI retry that asked neither to start over nor for more output, and
        // only if the notes store confirms it for this summary.
        fromCheckpoints = JSValue::isText(job["targetId"], kCustom) && job["retryOf"] &&
                          JSValue::bothAbsentOrPrintAlike(summary["retryOf"], job["retryOf"]) &&
                          !BriefJobDomain::truthy(job["retryFromBeginning"]) &&
                          !BriefJobDomain::truthy(job["retryWithMoreOutput"]) &&
                          d_.notes->completedFromCheckpoints(summary);
    } else {
        error = BriefJobQueue::error(
            "generation-incomplete",
            "The brief did not complete. Open the Brief tab to review its saved attempt and retry.");
    }

    JSObject made;
    made.set("attemptId", JSValue::copyOf(job["attemptId"]));
    made.set("meetingId", JSValue::copyOf(job["meetingId"]));
    made.set("targetId", JSValue::copyOf(job["targetId"]));
    made.set("state", saveFailed ? std::optional<JSValue>(JSValue("failed")) : JSValue::copyOf(summary["status"]));
    if (!saveFailed) made.set("resultId", JSValue::copyOf(summary["id"]));
    if (fromCheckpoints) made.set("completedFromCheckpoints", JSValue(true));
    made.set("error", error);
    return JSValue(std::move(made));
}

// Marks a job as skipped and records the reason. The time and the error are prepared before the
// lock is taken.
void MeetingBriefJobs::skip(const JSValue& job, std::string_view code, std::string_view message) {
    const std::string now = isoNow();
    const JSValue error = BriefJobQueue::error(code, message);
    MutexLock guard(d_.store->folder().lock);
    // The callback starts from the stored job and replaces three members, so changes made since
    // the caller read `job` are kept.
    d_.store->update(job.stringMemberCopy("id").value_or(""), [&](const JSValue& current) {
        JSValue next = current;
        next.object()->set("state", JSValue("skipped"));
        next.object()->set("updatedAt", JSValue(now));
        next.object()->set("error", error);
        return next;
    });
}

// Builds a request from the stored job, lets the service generate the brief and turns the summary
// into the job's result. The queue's controls are reached through hooks, so the job is marked
// dispatched only when the service is about to send.
JSValue MeetingBriefJobs::run(const JSValue& job, const std::shared_ptr<GenerationCancellation>& cancellation,
                              const BriefJobControls& controls) {
    throwIfCancelled(cancellation);
    JSObject request;
    request.set("meetingId", JSValue::copyOf(job["meetingId"]));
    request.set("targetId", JSValue::copyOf(job["targetId"]));
    request.set("allowIncomplete", JSValue::copyOf(job["allowIncomplete"]));
    // Falsy values are left out of the request and not passed as null or empty.
    for (const char* key : {"transcriptRevisionId", "retryOf"})
        if (BriefJobDomain::truthy(job[key])) request.set(key, JSValue::copyOf(job[key]));
    for (const char* key : {"retryWithMoreOutput", "retryFromBeginning"})
        if (BriefJobDomain::truthy(job[key])) request.set(key, JSValue(true));
    const JSValue requestValue(std::move(request));

    MeetingGenerationService::Execution execution;
    execution.attemptId = job.stringMemberCopy("attemptId").value_or("");
    execution.expectedTranscriptSha256 = job.stringMemberCopy("transcriptSha256").value_or("");
    execution.cancellation = cancellation;
    // Both hooks refer to this run; the service calls them only until generate() returns.
    execution.beforeDispatch = [this, &job, &cancellation, &controls] {
        // The order matters: if validation throws, the job is not marked dispatched, and a
        // cancellation that arrives while it is being marked still stops the work before this hook
        // returns.
        validateSnapshot(job, cancellation);
        if (controls.markDispatched) controls.markDispatched();
        throwIfCancelled(cancellation);
    };
    execution.beforeCheckpointReuse = [this, &job, &cancellation, &controls] {
        // Reusing saved checkpoints goes through the same validation, since a changed transcript
        // or configuration would make them unfit to continue from.
        validateSnapshot(job, cancellation);
        if (controls.markCheckpointReuseStarted) controls.markCheckpointReuseStarted();
        throwIfCancelled(cancellation);
    };
    execution.shouldPreserveUnsent = controls.shouldPreserveUnsent;

    const JSValue summary = d_.service->generate(&requestValue, execution);
    // result() throws if the summary does not match the job, so a foreign summary is neither
    // logged nor kept.
    JSValue made = result(job, summary);
    logUnfinished(job, made, summary);
    const JSValue* id = summary["id"];
    // Without this the finished text would be lost, as the disk has no copy. savedArtifact and
    // listSummaries serve it from memory afterwards.
    if (summary["saveFailed"] && summary["saveFailed"]->boolean() == true && id && id->string()) keepUnsaved(summary);
    return made;
}

// Holds a limited number of results in memory. unsavedOrder_ lists the same ids as the map, oldest
// first, so both must change together under lock_.
void MeetingBriefJobs::keepUnsaved(const JSValue& summary) {
    const std::string id = summary.stringMemberCopy("id").value_or("");
    MutexLock guard(lock_);
    const auto [at, inserted] = unsavedResults_.insert_or_assign(id, summary);
    // A repeated id replaces the stored summary but keeps its place in the order; pushing it again
    // would list it twice.
    if (!inserted) return;
    unsavedOrder_.push_back(id);
    // One result over the limit drops the oldest, and that result is then no longer available from
    // memory.
    if (unsavedOrder_.size() > maximumUnsavedResults) {
        unsavedResults_.erase(unsavedOrder_.front());
        unsavedOrder_.pop_front();
    }
}

// Called with an id that may not be held; in that case nothing changes.
void MeetingBriefJobs::summarySaved(const std::string& summaryId) {
    MutexLock guard(lock_);
    if (unsavedResults_.erase(summaryId) == 0) return;
    // The id was in the map, so it is in the order list as well. Were the two out of step, erase
    // would receive the end iterator, which is undefined behaviour.
    unsavedOrder_.erase(std::find(unsavedOrder_.begin(), unsavedOrder_.end(), summaryId));
}

std::size_t MeetingBriefJobs::unsavedCount() {
    MutexLock guard(lock_);
    return unsavedResults_.size();
}

// The common gate of the public operations: it refuses work after closing and makes sure the queue
// is initialized. lock_ is released before the queue is called.
void MeetingBriefJobs::open() {
    {
        MutexLock guard(lock_);
        if (closed_) throw BriefJobsError(closedMessage);
    }
    queue_->initialize();
}

JSValue MeetingBriefJobs::preferencesNow() const {
    MutexLock guard(d_.preferences->lock);
    auto snapshot = d_.preferences->read();
    return snapshot ? std::move(snapshot->preferences) : BriefJobDomain::defaultPreferences(false, false);
}

std::vector<JSValue> MeetingBriefJobs::jobsNow() {
    MutexLock guard(d_.store->folder().lock);
    auto snapshot = d_.store->read();
    return snapshot ? std::move(snapshot->jobs) : std::vector<JSValue>{};
}

// The parameters are checked before open(), so a malformed request gets its own error even when
// the service is closed. Without a meetingId the jobs of all meetings are returned.
JSValue::Array MeetingBriefJobs::list(const JSValue& params) {
    const JSObject* object = params.object();
    if (!object) throw MeetingNotesError(invalidRequestMessage);
    for (const std::string& key : object->keys())
        if (key != "meetingId") throw BriefJobsError(listKeysMessage);
    const JSValue* meetingId = object->get("meetingId");
    if (meetingId && !JSText::isUUID(JSValue::stringOr(meetingId, ""))) throw MeetingNotesError(invalidIdMessage);
    open();
    JSValue::Array jobs;
    for (JSValue& job : jobsNow())
        if (!meetingId || JSValue::isText(job["meetingId"], *meetingId->string())) jobs.push_back(std::move(job));
    return jobs;
}

// Checks the request, waits for the transcript to settle, then stamps and stores the job. Settling
// must come before readMeeting, whose hash is stamped on the job. The queue is touched by open()
// and then not until the last line, so a refused request leaves no job behind.
JSValue MeetingBriefJobs::enqueue(const JSValue* params) {
    const Request request = parseRequest(params);
    if (isCloudTarget(request.targetId) && !d_.cloudProvidersEnabled) throw MeetingNotesError(offlineMessage);
    open();
    settleTranscript(request.meetingId);
    const MeetingNotesStore::SavedMeeting saved =
        d_.notes->readMeeting(request.meetingId, request.transcriptRevisionId);
    if (!JSValue::isText(saved.entry["transcriptStatus"], "completed") && !request.allowIncomplete)
        throw BriefJobsError(incompleteMessage);

    int templateVersion = 3;
    if (request.retryOf) {
        const JSValue retried = d_.notes->getSummary(request.meetingId, *request.retryOf, {});
        const std::optional<JSValue> revision = request.transcriptRevisionId
                                                    ? std::optional<JSValue>(JSValue(*request.transcriptRevisionId))
                                                    : std::nullopt;
        // A retry must stay with the same provider, transcript text and revision as the summary it
        // continues; otherwise parts of the old attempt would be combined with other input.
        if (!MeetingSummaryRecords::isRetryable(retried) || !JSValue::isText(retried["providerId"], request.targetId) ||
            !JSValue::isText(retried["transcriptSha256"], saved.transcriptSha256) ||
            !JSValue::bothAbsentOrPrintAlike(retried["transcriptRevisionId"], revision ? &*revision : nullptr))
            throw BriefJobsError(retrySameMessage);
        // A retry of a version 2 summary stays on version 2; anything else gets version 3.
        // result() later compares the version of job and summary.
        if (const JSValue* version = retried["templateVersion"]; version && version->number() == 2.0)
            templateVersion = 2;
    }

    authorized(request.targetId, preferencesNow());
    const std::string fingerprint = configuration(request.targetId);
    // newJob fills in allowIncomplete and templateVersion with its own defaults, and both are
    // overwritten below, so those assignments have to come after it.
    JSValue job = newJob({{"meetingId", JSValue(request.meetingId)},
                          {"targetId", JSValue(request.targetId)},
                          {"configurationSha256", JSValue(fingerprint)}},
                         "manual", "queued");
    JSObject& fields = *job.object();
    fields.set("transcriptSha256", JSValue(saved.transcriptSha256));
    if (request.transcriptRevisionId) fields.set("transcriptRevisionId", JSValue(*request.transcriptRevisionId));
    if (request.retryOf) fields.set("retryOf", JSValue(*request.retryOf));
    if (request.retryWithMoreOutput) fields.set("retryWithMoreOutput", JSValue(true));
    if (request.retryFromBeginning) fields.set("retryFromBeginning", JSValue(true));
    fields.set("allowIncomplete", JSValue(request.allowIncomplete));
    fields.set("templateVersion", JSValue(templateVersion));
    return queue_->enqueue(job).first;
}

// Makes a new request out of an ended job and sends it through enqueue, so the retry gets its own
// job and attempt ids and passes the same checks. The old job is left as it is.
JSValue MeetingBriefJobs::retry(const JSValue* params) {
    open();
    const std::string id = jobId(params);
    std::optional<JSValue> job;
    {
        MutexLock guard(d_.store->folder().lock);
        job = d_.store->get(id);
    }
    static const std::vector<std::string> retryable = {"failed", "incomplete", "cancelled", "interrupted"};
    if (!job || !BriefJobDomain::contains(retryable, job->stringMemberCopy("state").value_or("")))
        throw BriefJobsError(retryStateMessage);
    const std::string target = job->stringMemberCopy("targetId").value_or("");
    if (isCloudTarget(target) && !d_.cloudProvidersEnabled) throw MeetingNotesError(offlineMessage);
    const std::string transcript = job->stringMemberCopy("transcriptSha256").value_or("");
    if (transcript.empty()) throw BriefJobsError(noTranscriptMessage);
    const std::string meetingId = job->stringMemberCopy("meetingId").value_or("");
    settleTranscript(meetingId);
    std::optional<std::string> revision;
    if (const JSValue* value = (*job)["transcriptRevisionId"]; value && value->string()) revision = *value->string();
    const MeetingNotesStore::SavedMeeting saved = d_.notes->readMeeting(meetingId, revision);
    const JSValue* stamped = (*job)["configurationSha256"];
    // This comparison has to happen here: enqueue stamps the new job with the current
    // configuration, so a change since the original job would otherwise pass unnoticed.
    if (saved.transcriptSha256 != transcript || !stamped || !(*stamped == JSValue(configuration(target))))
        throw BriefJobsError(changedMessage);

    const std::optional<JSValue> summary = savedArtifact(*job, false);
    std::optional<JSValue> retryOf;
    // The retry continues from the summary of this job's own attempt. If the attempt ended before
    // leaving one, it goes back to the summary that the job was itself retrying.
    if (summary && (*summary)["id"])
        retryOf = *(*summary)["id"];
    else if (BriefJobDomain::truthy((*job)["retryOf"]))
        retryOf = *(*job)["retryOf"];

    JSObject request;
    request.set("meetingId", JSValue::copyOf((*job)["meetingId"]));
    request.set("targetId", JSValue::copyOf((*job)["targetId"]));
    request.set("allowIncomplete", JSValue::copyOf((*job)["allowIncomplete"]));
    if (BriefJobDomain::truthy((*job)["transcriptRevisionId"]))
        request.set("transcriptRevisionId", JSValue::copyOf((*job)["transcriptRevisionId"]));
    request.set("retryOf", retryOf);
    // The options are carried over only when the attempt left no summary, since then the same
    // retry is being asked for again. Once there is a summary, the new job is a plain retry of it.
    if (!summary) {
        for (const char* key : {"retryWithMoreOutput", "retryFromBeginning"})
            if (BriefJobDomain::truthy((*job)[key])) request.set(key, JSValue(true));
    }
    const JSValue requestValue(std::move(request));
    return enqueue(&requestValue);
}

// Blocks until the job ends, disappears from the store or the service closes; there is no time
// limit of its own.
JSValue MeetingBriefJobs::wait(const std::string& jobId) {
    open();
    BriefJobChanges& changes = d_.store->changes();
    while (true) {
        // Taken before the read, so a write of this process after it that ends a job ends the pause below.
        const std::uint64_t seen = changes.count();
        std::optional<JSValue> job;
        {
            MutexLock guard(d_.store->folder().lock);
            job = d_.store->get(jobId);
        }
        if (!job) throw BriefJobsError(notFoundMessage);
        if (activeState(job->stringMemberCopy("state").value_or(""))) {
            {
                // Checked on each round while the job is live, and close() sets the flag before it
                // wakes the waiters, so a woken waiter finds it set.
                MutexLock guard(lock_);
                if (closed_) throw BriefJobsError(stoppedMessage);
            }
            // Another process's writes are only seen by polling.
            changes.waitPast(seen, d_.pollInterval);
            continue;
        }
        // A saved summary is returned whatever state the job ended in, so an incomplete brief
        // comes back as a summary. Only a job without one becomes an exception, with the job's own
        // error message if it has one.
        if (std::optional<JSValue> summary = savedArtifact(*job, false)) return std::move(*summary);
        const JSValue* error = (*job)["error"];
        const JSValue* message = error ? (*error)["message"] : nullptr;
        throw BriefJobsError(message && message->string() ? *message->string() : std::string(unfinishedMessage));
    }
}

void MeetingBriefJobs::cancel(const JSValue* params) {
    const std::string id = jobId(params);
    open();
    queue_->cancel(id);
}

// Cancels the first job found preparing or dispatched and then stops. Queued jobs are left alone.
void MeetingBriefJobs::cancelActive() {
    open();
    for (const JSValue& job : jobsNow()) {
        const std::string state = job.stringMemberCopy("state").value_or("");
        if (state != "preparing" && state != "dispatched") continue;
        if (const JSValue* id = job["id"]; id && id->string()) queue_->cancel(*id->string());
        return;
    }
}

// Combines what the service lists with the results held only in memory. The ids of attempts whose
// jobs are still live go along, so that the service knows which are active.
JSValue::Array MeetingBriefJobs::listSummaries(const JSValue* params) {
    const JSObject* object = JSValue::objectOf(params);
    if (!object) throw MeetingNotesError(invalidRequestMessage);
    const JSValue* meetingValue = object->get("meetingId");
    if (!JSText::isUUID(JSValue::stringOr(meetingValue, ""))) throw MeetingNotesError(invalidIdMessage);
    const std::string meetingId = *meetingValue->string();
    open();

    std::vector<std::string> activeIds;
    for (const JSValue& job : jobsNow())
        if (JSValue::isText(job["meetingId"], meetingId) && activeState(job.stringMemberCopy("state").value_or("")))
            if (const JSValue* attempt = job["attemptId"]; attempt && attempt->string())
                activeIds.push_back(*attempt->string());
    JSValue::Array listed = d_.service->listSummaries(params, activeIds);

    // Merged by id, keeping the first position of each id.
    JSValue::Array merged;
    std::unordered_map<std::string, std::size_t> positions;
    const auto add = [&](JSValue&& summary) {
        const JSValue* id = summary["id"];
        if (!summary.object() || !id || !id->string()) return;
        // A later summary with a known id replaces the earlier one in place. With A and B listed
        // and an unsaved B added afterwards, the outcome is A followed by the unsaved B. Unsaved
        // results are therefore added second.
        const auto [found, inserted] = positions.try_emplace(*id->string(), merged.size());
        if (inserted)
            merged.push_back(std::move(summary));
        else
            merged[found->second] = std::move(summary);
    };
    for (JSValue& summary : listed) add(std::move(summary));
    // Copied under lock_ and merged after its release, so runs that need the lock are not held up
    // by the merging.
    std::vector<JSValue> unsaved;
    {
        MutexLock guard(lock_);
        for (const auto& [id, summary] : unsavedResults_) unsaved.push_back(summary);
    }
    for (JSValue& summary : unsaved)
        if (JSValue::isText(summary["meetingId"], meetingId)) add(std::move(summary));

    // Newest first; equal texts keep their merged order.
    std::stable_sort(merged.begin(), merged.end(), [](const JSValue& a, const JSValue& b) {
        return JSText::localeCompare(a.stringMemberCopy("createdAt").value_or(""),
                                     b.stringMemberCopy("createdAt").value_or("")) > 0;
    });
    return merged;
}

// The same test that configuration() applies before hashing: a model name that is not blank. The
// two should change together.
bool MeetingBriefJobs::customSetUp(const JSValue& settings) const {
    const JSValue* model = settings["model"];
    return model && model->string() && !JSText::trimView(*model->string()).empty();
}

// Tells whether some provider was already set up before a preference change; firstConnection uses
// it to avoid choosing a default for someone who already has one available.
bool MeetingBriefJobs::connected(const JSValue& preferences) const {
    if (BriefJobDomain::authorized(preferences, kCodex) || BriefJobDomain::authorized(preferences, kClaude))
        return true;
    JSValue settings;
    try {
        settings = d_.settings->settings(nullptr);
    } catch (...) {
        return true;  // unknown counts as connected, so nothing is chosen on a guess
    }
    // Settings without a model member also count as connected. Only a model that is present but
    // blank or not text gives false.
    return !settings["model"] || customSetUp(settings);
}

// Returns the cloud target that should become Default AI, or nothing. It does so only if Default
// AI was and still is off, exactly one cloud target was newly allowed, and nothing was connected
// before.
std::optional<std::string> MeetingBriefJobs::firstConnection(const std::optional<JSValue>& previous,
                                                             const JSValue& next) const {
    const auto off = [](const JSValue& value) {
        const JSValue* target = value["automaticTargetId"];
        // Off means an explicit null. A missing member does not count, so nothing is chosen on its
        // account.
        return target && target->isNull();
    };
    if (!previous || !previous->object() || !off(*previous) || !off(next)) return std::nullopt;
    const auto allowed = [](const JSValue& value, std::string_view target) {
        const JSValue* authorizations = value["processingAuthorizations"];
        const JSValue* flag = authorizations ? (*authorizations)[target] : nullptr;
        return flag && flag->boolean() == true;
    };
    std::vector<std::string> newlyAllowed;
    for (std::string_view target : {kClaude, kCodex})
        if (allowed(next, target) && !allowed(*previous, target)) newlyAllowed.emplace_back(target);
    // Going from no permission to Claude alone yields that target. Allowing both at once gives two
    // candidates and so no choice. connected() comes last because it may have to read the provider
    // settings.
    if (newlyAllowed.size() != 1 || !d_.cloudProvidersEnabled || connected(*previous)) return std::nullopt;
    return newlyAllowed.front();
}

// Validates the chosen Default AI, saves, and then brings the queue into line with the saved
// preferences. All refusals happen before the save, so a rejected change leaves the stored
// preferences as they were.
JSValue MeetingBriefJobs::savePreferences(const JSValue& raw) {
    JSValue next = BriefJobDomain::parsePreferences(raw);
    std::optional<JSValue> previous;
    try {
        previous = preferencesNow();
    } catch (...) {
        // An unreadable file leaves the previous Default AI unknown.
    }
    if (const std::optional<std::string> first = firstConnection(previous, next); first && next.object())
        next.object()->set("automaticTargetId", JSValue(*first));

    if (const JSValue* chosen = next["automaticTargetId"]; chosen && chosen->string()) {
        const std::string target = *chosen->string();
        // The provider is checked only when the target changes. Other preferences can therefore be
        // saved while the current default happens to be unavailable.
        const bool unchanged = previous && JSValue::isText((*previous)["automaticTargetId"], target);
        if (!unchanged) {
            if (isCloudTarget(target) && !d_.cloudProvidersEnabled) throw MeetingNotesError(offlineMessage);
            if (target == kApple) {
                const JSValue status = d_.providers->status(target, nullptr);
                const JSValue* available = status["available"];
                if (!available || available->boolean() != true) {
                    const JSValue* message = status["message"];
                    throw BriefJobsError(message && message->string() ? *message->string()
                                                                      : std::string(appleUnavailableMessage));
                }
            } else if (target == kCustom) {
                if (!customSetUp(d_.settings->settings(nullptr))) throw BriefJobsError(customDefaultMessage);
            }
        }
        // Unlike the readiness checks, this one applies to an unchanged target too. Withdrawing
        // the permission of the cloud target that is Default AI is refused unless the default
        // changes in the same save.
        if (isCloudTarget(target) && !BriefJobDomain::authorized(next, target))
            throw BriefJobsError(connectDefaultMessage);
    }
    const JSValue saved = d_.preferences->save(next);
    preferencesChanged(saved);
    return saved;
}

// Runs after a save, on the value the store returned, and applies the whole state instead of the
// difference. Saving the same preferences again repeats the same calls.
void MeetingBriefJobs::preferencesChanged(const JSValue& saved) {
    open();
    if (const JSValue* target = saved["automaticTargetId"]; target && target->isNull())
        queue_->cancelUnstartedAutomatic();
    const JSValue* authorizations = saved["processingAuthorizations"];
    for (std::string_view target : {kCodex, kClaude}) {
        const JSValue* flag = authorizations ? (*authorizations)[target] : nullptr;
        // Anything but an explicit true counts as not allowed, including a missing entry.
        if (!flag || flag->boolean() != true) queue_->revokeProvider(std::string(target));
    }
}

void MeetingBriefJobs::revokeProvider(const std::string& targetId) {
    open();
    queue_->revokeProvider(targetId);
}

// Makes Custom AI the default when it is first set up, provided Default AI is explicitly off and
// neither cloud provider is authorized. An existing choice is not replaced.
void MeetingBriefJobs::customAIConnected(bool wasSetUp) {
    if (wasSetUp) return;
    JSValue current = preferencesNow();
    const JSValue* target = current["automaticTargetId"];
    if (!target || !target->isNull() || BriefJobDomain::authorized(current, kCodex) ||
        BriefJobDomain::authorized(current, kClaude))
        return;
    current.object()->set("automaticTargetId", JSValue(kCustom));
    preferencesChanged(d_.preferences->save(current));
}

// Default AI is switched off first, so that later recordings do not pick Custom AI again, and its
// jobs are revoked afterwards. The revocation happens even when another target was the default.
void MeetingBriefJobs::releaseCustomAI() {
    JSValue current = preferencesNow();
    if (JSValue::isText(current["automaticTargetId"], kCustom)) {
        current.object()->set("automaticTargetId", JSValue(nullptr));
        preferencesChanged(d_.preferences->save(current));
    }
    revokeProvider(std::string(kCustom));
}

// Decides which target, if any, a recording will use for its automatic brief. An empty result
// means no brief; a target that was chosen but is not permitted throws.
std::optional<JSValue> MeetingBriefJobs::recordingChoice(const JSValue* override,
                                                         const std::optional<std::string>& calendarTarget) {
    if (override) {
        const std::optional<bool> flag = override->boolean();
        if (!flag) throw BriefJobsError(choiceMessage);
        // False turns the brief off for this recording. True does not force one: the calendar rule
        // and Default AI still decide below.
        if (!*flag) return std::nullopt;
    }
    if (calendarTarget == "off") return std::nullopt;
    const JSValue preferences = preferencesNow();
    // Without a calendar value, or with "inherit", Default AI applies. Other values are taken as
    // the target itself.
    const bool fromCalendar = calendarTarget && *calendarTarget != "inherit";
    std::string target;
    if (fromCalendar) {
        target = *calendarTarget;
    } else {
        const JSValue* automatic = preferences["automaticTargetId"];
        if (!automatic || !automatic->string()) return std::nullopt;
        target = *automatic->string();
    }
    // A cloud default that is disabled on this installation yields no brief without an error. A
    // calendar rule naming the same target goes on to authorized(), which throws the offline
    // message.
    if (isCloudTarget(target) && !fromCalendar && !d_.cloudProvidersEnabled) return std::nullopt;
    authorized(target, preferences);
    open();
    // The configuration is stamped at this point, so a change made during the recording is
    // detected by validateSnapshot before anything is sent.
    JSObject choice{{"targetId", JSValue(target)}, {"configurationSha256", JSValue(configuration(target))}};
    // The mark that lets validateSnapshot run this job even while Default AI is off.
    if (fromCalendar) choice.set("automaticScope", JSValue("calendar"));
    return JSValue(std::move(choice));
}

// Creates the job in state "recording", still without a transcript hash, because the text does not
// exist yet. finishRecording supplies it through finalize.
void MeetingBriefJobs::enrollRecording(const std::string& meetingId, const JSValue* choice) {
    if (!choice || !choice->object()) return;
    open();
    Fields fields{{"meetingId", JSValue(meetingId)}};
    for (auto [key, value] : choice->object()->entries()) fields.emplace_back(std::string(key), value);
    queue_->enqueue(newJob(fields, "automatic", "recording"));
}

// Stores a job that is skipped from birth, so that the meeting shows why its calendar brief is
// missing. It has no choice to copy from, hence the null configuration hash and a record built
// here and not by newJob.
void MeetingBriefJobs::recordSkippedCalendarBrief(const std::string& meetingId, const std::string& targetId) {
    open();
    const std::string now = isoNow();
    JSObject job{{"schemaVersion", JSValue(1)},
                 {"id", JSValue(d_.makeID())},
                 {"libraryId", JSValue(d_.store->folder().libraryId())},
                 {"meetingId", JSValue(meetingId)},
                 {"origin", JSValue("automatic")},
                 {"automaticScope", JSValue("calendar")},
                 {"targetId", JSValue(targetId)},
                 {"configurationSha256", JSValue(nullptr)},
                 {"state", JSValue("skipped")}};
    job.set("attemptId", JSValue(d_.makeID()));
    job.set("templateVersion", JSValue(3));
    job.set("allowIncomplete", JSValue(false));
    job.set("createdAt", JSValue(now));
    job.set("updatedAt", JSValue(now));
    job.set("preDispatchRetries", JSValue(0));
    job.set("error", BriefJobQueue::error("calendar-enrollment-unavailable", calendarSkippedMessage));
    queue_->recordSkipped(JSValue(std::move(job)));
}

// Returns the first automatic job of the meeting in stored order. Moving it out is fine, because
// jobsNow returned the loop's own copies.
std::optional<JSValue> MeetingBriefJobs::automaticJob(const std::string& meetingId) {
    for (JSValue& job : jobsNow())
        if (JSValue::isText(job["origin"], "automatic") && JSValue::isText(job["meetingId"], meetingId))
            return std::move(job);
    return std::nullopt;
}

// Decides the fate of the meeting's automatic job once recording ends: released to the queue, or
// skipped with a reason. Exceptions become a warning text, so a problem with the brief cannot
// break the end of a recording. An empty result covers the skipped cases and a meeting without a
// job as well.
std::optional<std::string> MeetingBriefJobs::finishRecording(const JSValue& artifact) noexcept {
    try {
        open();
        const std::string meetingId = artifact.stringMemberCopy("id").value_or("");
        // Asked before the job is looked up, so it happens also for meetings that have no
        // automatic job.
        const bool wasUnsettled = d_.transcriptWrites && d_.transcriptWrites->takeUnsettled(meetingId);
        const std::optional<JSValue> job = automaticJob(meetingId);
        if (!job || !JSValue::isText((*job)["state"], "recording")) return std::nullopt;

        const JSValue* transcript = artifact["transcript"];
        // A segment count of 0 is falsy and is handled like a missing transcript.
        if (!BriefJobDomain::truthy(transcript) || !BriefJobDomain::truthy((*transcript)["segmentCount"])) {
            skip(*job, "transcript-unavailable",
                 "No automatic brief was sent because no finalized transcript text is available.");
            return std::nullopt;
        }
        // Text still being written would give a hash that soon no longer fits, so the job is
        // skipped instead of being stamped with it.
        if (wasUnsettled || (d_.transcriptWrites && d_.transcriptWrites->pending(meetingId))) {
            skip(*job, "transcript-saving",
                 "No automatic brief was sent because the transcript was still being saved. Review the meeting, then "
                 "generate a brief.");
            return std::nullopt;
        }
        std::optional<std::string> revision;
        if (const JSValue* value = artifact["transcriptRevisionId"]; BriefJobDomain::truthy(value) && value->string())
            revision = *value->string();
        const MeetingNotesStore::SavedMeeting saved = d_.notes->readMeeting(meetingId, revision);
        const JSValue detail = d_.detail(meetingId, revision);
        const JSValue* allowIncomplete = (*job)["allowIncomplete"];
        // The recording itself must be complete in every case. An unfinished transcript blocks
        // only jobs that do not allow one, and newJob lets automatic jobs allow it.
        if (!JSValue::isText(detail["recordingStatus"], "completed") ||
            (!(allowIncomplete && allowIncomplete->boolean() == true) &&
             !JSValue::isText(saved.entry["transcriptStatus"], "completed"))) {
            skip(*job, "transcript-incomplete",
                 "This recording needs review before a brief can be generated. Your saved text is available.");
            return std::nullopt;
        }
        // The job receives its transcript hash and revision here, the values validateSnapshot will
        // compare before sending.
        queue_->finalize(job->stringMemberCopy("id").value_or(""), saved.transcriptSha256, revision);
        return std::nullopt;
    } catch (...) {
        return std::string(finishWarning);
    }
}

// Touches the job only while it is still in state "recording"; one that has already moved on is
// left to the queue.
void MeetingBriefJobs::interruptRecording(const std::string& meetingId) {
    open();
    const std::optional<JSValue> job = automaticJob(meetingId);
    if (job && JSValue::isText((*job)["state"], "recording"))
        skip(*job, "recording-interrupted",
             "The recording was interrupted. Review its transcript before generating a brief manually.");
}

// Tests the four targets one after another and reports each as available or with the reason why
// not. A failure of one target does not end the loop.
JSValue MeetingBriefJobs::calendarProcessing() {
    const JSValue preferences = preferencesNow();
    const JSValue* automatic = preferences["automaticTargetId"];
    JSValue::Array targets;
    for (std::string_view target : {kCodex, kClaude, kCustom, kApple}) {
        JSObject entry{
            {"id", JSValue(target)},
            {"label", JSValue(target == kApple ? std::string("Apple · On device · Experimental") : label(target))}};
        std::optional<std::string> reason;
        try {
            assertCalendarBriefTarget(std::string(target));
        } catch (const CoreRPCFailure& failure) {
            // The text of a CoreRPCFailure is shown as it is; other exceptions give a general
            // message, so internal wording does not reach the user.
            reason = failure.message();
        } catch (...) {
            reason = checkConnectionMessage;
        }
        entry.set("available", JSValue(!reason));
        if (reason) entry.set("reason", JSValue(*reason));
        targets.emplace_back(std::move(entry));
    }
    return JSValue::obj({{"defaultBriefTarget", automatic ? *automatic : JSValue(nullptr)},
                         {"briefTargets", JSValue(std::move(targets))}});
}

void MeetingBriefJobs::assertCalendarBriefTarget(const std::string& targetId) {
    authorized(targetId, preferencesNow());
    // The returned hash is dropped. The call is made because it throws when Custom AI has no
    // model.
    configuration(targetId);
    // For Custom AI a usable configuration is enough; its server is not contacted here.
    if (targetId == kCustom) return;
    // A provider that is busy with a brief is not asked for its status; the caller is told to
    // check again later.
    if (d_.service && d_.service->activeProviderId() == targetId)
        throw BriefJobsError(label(targetId) + " is creating a brief. Check this connection after it finishes.");
    JSValue status;
    if (isCloudTarget(targetId))
        status = d_.cloudProvidersEnabled ? d_.providers->status(targetId, nullptr)
                                          : MeetingGenerationService::cloudUnavailableStatus();
    else
        status = d_.providers->status(std::string(kApple), nullptr);
    const JSValue* available = status["available"];
    if (!available || available->boolean() != true)
        throw BriefJobsError(label(targetId) + " is not ready. Check its connection in Settings.");
    // Permission is checked a second time because the status call can take a while, and the user
    // may have withdrawn it in the meantime.
    authorized(targetId, preferencesNow());
}

}  // namespace orvane
