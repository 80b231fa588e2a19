/*
 * Generates one meeting brief at a time, from the checked request to the finished summary.
 * generate claims the single active slot and always releases it, while run does the work in
 * between: it authorizes the provider, reads the transcript, settles the speaker information,
 * plans the requests and saves a pending record. Only then does the work go on, as a single step
 * or, when the plan has several chunks, through the pipeline runner. lock_ guards active_, which
 * generating, cancelling and status calls share. Cancelling sets a token that the attempt also
 * holds, and a second token, done, tells waiting callers that the attempt has ended.
 */
#include "CoreDomain/Briefs/MeetingGenerationService.hpp"

#include <chrono>
#include <unordered_map>

#include "CoreDomain/Briefs/BriefJobDomain.hpp"
#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreDomain/Briefs/MeetingBriefOptions.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Briefs/MeetingBriefSpeakers.hpp"
#include "CoreDomain/Briefs/MeetingNotesError.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/SpeakerNaming/SpeakerNameTurns.hpp"
#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotation.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace {

constexpr const char* busyMessage = "A summary is already generating. Cancel it or wait for it to finish.";
constexpr const char* badIdentifier = "Invalid recording or summary identifier.";
// Added to the warnings of the saved record by pendingRecord when reading the speaker state or
// building from it failed; the brief itself goes on.
constexpr const char* speakerWarning =
    "Speaker labels could not be verified. This brief uses transcript text without speaker attribution.";
constexpr std::string_view customAITarget = "local-openai-compatible";
constexpr std::string_view appleTarget = "apple-foundation-models";

// Being [[noreturn]], it lets code after a check read the checked value directly. Refusals of a
// request are MeetingNotesError, while malformed data raises GenerationProviderError.
[[noreturn]] void refuse(const char* message) { throw MeetingNotesError(message); }

// An optional identifier of the request: absent, or a UUID text.
std::optional<std::string> optionalIdentifier(const JSObject& request, std::string_view key) {
    const JSValue* value = request.get(key);
    if (!value) return std::nullopt;
    // A value that is present but malformed is refused and not treated as absent; otherwise a
    // mistyped retryOf would quietly start a fresh brief.
    if (!value->string() || !JSText::isUUID(*value->string())) refuse(badIdentifier);
    return *value->string();
}

JSValue textValue(const std::optional<std::string>& text) { return text ? JSValue(*text) : JSValue(); }
// The pointer refers into the optional that was passed, so it must not outlive it.
const JSValue* present(const std::optional<JSValue>& value) { return value ? &*value : nullptr; }

// The checked request: the target it chose, or the refusal of its first fault.
std::string checkedTarget(const JSObject& request, bool cloudEnabled) {
    const std::optional<std::string> meeting = optionalIdentifier(request, "meetingId");
    if (!meeting) refuse(badIdentifier);
    // These two calls are made only for their refusal; generate reads the values again once the
    // whole request has passed.
    optionalIdentifier(request, "transcriptRevisionId");
    optionalIdentifier(request, "retryOf");
    const JSValue* allowIncomplete = request.get("allowIncomplete");
    // Tests that the answer was given, not what it is: false passes here, and run refuses it later
    // if the transcript turns out to be incomplete.
    if (!allowIncomplete || !allowIncomplete->boolean()) refuse("Confirm whether to use an incomplete transcript.");
    const JSValue* targetId = request.get("targetId");
    const JSValue* providerId = request.get("providerId");
    // Both names of the target are checked when both are given, so an unsupported value cannot
    // hide behind a valid one.
    for (const JSValue* target : {targetId, providerId}) {
        if (!target) continue;
        const std::vector<std::string>& targets = BriefJobDomain::targets();
        if (!target->string() || std::find(targets.begin(), targets.end(), *target->string()) == targets.end())
            refuse("Choose a supported generation target.");
    }
    if (targetId && providerId && !JSValue::bothAbsentOrPrintAlike(targetId, providerId))
        refuse("The selected generation target and provider do not match. Choose one target for this brief.");
    // When both are present they agree by now, so the preference for targetId only matters when
    // one is missing.
    const JSValue* chosen = targetId ? targetId : providerId;
    if (!chosen) refuse("Choose a generation target for this brief. Orvane does not choose one automatically.");
    const std::string target = *chosen->string();
    if ((target == "codex-cli" || target == "claude-cli") && !cloudEnabled)
        refuse(
            "Cloud assistants are unavailable in this offline phase. Saved connection settings and briefs remain "
            "available.");
    const bool retrying = request.has("retryOf");
    // The flag may only be present as true and together with retryOf, so even an explicit false is
    // refused. Whether the provider allows it is left to run, which knows the authorized provider.
    if (const JSValue* more = request.get("retryWithMoreOutput"); more && !(JSValue::isTrue(more) && retrying))
        refuse("A larger output budget requires an explicit retry of a Custom AI brief.");
    if (const JSValue* restart = request.get("retryFromBeginning"); restart && !(JSValue::isTrue(restart) && retrying))
        refuse("Restarting a brief requires an explicit prior attempt.");
    // Only the type is checked; the value has no influence on the target.
    if (const JSValue* allowCloud = request.get("allowCloud"); allowCloud && !allowCloud->boolean())
        refuse("The legacy cloud permission field must be a boolean. Configure processing permission in Settings.");
    // Mere presence is enough for the refusal, whatever the value.
    if (request.has("codexModel"))
        refuse("Codex model overrides are not supported. Use the configured Codex connection.");
    if (request.has("claudeModel"))
        refuse("Claude model overrides are not supported. Use the configured Claude connection.");
    return target;
}

// The conversation of a speaker state whose suggestion holds results.
MeetingBriefOptions::Conversation conversationOf(const JSValue& transcript, const JSValue& state) {
    // Missing segments leave the passages empty, but missing annotations or results throw.
    // briefOptions catches that and marks the speakers failed. It also checks that the state has a
    // suggestion, which is read here without a check.
    std::vector<SpeakerSegment> passages;
    if (const JSValue* segments = transcript["segments"]; segments && segments->array()) {
        for (const JSValue& segment : *segments->array()) passages.push_back(SpeakerSegment::parse(segment));
    }
    std::vector<SpeakerAnnotation> annotations;
    const JSValue* listed = state["annotations"];
    if (!listed || !listed->array()) throw GenerationProviderError("Invalid meeting generation data.");
    for (const JSValue& annotation : *listed->array()) annotations.push_back(SpeakerAnnotation::parse(annotation));
    const JSValue* results = (*state["suggestion"])["results"];
    if (!results || !results->array()) throw GenerationProviderError("Invalid meeting generation data.");
    MeetingBriefOptions::Conversation conversation;
    conversation.annotations = MeetingSpeakerAttribution::index(passages, annotations);
    conversation.intervals = SpeakerNameSuggestions::acousticIntervals(*results->array());
    return conversation;
}

// A retry is of a failed, incomplete or cancelled brief of this very
// transcript and provider; one with more output, of a brief its output limit stopped.
void checkRetryable(const JSValue& previous, const std::string& provider, const std::string& digest,
                    const JSValue* revision, bool moreOutput) {
    // The earlier brief may name its provider under either key; targetId is preferred, as in
    // checkedTarget.
    const JSValue* previousTarget = previous["targetId"] ? previous["targetId"] : previous["providerId"];
    const JSValue providerValue(provider);
    const JSValue digestValue(digest);
    // All four must hold. A null revision matches only a brief that has none either, so a brief of
    // a named revision cannot be retried without naming that revision.
    if (!MeetingSummaryRecords::isRetryable(previous) ||
        !JSValue::bothAbsentOrPrintAlike(previousTarget, &providerValue) ||
        !JSValue::bothAbsentOrPrintAlike(previous["transcriptSha256"], &digestValue) ||
        !JSValue::bothAbsentOrPrintAlike(previous["transcriptRevisionId"], revision)) {
        refuse(
            "Choose a failed, incomplete, or cancelled brief from this exact transcript and the same provider to "
            "retry. If the transcript or provider changed, create a new brief instead.");
    }
    // Narrower than the test above: a cancelled brief can be retried, but not with more output,
    // because more room helps only when the finish reason was "length".
    if (moreOutput &&
        (!(JSValue::isText(previous["status"], "failed") || JSValue::isText(previous["status"], "incomplete")) ||
         !JSValue::isText(previous["finishReason"], "length"))) {
        refuse("Only a Custom AI brief stopped by its output limit can be retried with more output.");
    }
}

// The speaker state a brief reads: its snapshot's, which must still be of
// this transcript, or else the meeting's current one.
struct BriefSpeakerState {
    // Empty when no source delivered a state. A snapshot without speakers gives a default JSValue
    // instead.
    std::optional<JSValue> state;
    // The snapshot the state came from; pendingRecord stores it so that a later retry can ask for
    // the same one.
    std::optional<JSValue> snapshotId;
    // Set on an error while reading the state, and later by briefOptions; it leads to the speaker
    // warning and not to a refusal.
    bool failed = false;
};

BriefSpeakerState briefSpeakerState(const MeetingGenerationService::Sources& sources, const std::string& meetingId,
                                    const std::optional<std::string>& revisionId, const JSValue& revisionValue,
                                    const std::string& digest, const std::optional<JSValue>& previous) {
    // Null stands for "no revision named", so the comparison below then expects the snapshot to
    // name none either.
    const JSValue* revision = revisionId ? &revisionValue : nullptr;
    BriefSpeakerState read;
    bool snapshotAccepted = false;
    if (sources.snapshots) {
        JSObject ask{{"meetingId", JSValue(meetingId)}};
        if (revisionId) ask.set("transcriptRevisionId", revisionValue);
        // A retry must read what the earlier brief read. If that brief recorded a snapshot, the
        // same one is requested; if not, the source is told not to prefer the current one. A fresh
        // brief sends neither member.
        if (previous) {
            const JSValue* previousSnapshot = (*previous)["transcriptSnapshotId"];
            if (JSText::isTruthy(previousSnapshot))
                ask.set("transcriptSnapshotId", *previousSnapshot);
            else
                ask.set("preferCurrent", JSValue(false));
        }
        const JSValue snapshot = sources.snapshots(JSValue(std::move(ask)));
        const JSValue digestValue(digest);
        // The snapshot is read after the transcript, so the transcript may have changed in
        // between. Digest and revision must both still match, or the speakers would belong to a
        // different text.
        if (!JSValue::bothAbsentOrPrintAlike(snapshot["transcriptSha256"], &digestValue) ||
            !JSValue::bothAbsentOrPrintAlike(snapshot["transcriptRevisionId"], revision) ||
            JSText::isTruthy(snapshot["transcriptSnapshotUnavailable"])) {
            refuse("The transcript changed before generation. Try again.");
        }
        // From here on the snapshot is decisive: even when it holds no speakers, the separate
        // speaker source below is not asked.
        snapshotAccepted = true;
        const JSValue* enrichment = snapshot["transcriptEnrichment"];
        const JSValue* speakers = enrichment ? (*enrichment)["speakers"] : nullptr;
        read.state = speakers ? *speakers : JSValue();
        if (const JSValue* id = snapshot["transcriptSnapshotId"]) read.snapshotId = *id;
    }
    if (!snapshotAccepted && sources.speakers) {
        // Speaker labels are an extra, so an error here costs only the labels. Errors of the
        // snapshot source above are not caught and end the attempt.
        try {
            read.state = sources.speakers(meetingId, revisionId);
        } catch (...) {
            read.failed = true;
        }
    }
    return read;
}

// The brief's planning options; a speaker context or conversation that cannot
// be built marks the speakers failed.
MeetingBriefOptions briefOptions(const JSValue& transcript, const std::string& digest,
                                 const std::optional<std::string>& revisionId, const std::optional<JSValue>& previous,
                                 BriefSpeakerState& speakers) {
    const std::optional<JSValue>& state = speakers.state;
    // A reference into the caller's struct: this is how a failure found here reaches the record
    // that run builds next.
    bool& speakerFailed = speakers.failed;
    MeetingBriefOptions options{};
    // Only a retry of a brief with template version 2 keeps version 2. A retry of any other
    // version and every new brief use 3.
    options.templateVersion =
        previous && (*previous)["templateVersion"] && (*previous)["templateVersion"]->number() == 2.0 ? 2 : 3;
    options.transcriptLines = true;
    try {
        options.speakerContext = MeetingBriefSpeakers::context(transcript, digest, revisionId, present(state));
    } catch (...) {
        speakerFailed = true;
    }
    // No context without an exception means that the state does not apply, which is not a failure.
    // The conversation is built only on top of a context and a state that has a suggestion.
    if (options.speakerContext && state && JSText::isTruthy((*state)["suggestion"])) {
        try {
            options.conversation = conversationOf(transcript, *state);
        } catch (...) {
            speakerFailed = true;
        }
    }
    return options;
}

// The plan's source references, each with the text of its segment.
JSValue::Array sourcesWithTexts(const JSValue& plan, const JSValue& transcript) {
    // One lookup per source reference: the segment texts by passage key.
    std::unordered_map<std::string, const JSValue*> segmentTexts;
    if (const JSValue* segments = transcript["segments"]; segments && segments->array()) {
        // The map points into the transcript and does not copy the texts, so the transcript must
        // outlive it. If two segments share a key, the later one counts.
        for (const JSValue& segment : *segments->array())
            segmentTexts[MeetingBriefPlanning::segmentKey(segment["source"], segment["id"])] = segment["text"];
    }
    JSValue::Array sources;
    if (const JSValue* references = plan["sourceReferences"]; references && references->array()) {
        // Taken by value, so that the text can be added without changing the plan.
        for (JSValue source : *references->array()) {
            if (JSObject* fields = source.object()) {
                const auto found =
                    segmentTexts.find(MeetingBriefPlanning::segmentKey(source["source"], source["segmentId"]));
                // A hit is not enough: the segment may have been found without a text, and its
                // pointer is then null.
                const bool hasText = found != segmentTexts.end() && found->second;
                fields->set("text", hasText ? std::optional<JSValue>(*found->second) : std::nullopt);
            }
            sources.push_back(std::move(source));
        }
    }
    return sources;
}

}  // namespace

// Without a runner of the caller's choice, runPipeline is used, so pipelineRunner_ can be called
// without a check.
MeetingGenerationService::MeetingGenerationService(Sources sources, PipelineRunner pipelineRunner)
    : sources_(std::move(sources)),
      pipelineRunner_(pipelineRunner ? std::move(pipelineRunner) : PipelineRunner(runPipeline)) {}

// A clock supplied with the sources takes precedence over the system time; the pipeline gets its
// timestamps through this method too.
std::string MeetingGenerationService::now() const {
    return sources_.nowISO ? sources_.nowISO() : JSText::iso(JSText::nowMs());
}

// Keeps the identity of the context and a hash of its compact JSON, not the passages. Building the
// context again and comparing hashes shows whether the speaker information has changed.
JSValue MeetingGenerationService::speakerProvenance(const JSValue& context) {
    JSObject provenance{{"schemaVersion", JSValue(1)}};
    provenance.set("attemptId", context["attemptId"] ? std::optional<JSValue>(*context["attemptId"]) : std::nullopt);
    provenance.set("labelVersion",
                   context["labelVersion"] ? std::optional<JSValue>(*context["labelVersion"]) : std::nullopt);
    provenance.set("sha256", JSValue(CoreSHA256::hexOfCompact(context)));
    return JSValue(std::move(provenance));
}

JSValue MeetingGenerationService::generate(const JSValue* request, const std::optional<Execution>& execution) {
    {
        // An early refusal that spares the checks below. It does not claim the slot: the lock is
        // released again, so active_ is tested a second time before it is set.
        MutexLock guard(lock_);
        if (active_) refuse(busyMessage);
    }
    if (!request || !request->object()) refuse("Invalid meeting notes request.");
    const JSObject& object = *request->object();
    const std::string target = checkedTarget(object, sources_.cloudProvidersEnabled);

    Attempt attempt;
    // The values are read without checks here because checkedTarget has already refused a missing
    // or mistyped one.
    attempt.meetingId = *object.get("meetingId")->string();
    attempt.allowIncomplete = *object.get("allowIncomplete")->boolean();
    attempt.cancellation = std::make_shared<GenerationCancellation>();
    attempt.requested = target;
    attempt.transcriptRevisionId = optionalIdentifier(object, "transcriptRevisionId");
    attempt.retryOf = optionalIdentifier(object, "retryOf");
    attempt.retryWithMoreOutput = JSValue::isTrue(object.get("retryWithMoreOutput"));
    attempt.retryFromBeginning = JSValue::isTrue(object.get("retryFromBeginning"));
    // Points at the caller's argument, which stays valid because generate returns only after run
    // has ended.
    attempt.execution = execution ? &*execution : nullptr;

    // Does nothing until a callback is registered, so the cleanup can call it in every case.
    GenerationCancellation::Remover unchain = [] {};
    if (execution) {
        // Checked before the callback is registered, so this refusal leaves nothing to remove.
        if (!JSText::isUUID(execution->attemptId)) refuse(badIdentifier);
        if (execution->cancellation) {
            // The weak pointer lets the outer token's callback exist without keeping this
            // attempt's token alive; once that is gone, the callback does nothing.
            std::weak_ptr<GenerationCancellation> token = attempt.cancellation;
            unchain = execution->cancellation->onCancel([token] {
                if (auto held = token.lock()) held->cancel();
            });
        }
        attempt.id = execution->attemptId;
    } else {
        attempt.id = sources_.makeID ? sources_.makeID() : makeUUID();
    }

    // Shares the attempt's token, so cancelling through active_ reaches the running work.
    auto mine = std::make_shared<Active>(Active{attempt.cancellation, attempt.id, target});
    {
        MutexLock guard(lock_);
        // Another call may have claimed the slot since the first test. The cleanup below does not
        // exist yet, so the callback has to be removed here by hand.
        if (active_) {
            unchain();
            refuse(busyMessage);
        }
        active_ = mine;
    }
    // Runs on both ways out, and its order matters. The slot is freed before done is set, so a
    // caller that stopActive releases no longer finds this attempt active. The outer token's
    // callback is removed outside the lock.
    const auto leave = [&] {
        // A step the run gave up on may be inside the job's dispatch hook,
        // which refers to the job's run: the attempt ends once it is out.
        attempt.gate->close();
        unchain();
        {
            MutexLock guard(lock_);
            if (active_ == mine) active_.reset();
        }
        mine->done->cancel();
    };
    try {
        // The title and the speaker status are applied while the slot is still held, so an error
        // in them also passes through the cleanup.
        JSValue summary = withSpeakerStatus(applyPersistedTitle(run(attempt)));
        leave();
        return summary;
    } catch (...) {
        // Without this, one failed attempt would leave active_ set and every later request would
        // be refused as busy.
        leave();
        throw;
    }
}

// Copies the pointer under the lock but cancels outside it, so callbacks set off by the cancel can
// take lock_ themselves. The returned pointer keeps done alive for a waiting caller after generate
// has cleared active_.
std::shared_ptr<MeetingGenerationService::Active> MeetingGenerationService::cancelRunning() {
    std::shared_ptr<Active> active;
    {
        MutexLock guard(lock_);
        active = active_;
    }
    if (active) active->cancellation->cancel();
    return active;
}

// Waits without an overall limit: a wait that ends after 60 seconds is simply started again. It
// must not be called from inside the running attempt, because done is set only after that work has
// returned.
void MeetingGenerationService::stopActive() {
    const std::shared_ptr<Active> active = cancelRunning();
    if (!active) return;
    const WorkClock& clock = active->done->clock();
    while (!active->done->wait(clock.now() + std::chrono::seconds(60))) {
    }
}

// May return while the attempt is still running: the limit bounds the wait, and its outcome is not
// reported.
void MeetingGenerationService::stopActive(std::chrono::milliseconds limit) {
    const std::shared_ptr<Active> active = cancelRunning();
    if (active) active->done->wait(active->done->clock().now() + limit);
}

void MeetingGenerationService::cancelActive() { cancelRunning(); }

std::optional<std::string> MeetingGenerationService::activeProviderId() {
    MutexLock guard(lock_);
    if (!active_) return std::nullopt;
    // The target that was requested, stored when the slot was claimed and before run asked for the
    // authorized provider.
    return active_->providerId;
}

JSValue MeetingGenerationService::run(const Attempt& attempt) {
    const std::string provider = authorizedProvider(attempt.cancellation, attempt.requested);
    // Completes the check in checkedTarget, now against the provider that was actually authorized.
    if (attempt.retryWithMoreOutput && provider != customAITarget)
        refuse("A larger output budget requires an explicit retry of a Custom AI brief.");
    MeetingNotesStore& store = *sources_.store;
    const MeetingNotesStore::SavedMeeting meeting = store.readMeeting(attempt.meetingId, attempt.transcriptRevisionId);
    const std::string& digest = meeting.transcriptSha256;
    // A queued brief carries the digest of the transcript it was queued for. The comparison comes
    // before planning, so a changed transcript ends the attempt before any request is made from
    // it.
    if (attempt.execution && attempt.execution->expectedTranscriptSha256 != digest)
        refuse(
            "The transcript changed after this brief was queued. Review it and generate a new brief. No transcript was "
            "sent.");
    const JSValue revisionValue = textValue(attempt.transcriptRevisionId);
    // Points at revisionValue, which therefore has to live as long as this pointer; null means
    // that no revision was named.
    const JSValue* revision = attempt.transcriptRevisionId ? &revisionValue : nullptr;

    std::optional<JSValue> previous;
    if (attempt.retryOf) {
        previous = store.getSummary(attempt.meetingId, *attempt.retryOf, {});
        // Done before the provider setup and the planning, so an unsuitable retry fails before
        // either.
        checkRetryable(*previous, provider, digest, revision, attempt.retryWithMoreOutput);
    }
    if (JSValue::isText(meeting.entry["transcriptStatus"], "incomplete") && !attempt.allowIncomplete)
        refuse("This transcript is incomplete. Confirm that you want to summarize the available finalized text.");

    const ProviderSetup setup = providerSetup(attempt, provider, present(previous));

    // Not const, because briefOptions may still set its failed flag; pendingRecord must therefore
    // come after both.
    BriefSpeakerState speakers =
        briefSpeakerState(sources_, attempt.meetingId, attempt.transcriptRevisionId, revisionValue, digest, previous);

    const MeetingBriefOptions options =
        briefOptions(meeting.transcript, digest, attempt.transcriptRevisionId, previous, speakers);

    const JSValue* title = meeting.entry["title"];
    const JSValue plan = provider == appleTarget
                             ? MeetingBriefPlanning::applePlan(meeting.transcript, title, &setup.config, options)
                             : MeetingBriefPlanning::plan(meeting.transcript, title, &setup.config, options);
    // pendingRecord takes the first chunk without a check, so an empty plan must not get past this
    // point.
    const JSValue* chunks = plan["chunks"];
    if (!chunks || !chunks->array() || chunks->array()->empty())
        throw GenerationProviderError("Invalid meeting generation data.");
    // The last look at the token before the record is saved: an attempt cancelled by now leaves no
    // pending brief behind.
    if (attempt.cancellation->isCancelled()) throw MeetingBriefAborted();
    JSObject record =
        pendingRecord(attempt, provider, meeting, plan, setup, options, speakers.failed, speakers.snapshotId);
    JSValue pending = savePending(attempt, std::move(record), plan);
    // Decided by the record that savePending returned, since a resumed one may take the place of
    // the one just built. pendingRecord adds "pipeline" only for more than one chunk.
    if (!pending["pipeline"]) return completeSingleStep(attempt, std::move(pending), plan, setup);
    return pipelineRunner_(pipelineCall(attempt, pending, plan, setup));
}

JSObject MeetingGenerationService::pendingRecord(const Attempt& attempt, const std::string& provider,
                                                 const MeetingNotesStore::SavedMeeting& meeting, const JSValue& plan,
                                                 const ProviderSetup& setup, const MeetingBriefOptions& options,
                                                 bool speakerFailed, const std::optional<JSValue>& snapshotId) {
    // Read once, so that createdAt and updatedAt are identical in a new record.
    const std::string createdAt = now();

    JSValue::Array warnings;
    if (const JSValue* planned = plan["warnings"]; planned && planned->array()) warnings = *planned->array();
    if (speakerFailed) warnings.push_back(JSValue(speakerWarning));

    const JSValue::Array& chunks = *plan["chunks"]->array();
    const std::size_t chunkCount = chunks.size();
    const JSValue& first = chunks.front();
    const JSValue& config = setup.config;
    const JSValue* title = meeting.entry["title"];
    JSObject record{{"schemaVersion", JSValue(1)},
                    {"id", JSValue(attempt.id)},
                    {"meetingId", JSValue(attempt.meetingId)},
                    {"targetId", JSValue(provider)},
                    {"meetingTitle", title ? *title : JSValue()}};
    if (meeting.titleSnapshot) record.set("titleSnapshot", *meeting.titleSnapshot);
    record.set("createdAt", JSValue(createdAt));
    record.set("updatedAt", JSValue(createdAt));
    record.set("status", JSValue("pending"));
    for (const auto& [key, value] : setup.metadata.entries()) record.set(key, value);
    if (const JSValue* context = config["contextWindowTokens"]) record.set("contextWindowTokens", *context);
    if (const JSValue* estimate = config["tokenEstimate"]) record.set("tokenEstimate", *estimate);
    const JSValue* firstBudget = first["budget"];
    const JSValue* chunkOutput = firstBudget ? (*firstBudget)["maxOutputTokens"] : nullptr;
    // One chunk is one request, so its own output budget is recorded; with several, the configured
    // limit is. With a chunk budget of 1500 and a configured 4000, one chunk records 1500 and
    // three record 4000. The configured value also serves when a single chunk names no budget.
    const JSValue* output = chunkCount == 1 && chunkOutput ? chunkOutput : config["maxOutputTokens"];
    if (output) record.set("maxOutputTokens", *output);
    if (chunkCount > 1 && JSValue::isText(config["outputBudgetMode"], "automatic"))
        record.set("outputBudgetMode", JSValue("automatic"));
    record.set("transcriptSha256", JSValue(meeting.transcriptSha256));
    if (JSText::isTruthy(present(snapshotId))) record.set("transcriptSnapshotId", *snapshotId);
    if (options.speakerContext) record.set("speakerContext", speakerProvenance(*options.speakerContext));
    if (attempt.transcriptRevisionId) record.set("transcriptRevisionId", textValue(attempt.transcriptRevisionId));
    if (attempt.retryOf) record.set("retryOf", JSValue(*attempt.retryOf));
    record.set("transcriptStatus", *meeting.entry["transcriptStatus"]);
    if (const JSValue* id = first["templateId"]) record.set("templateId", *id);
    if (const JSValue* version = first["templateVersion"]) record.set("templateVersion", *version);
    record.set("text", JSValue(""));
    record.set("warnings", JSValue(std::move(warnings)));
    // The presence of this member is what sends run to the pipeline. Custom AI and Apple use
    // schema 2, which also counts reused steps; other targets use schema 1. Three chunks for Apple
    // start as schema 2 with totalChunks 3 and all counters at 0.
    if (chunkCount > 1) {
        const bool stepped = provider == customAITarget || provider == appleTarget;
        JSObject pipeline{{"schemaVersion", JSValue(stepped ? 2 : 1)},
                          {"phase", JSValue("extracting")},
                          {"totalChunks", JSValue(chunkCount)},
                          {"completedChunks", JSValue(0)},
                          {"completedSynthesisSteps", JSValue(0)}};
        if (stepped) pipeline.set("reusedSteps", JSValue(0));
        record.set("pipeline", JSValue(std::move(pipeline)));
    }
    record.set("sources", JSValue(sourcesWithTexts(plan, meeting.transcript)));
    return record;
}

JSValue MeetingGenerationService::savePending(const Attempt& attempt, JSObject record, const JSValue& plan) {
    MeetingNotesStore& store = *sources_.store;
    const JSValue* input = plan["input"];
    const JSValue* system = input ? (*input)["system"] : nullptr;
    const JSValue* prompt = input ? (*input)["prompt"] : nullptr;
    // A missing or non-text member becomes an empty text, so the store always receives two
    // strings.
    const std::string systemText = system && system->string() ? *system->string() : std::string();
    const std::string promptText = prompt && prompt->string() ? *prompt->string() : std::string();
    JSValue pending(std::move(record));
    if (attempt.execution) {
        // A queued attempt keeps its id when it is run again, so its record may already exist. The
        // store's answer replaces the local record, and everything after this works with that
        // answer.
        pending = store.createOrResumeUnsent(pending, systemText, promptText);
    } else {
        store.create(pending, systemText, promptText);
    }
    return pending;
}

MeetingGenerationService::PipelineCall MeetingGenerationService::pipelineCall(const Attempt& attempt,
                                                                              const JSValue& pending,
                                                                              const JSValue& plan,
                                                                              const ProviderSetup& setup) {
    const JSValue* input = plan["input"];
    PipelineCall call;
    call.artifact = pending;
    call.plan = plan;
    call.config = setup.config;
    call.apiKey = setup.apiKey;
    call.cancellation = attempt.cancellation;
    call.provider = setup.provider;
    call.store = sources_.store;
    // Finished steps are reused only in a plain retry. More output or a restart from the beginning
    // asks for the work to be done anew, so reusableSteps is then left as it is by default.
    if (attempt.retryOf && !attempt.retryWithMoreOutput && !attempt.retryFromBeginning)
        call.reusableSteps = sources_.store->reusablePipelineSteps(pending, input ? *input : JSValue());
    // The hooks exist only for a queued attempt; a direct one leaves them at their defaults.
    if (attempt.execution) {
        call.beforeCheckpointReuse = attempt.execution->beforeCheckpointReuse;
        call.shouldPreserveUnsent = attempt.execution->shouldPreserveUnsent;
    }
    call.deadline = sources_.pipelineDeadline;
    call.deadlineReached = sources_.pipelineDeadlineReached;
    // Captures the service itself, so the call must not be used after the service is gone.
    call.nowISO = [this] { return now(); };
    return call;
}

}  // namespace orvane
