/*
 * Splits a transcript into chapters by sending planned chunks to a provider in order, and builds
 * the view in which users rename chapter headings. After each accepted or skipped chunk the whole
 * set of chapters, unsectioned passages and gaps is assembled anew and written over the attempt;
 * the last write also sets the final status. One Execution carries the accepted results, the skip
 * reasons and the chapter ids from one write to the next. Errors that concern a single chunk leave
 * a gap, others end the run in one handler. The view chooses an attempt, checks it against the
 * current transcript and lays the edited headings over it.
 */
#include "CoreDomain/AnalysisServices/MeetingChaptersService.hpp"

#include <map>

#include "CoreDomain/Analysis/AnalysisInvalid.hpp"
#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/Analysis/ChapterDiagnostics.hpp"
#include "CoreDomain/Analysis/MeetingChapterAnalysis.hpp"
#include "CoreDomain/Analysis/MeetingChapterPlanner.hpp"
#include "CoreDomain/Analysis/MeetingTopicAnalysis.hpp"
#include "CoreDomain/Analysis/ProcessingRecovery.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"

namespace orvane {

namespace chapters_service_detail {

const char* const chapterFailureEvent = "chapter_analysis_failed";
// Compared word for word with the planner's error in plan(), so it must stay identical to the
// planner's text; otherwise the size limit is reported as a general planning failure.
const char* const tooManyRequests =
    "This transcript needs more than 256 chapter-analysis requests. No text was submitted. Analyze a shorter "
    "recording.";

// Codes outside the known set, the empty string used for a missing code among them unless it is
// listed, are reported as "provider_failed".
std::string reportedChapterCode(const std::string& code) {
    return ChapterDiagnostics::providerCodes().contains(code) ? code : "provider_failed";
}

// Two attempts analysed the same transcript with the same version.
bool sameInput(const JSValue& a, const JSValue& b) {
    for (const char* key : {"transcriptSha256", "transcriptRevisionId", "analysisVersion"}) {
        if (!AnalysisRecordChecks::same(a[key], b[key])) return false;
    }
    return true;
}

// A missing or non-text part becomes the word "undefined", so a key can still be formed.
std::string startKeyPart(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    return text != nullptr ? *text : "undefined";
}

// The first passage's chunk and reference: the same chapter start keeps its id.
std::string chapterStartKey(const JSValue& chapter) {
    // A first passage with chunkId "c2" and reference "r5" gives "c2:r5". Later passages play no
    // part, so a chapter that grows at its end keeps its key.
    const JSValue* evidence = chapter["evidence"];
    const JSValue* first = evidence != nullptr && evidence->array() != nullptr && !evidence->array()->empty()
                               ? &evidence->array()->front()
                               : nullptr;
    return startKeyPart(first != nullptr ? (*first)["chunkId"] : nullptr) + ":" +
           startKeyPart(first != nullptr ? (*first)["reference"] : nullptr);
}

// Returns a pointer into the list, valid only as long as the list is; null if the list is missing,
// is not an array or has no such id.
const JSValue* firstWithId(const JSValue* list, const JSValue* id) {
    if (list == nullptr || list->array() == nullptr) return nullptr;
    for (const JSValue& entry : *list->array()) {
        if (AnalysisRecordChecks::same(entry["id"], id)) return &entry;
    }
    return nullptr;
}

}  // namespace chapters_service_detail

using namespace chapters_service_detail;

MeetingChaptersService::MeetingChaptersService(Context context, std::shared_ptr<const WorkClock> clock)
    : Base(std::move(context), AnalysisServiceCopy::chapters(), std::move(clock)) {}

JSValue MeetingChaptersService::plan(const JSValue& transcript, const AnalysisStartOptions& options) {
    // attempt() applies the same fallback, so the plan and the stored attempt agree on the
    // version.
    const std::string version = options.analysisVersion.value_or(defaultVersion);
    try {
        return MeetingChapterPlanner::plan(transcript, std::nullopt, version);
    } catch (const MeetingChapterPlanner::PlanError& error) {
        // Only the request limit gets its own message, naming the 256 chunks; the planner's other
        // errors end in the general text.
        if (error.message() == tooManyRequests) {
            throw MeetingAnalysisError("This transcript exceeds the current " + copy().noun +
                                       " analysis limit of 256 chunks. No text was analyzed or omitted.");
        }
        throw MeetingAnalysisError(copy().planFailed());
    } catch (...) {
        CoreBoundaryLog::caught("chapters_plan_failed", "planning a chapter analysis");
        // Errors of other types are logged first, then hidden behind the same general message.
        throw MeetingAnalysisError(copy().planFailed());
    }
}

JSValue MeetingChaptersService::attempt(const AnalysisRun& run, const JSObject& detail, const JSValue& plan,
                                        const std::optional<std::string>& transcriptRevisionId,
                                        const AnalysisStartOptions& options) {
    // The input status is always "completed" here, in contrast to the category attempt, which
    // takes it from the plan.
    JSObject attempt =
        processingAttempt(run, detail, plan, transcriptRevisionId,
                          JSValue(options.analysisVersion.value_or(defaultVersion)), JSValue("completed"));
    // Both lists exist from the start, empty, and are replaced as a whole by each progress write.
    attempt.set("chapters", JSValue(JSValue::Array{}));
    attempt.set("unsectioned", JSValue(JSValue::Array{}));
    return JSValue(std::move(attempt));
}

// Estimates how many bytes the finished attempt may take: 4096 for the attempt, 4096 for each
// chunk, and for each passage its compact JSON plus 200. One chunk with two passages of 300 bytes
// gives 4096 + 500 + 500 + 4096 = 9192. A plan without a chunk array gives 4096.
std::int64_t MeetingChaptersService::plannedBytes(const JSValue& plan, const JSValue& attempt,
                                                  const std::optional<std::string>& transcriptRevisionId) {
    std::int64_t total = 4096;
    const JSValue* chunks = plan["chunks"];
    if (chunks == nullptr || chunks->array() == nullptr) return total;
    const JSValue* sha = attempt["transcriptSha256"];
    for (const JSValue& chunk : *chunks->array()) {
        std::vector<JSValue> references;
        const JSValue* list = chunk["references"];
        if (list != nullptr && list->array() != nullptr) {
            for (const JSValue& entry : *list->array()) {
                const JSValue* reference = entry.object() != nullptr ? entry["reference"] : nullptr;
                // An entry that is not an object, or has no reference, is kept as null, so the
                // list has as many entries as the chunk's.
                references.push_back(reference != nullptr ? *reference : JSValue(nullptr));
            }
        }
        const JSValue* id = chunk["id"];
        for (const JSValue& passage : MeetingTopicAnalysis::resolvePassages(chunk, references)) {
            // The passage is measured with its chunk id and transcript identity added, because
            // identity fields are repeated on the stored passages and would otherwise be left out
            // of the estimate.
            JSObject stored = passage.object() != nullptr ? *passage.object() : JSObject();
            stored.set("chunkId", id != nullptr ? std::optional<JSValue>(*id) : std::nullopt);
            stored.set("transcriptSha256", sha != nullptr ? std::optional<JSValue>(*sha) : std::nullopt);
            stored.set("transcriptRevisionId",
                       transcriptRevisionId ? std::optional<JSValue>(JSValue(*transcriptRevisionId)) : std::nullopt);
            total += static_cast<std::int64_t>(JSValue(std::move(stored)).compact().size()) + 200;
        }
        total += 4096;
    }
    return total;
}

void MeetingChaptersService::requireCapacity(std::int64_t total) {
    // A total exactly at the limit is accepted; only a larger one throws.
    if (total > capacityBytes) throw MeetingAnalysisError(capacityMessage);
}

void MeetingChaptersService::checkCapacity(const std::string& meetingId, const JSValue& plan, const JSValue& attempt,
                                           const std::optional<std::string>& transcriptRevisionId) {
    // The estimate is added to the size of the record as stored now, so earlier attempts use up
    // part of the same limit.
    const std::int64_t planned = plannedBytes(plan, attempt, transcriptRevisionId);
    requireCapacity(planned + static_cast<std::int64_t>(store()->get(meetingId).compact().size()));
}

// Turns the end of a run into a cancellation if one was requested before the save took place. A
// patch with status "completed" then becomes "cancelled" with the cancelled message, while its
// other fields, such as the chapters, are still written.
MeetingChaptersService::Fields MeetingChaptersService::adjust(Fields fields, const AnalysisRun& run) {
    const auto status =
        std::find_if(fields.begin(), fields.end(), [](const auto& field) { return field.first == "status"; });
    // Patches without a status, such as ordinary progress, pass unchanged, and so do those that
    // already say "cancelled".
    if (status == fields.end() || !status->second || JSValue::isText(&*status->second, "cancelled")) return fields;
    // Inside the store's update: the store lock, then the run's.
    if (!run.isCancelRequested()) return fields;
    bool hasMessage = false;
    for (auto& [name, value] : fields) {
        if (name == "status") value = JSValue("cancelled");
        if (name == "message") {
            value = JSValue(cancelledMessage);
            hasMessage = true;
        }
    }
    // The message is added when the patch had none, so that a cancelled attempt does not lack its
    // explanation.
    if (!hasMessage) fields.emplace_back("message", JSValue(cancelledMessage));
    return fields;
}

void MeetingChaptersService::saved(const JSValue& record, const AnalysisRun& run) { publishWhenEnded(record, run); }

namespace chapters_service_detail {

// A plan that names no version is treated as "meeting-chapters-v1".
std::string planVersion(const JSValue& plan) {
    const std::string* version = plan.stringMember("analysisVersion");
    return version != nullptr ? *version : std::string("meeting-chapters-v1");
}

// Whether a provider or response failure leaves only its chunk out.
bool skipsChunk(const std::exception& error, const AnalysisFailure& failure) {
    std::string recoveryCode = failure.code;
    // A chapter validation error with a code is classified as "invalid_chapter_result". The
    // exception is "invalid_identity", which keeps the code from the diagnosed failure, as do all
    // other errors.
    if (const auto* invalid = dynamic_cast<const AnalysisInvalid*>(&error);
        invalid != nullptr && invalid->message() == MeetingChapterAnalysis::invalidMessage && invalid->code() &&
        *invalid->code() != "invalid_identity") {
        recoveryCode = "invalid_chapter_result";
    }
    return ProcessingRecovery::classify(recoveryCode, failure.stage, false).continueIndependentUnits;
}

}  // namespace chapters_service_detail

// One run's chunks, the accepted results and skipped chunks so far, the ids
// given to chapter starts, the attempt as saved at the start, and the step it
// is at, which a failure reports.
struct MeetingChaptersService::Execution {
    // Keeps references to the run and the plan, which must outlive it. The chunks member must stay
    // declared before total, which takes its size.
    Execution(AnalysisRun& run, const JSValue& plan)
        : run(run),
          plan(plan),
          chunks(analysis_service_detail::chunksOf(plan)),
          total(static_cast<std::int64_t>(chunks.size())),
          version(planVersion(plan)) {}

    AnalysisRun& run;
    const JSValue& plan;
    const JSValue::Array& chunks;
    const std::int64_t total;
    const std::string version;
    std::vector<JSValue> results;
    // Raised together with each entry added to results, which holds accepted chunks only.
    std::int64_t completed = 0;
    // Maps a chunk id to "refused" or "invalid-output"; coverageGaps looks the reasons up on every
    // write.
    std::map<std::string, std::string> skipReasons;
    // Lives as long as the run, since each write assembles the chapters from scratch and would
    // otherwise give them new ids.
    std::map<std::string, std::string> chapterIds;
    JSValue saved = JSValue(nullptr);
    std::string stage = "readiness";
    // Empty until the first chunk begins, so that readiness failures are reported without a chunk
    // number.
    std::optional<std::int64_t> chunkNumber;

    // A passage with the saved attempt's transcript identity.
    JSValue stamp(const JSValue& passage) const {
        // A passage that is not an object becomes an empty one, which then carries only the
        // identity.
        JSObject stamped = passage.object() != nullptr ? *passage.object() : JSObject();
        const JSValue* sha = saved.object() != nullptr ? saved["transcriptSha256"] : nullptr;
        stamped.set("transcriptSha256", sha != nullptr ? std::optional<JSValue>(*sha) : std::nullopt);
        const JSValue* revision = saved.object() != nullptr ? saved["transcriptRevisionId"] : nullptr;
        // The revision is added only if the saved attempt has a usable one, so a null revision is
        // not copied to the passages.
        if (truthy(revision)) stamped.set("transcriptRevisionId", *revision);
        return JSValue(std::move(stamped));
    }
    JSValue::Array stampAll(const JSValue* list) const {
        JSValue::Array out;
        if (list == nullptr || list->array() == nullptr) return out;
        out.reserve(list->array()->size());
        for (const JSValue& passage : *list->array()) out.push_back(stamp(passage));
        return out;
    }
};

// A false return means the attempt has already been ended. If the loop runs through, the terminal
// write sets the status, so there is no separate closing step. All exceptions go to fail.
void MeetingChaptersService::execute(const std::shared_ptr<AnalysisRun>& handle, const JSValue& plan) {
    Execution execution(*handle, plan);
    try {
        if (!prepare(execution)) return;
        for (std::int64_t k = 1; k <= execution.total; ++k) {
            if (!analyzeChunk(execution, k)) return;
        }
        // The final write is attributed to the last chunk when something goes wrong in it.
        execution.chunkNumber = execution.total;
        analysis_service_detail::throwIfAborted(execution.run);
        writeProgress(execution, true);
    } catch (...) {
        fail(execution, std::current_exception());
    }
}

void MeetingChaptersService::event(const Execution& execution, const AnalysisFailure& failure) {
    // Number and count are read from the Execution at the time of the call, so callers must update
    // them before they report.
    diagnose(execution.run, chapterFailureEvent, execution.version, failure, execution.chunkNumber, execution.total,
             execution.completed);
}

bool MeetingChaptersService::prepare(Execution& execution) {
    AnalysisRun& run = execution.run;
    const JSValue readiness = checkedReadiness(run);
    analysis_service_detail::throwIfAborted(run);
    if (!JSValue::isText(readiness["status"], "available")) {
        const std::string* codeText = readiness.stringMember("code");
        event(execution,
              AnalysisFailure{"readiness", reportedChapterCode(codeText != nullptr ? *codeText : std::string())});
        // Set before the stop, so an exception from it is reported as a failed save and not as a
        // readiness failure.
        execution.stage = "save_failure";
        const std::string* message = readiness.stringMember("message");
        stop(run, "unavailable", message != nullptr ? std::optional<std::string>(*message) : std::nullopt, {}, false);
        return false;
    }
    execution.stage = "save_progress";
    if (const JSValue* modelVersion = readiness["modelVersion"]) patch(run, {{"modelVersion", *modelVersion}}, false);
    execution.stage = "load_attempt";
    // The saved attempt is fetched once, before the first chunk, because stamp takes the
    // transcript digest and revision from it. If it is not found, saved stays null and passages
    // get no identity.
    const JSValue current = store()->get(run.meetingId);
    if (const JSValue* attempt = attemptIn(current, run.attemptId)) execution.saved = *attempt;
    return true;
}

bool MeetingChaptersService::analyzeChunk(Execution& execution, std::int64_t k) {
    AnalysisRun& run = execution.run;
    // During this check the number still names the previous chunk: an abort found before chunk 3
    // is reported at chunk 2, and one before chunk 1 without a number.
    execution.chunkNumber = k > 1 ? std::optional<std::int64_t>(k - 1) : std::nullopt;
    analysis_service_detail::throwIfAborted(run);
    execution.chunkNumber = k;
    const JSValue& chunk = execution.chunks[static_cast<std::size_t>(k - 1)];
    execution.stage = "prepare_request";
    // The request is prepared from the results accepted so far as well as the plan, so chunks must
    // be handled in order. The index passed starts at 0, hence k - 1.
    const JSValue request = MeetingChapterAnalysis::prepareRequest(execution.plan, k - 1, execution.results, true);
    const std::string* idText = chunk.stringMember("id");
    const std::string chunkId = idText != nullptr ? *idText : std::string();
    JSValue result;
    try {
        execution.stage = "provider";
        const JSValue raw = context().provider->analyze(request, run);
        execution.stage = "validate_response";
        result = MeetingChapterAnalysis::parseResult(raw, request);
    } catch (const std::exception& error) {
        // Tested before the error is classified, so an abort during the call is not saved as a
        // skipped chunk.
        analysis_service_detail::throwIfAborted(run);
        const AnalysisFailure failure = ChapterDiagnostics::failure(error, execution.stage);
        // Errors that affect more than this chunk are thrown on and end the run in fail.
        if (!skipsChunk(error, failure)) throw;
        event(execution, failure);
        // Must be recorded before the write, which would otherwise give the gap as
        // "not-processed".
        execution.skipReasons[chunkId] = "invalid-output";
        writeProgress(execution, false);
        return true;
    }
    // An answer that arrives after the run was aborted is dropped before it can be counted.
    analysis_service_detail::throwIfAborted(run);
    if (result.object() != nullptr && JSValue::isText(result["status"], "completed")) {
        JSObject outcome;
        if (const JSValue* id = chunk["id"]) outcome.set("chunkId", *id);
        outcome.set("result", result);
        execution.results.emplace_back(std::move(outcome));
        // Counted before the write, so the saved progress includes this chunk.
        ++execution.completed;
        writeProgress(execution, false);
        return true;
    }
    return skipChunk(execution, chunkId, result);
}

// A chunk the provider did not complete: a declined or unusable one is saved
// as skipped and the run goes on (true); anything else ends the attempt.
bool MeetingChaptersService::skipChunk(Execution& execution, const std::string& chunkId, const JSValue& result) {
    const std::string* codeText = result.stringMember("code");
    const std::string code = codeText != nullptr ? *codeText : std::string();
    event(execution, AnalysisFailure{"provider", reportedChapterCode(code)});
    const ProcessingRecovery recovery = ProcessingRecovery::classify(code, "provider", false);
    // Both conditions are needed: a result with a status other than "failed" ends the attempt even
    // if its code would allow going on.
    if (JSValue::isText(result["status"], "failed") && recovery.continueIndependentUnits) {
        // Only the refusal class is stored as "refused"; the other recoverable failures share
        // "invalid-output".
        execution.skipReasons[chunkId] = recovery.failureClass == "refusal" ? "refused" : "invalid-output";
        writeProgress(execution, false);
        return true;
    }
    execution.stage = "save_failure";
    const std::string* statusText = result.stringMember("status");
    // With no accepted chunk the provider's status is kept, or "failed" if it gave none. After at
    // least one accepted chunk the attempt is "incomplete", and its earlier chapters remain saved.
    stop(execution.run, execution.completed < 1 ? (statusText != nullptr ? *statusText : "failed") : "incomplete",
         copy().safeFailure, {}, false);
    return false;
}

// Rewrites the attempt's chapters, unsectioned passages and coverage from the
// results so far; the terminal write also ends the attempt.
void MeetingChaptersService::writeProgress(Execution& execution, bool terminal) {
    // An aborted run must not write further progress; the exception leads to fail, which saves the
    // final status.
    analysis_service_detail::throwIfAborted(execution.run);
    // Always assembled from all accepted results, so each write replaces the lists saved before
    // it.
    const JSValue assembled = MeetingChapterAnalysis::assemble(execution.plan, execution.results, true);
    JSValue::Array gaps = coverageGaps(execution, assembled);
    execution.stage = terminal ? "save_result" : "save_progress";
    JSValue::Array chapters = identifiedChapters(execution, assembled);
    JSValue::Array accepted;
    for (const JSValue& result : execution.results) {
        const JSValue* id = result["chunkId"];
        accepted.push_back(id != nullptr ? *id : JSValue(nullptr));
    }
    const std::int64_t total = execution.total;
    const std::int64_t completed = execution.completed;
    // Has to be read before the list is moved into the fields, as the terminal status and message
    // depend on it.
    const bool hasGaps = !gaps.empty();
    Fields fields{
        {"progress", JSValue(JSObject{{"totalChunks", JSValue(total)}, {"completedChunks", JSValue(completed)}})},
        {"coverage", JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                      {"acceptedChunkIds", JSValue(std::move(accepted))},
                                      {"gaps", JSValue(std::move(gaps))}})},
        {"chapters", JSValue(std::move(chapters))},
        {"unsectioned", JSValue(execution.stampAll(assembled["unsectioned"]))},
    };
    if (terminal) {
        // No gaps gives "completed". With gaps, 3 of 5 accepted chunks give "incomplete" and 0 of
        // 5 give "failed", and the message then names both numbers.
        fields.emplace_back("status", JSValue(!hasGaps ? "completed" : completed > 0 ? "incomplete" : "failed"));
        fields.emplace_back("finishedAt", JSValue(now()));
        if (hasGaps) {
            fields.emplace_back("message",
                                JSValue("Chapters are available for " + std::to_string(completed) + " of " +
                                        std::to_string(total) + " sections. Missing sections remain unanalyzed."));
        }
    }
    patch(execution.run, fields, true);
}

// The assembled gaps, each with why its chunk was skipped.
JSValue::Array MeetingChaptersService::coverageGaps(const Execution& execution, const JSValue& assembled) {
    JSValue::Array gaps;
    if (const JSValue* list = assembled["gaps"]; list != nullptr && list->array() != nullptr) {
        for (const JSValue& gap : *list->array()) {
            const JSValue* id = gap["chunkId"];
            const std::string* idText = JSValue::stringOf(id);
            // A gap whose chunk has no recorded reason was not tried or has not been reached, and
            // is given as "not-processed".
            const auto reason = execution.skipReasons.find(idText != nullptr ? *idText : std::string());
            gaps.emplace_back(JSObject{
                {"chunkId", id != nullptr ? std::optional<JSValue>(*id) : std::nullopt},
                {"reason",
                 JSValue(reason != execution.skipReasons.end() ? reason->second : std::string("not-processed"))},
                {"evidence", JSValue(execution.stampAll(gap["evidence"]))}});
        }
    }
    return gaps;
}

// The assembled chapters, each keeping the id its start was first given.
JSValue::Array MeetingChaptersService::identifiedChapters(Execution& execution, const JSValue& assembled) {
    JSValue::Array chapters;
    if (const JSValue* list = assembled["chapters"]; list != nullptr && list->array() != nullptr) {
        for (const JSValue& chapter : *list->array()) {
            const std::string key = chapterStartKey(chapter);
            auto found = execution.chapterIds.find(key);
            // A new id is made only for a start not seen before in this run. Edits name a chapter
            // by its id, so an id that changed between two writes would leave them pointing at
            // nothing.
            if (found == execution.chapterIds.end())
                found = execution.chapterIds.emplace(key, context().makeID()).first;
            JSObject written = chapter.object() != nullptr ? *chapter.object() : JSObject();
            written.set("evidence", JSValue(execution.stampAll(chapter["evidence"])));
            // Set last, so it replaces an id that the assembled chapter may already have.
            written.set("id", JSValue(found->second));
            chapters.emplace_back(std::move(written));
        }
    }
    return chapters;
}

// Reports what stopped the run and ends the attempt with the matching status
// and message; a failure to save that is only reported.
void MeetingChaptersService::fail(Execution& execution, const std::exception_ptr& error) {
    AnalysisRun& run = execution.run;
    const std::string& stage = execution.stage;
    const bool timedOut = run.isTimedOut();
    const bool aborted = run.isAborted();
    // The timeout is tested first, so it wins when both flags are set. A cancellation is reported
    // as an event as well, with the code "cancelled".
    const AnalysisFailure failure = timedOut  ? AnalysisFailure{stage, "analysis_timeout"}
                                    : aborted ? AnalysisFailure{stage, "cancelled"}
                                              : analysis_service_detail::failureOf<ChapterDiagnostics>(error, stage);
    event(execution, failure);
    // A cancellation gives "cancelled" whatever was accepted. A timeout or another error gives
    // "incomplete" after at least one accepted chunk and "failed" after none.
    const std::string status = aborted && !timedOut ? "cancelled" : execution.completed > 0 ? "incomplete" : "failed";
    const std::string message = timedOut ? timedOutMessage : aborted ? cancelledMessage : copy().safeFailure;
    try {
        stop(run, status, message, {}, false);
    } catch (...) {
        // Describes the exception from the stop and not the one that ended the run, which has
        // already been reported above.
        event(execution,
              analysis_service_detail::failureOf<ChapterDiagnostics>(std::current_exception(), "save_failure"));
    }
}

// Chooses the attempt to show, decides whether it is stale and puts the edited headings into its
// chapters. Suggestion and attempts point into record, so it may be moved only at the very end.
JSValue MeetingChaptersService::state(JSValue record) {
    const auto& attempts = analysis_service_detail::attemptsOf(record);
    const JSValue* suggestion = nullptr;
    // Runs from the newest attempt back and takes the first that is completed or a usable partial.
    for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
        if (JSValue::isText((*it)["status"], "completed") || MeetingChaptersRecords::usablePartial(*it)) {
            suggestion = &*it;
            break;
        }
    }
    // A partial attempt gives way to the newest completed one with the same input, even if that
    // one is older. Without one, the first usable partial with this input is taken: of two such
    // partials the earlier is shown.
    if (suggestion != nullptr && JSValue::isText((*suggestion)["status"], "incomplete")) {
        const JSValue* candidate = suggestion;
        const JSValue* chosen = nullptr;
        for (auto it = attempts.rbegin(); it != attempts.rend() && chosen == nullptr; ++it) {
            if (JSValue::isText((*it)["status"], "completed") && sameInput(*it, *candidate)) chosen = &*it;
        }
        for (auto it = attempts.begin(); it != attempts.end() && chosen == nullptr; ++it) {
            if (MeetingChaptersRecords::usablePartial(*it) && sameInput(*it, *candidate)) chosen = &*it;
        }
        if (chosen != nullptr) suggestion = chosen;
    }

    bool stale = false;
    if (suggestion != nullptr) {
        const std::string* meetingText = record.stringMember("meetingId");
        const std::string meetingId = meetingText != nullptr ? *meetingText : std::string();
        // Each failure to load or plan the source counts as stale, so the view can still be
        // returned when the transcript is not available.
        stale = [&] {
            JSObject detail;
            try {
                detail = context().source(meetingId, std::nullopt);
            } catch (...) {
                return true;
            }
            // Must be read from the current source, before detail is replaced below by the
            // suggestion's own revision.
            const std::optional<std::string> latest = latestRevisionId(detail);
            const JSValue* revision = (*suggestion)["transcriptRevisionId"];
            if (truthy(revision)) {
                try {
                    detail = source(meetingId, *suggestion);
                } catch (...) {
                    return true;
                }
            }
            if (!AnalysisRecordChecks::same(detail.get("transcriptSha256"), (*suggestion)["transcriptSha256"])) {
                return true;
            }
            // With a latest revision, the suggestion must name exactly that one. Without one, a
            // suggestion that has the revision member at all is stale.
            if (latest ? !(revision != nullptr && *revision == JSValue(*latest)) : revision != nullptr) return true;
            JSValue* transcript = detail.get("transcript");
            if (!truthy(transcript)) return true;
            const std::string* version = suggestion->stringMember("analysisVersion");
            try {
                // The detail is this view's own: its transcript moves into the plan.
                const JSValue planned = MeetingChapterPlanner::plan(
                    std::move(*transcript), std::nullopt,
                    version != nullptr ? std::optional<std::string>(*version) : std::nullopt);
                // Planning again with the suggestion's own version shows whether its chunks still
                // cover the same source; a matching digest alone is not enough.
                return !MeetingChapterPlanner::sourceCoverageMatches(*suggestion, planned);
            } catch (...) {
                return true;
            }
        }();
    }

    std::map<std::string, JSValue> headings;
    if (const JSValue* overrides = record["overrides"]; overrides != nullptr && overrides->array() != nullptr) {
        for (const JSValue& override : *overrides->array()) {
            const JSValue* attemptId = override["attemptId"];
            const JSValue* owner = nullptr;
            for (const JSValue& attempt : attempts) {
                if (attemptId != nullptr && attempt["id"] != nullptr && *attempt["id"] == *attemptId) {
                    owner = &attempt;
                    break;
                }
            }
            const JSValue* chapter =
                owner != nullptr ? firstWithId((*owner)["chapters"], override["chapterId"]) : nullptr;
            // An override that names an unknown attempt or chapter makes the whole view fail; it
            // is not passed over silently.
            if (chapter == nullptr) throw MeetingAnalysisError(invalidStateMessage);
            const JSValue* heading = override["heading"];
            // Keyed by the chapter's passages and not by its id, so an edit made on one attempt
            // also applies to a chapter of another attempt with the same passages. If two
            // overrides share a key, the later one wins.
            headings.insert_or_assign(TranscriptDocumentBuilder::chapterPassageKey(*chapter),
                                      heading != nullptr ? *heading : JSValue(nullptr));
        }
    }

    JSValue::Array effective;
    if (suggestion != nullptr) {
        if (const JSValue* chapters = (*suggestion)["chapters"]; chapters != nullptr && chapters->array() != nullptr) {
            for (const JSValue& chapter : *chapters->array()) {
                JSObject entry = chapter.object() != nullptr ? *chapter.object() : JSObject();
                // Keys are long texts of every passage: only built when some heading was edited.
                const auto found = headings.empty()
                                       ? headings.end()
                                       : headings.find(TranscriptDocumentBuilder::chapterPassageKey(chapter));
                const JSValue* own = chapter["heading"];
                // The edited heading comes first, then the chapter's own; with neither, the field
                // is set without a value.
                entry.set("heading", found != headings.end() ? std::optional<JSValue>(found->second)
                                     : own != nullptr        ? std::optional<JSValue>(*own)
                                                             : std::nullopt);
                const JSValue* id = (*suggestion)["id"];
                entry.set("attemptId", id != nullptr ? std::optional<JSValue>(*id) : std::nullopt);
                entry.set("edited", JSValue(found != headings.end()));
                entry.set("stale", JSValue(stale));
                effective.emplace_back(std::move(entry));
            }
        }
    }
    // Built in place: a braced list would copy every chapter once more.
    Fields fields;
    fields.reserve(3);
    // Copied here because the pointer leads into record, which is moved away in the return below.
    fields.emplace_back("suggestion", suggestion ? *suggestion : JSValue(nullptr));
    fields.emplace_back("stale", JSValue(stale));
    fields.emplace_back("effectiveChapters", JSValue(std::move(effective)));
    return state(std::move(record), std::move(fields));
}

JSValue MeetingChaptersService::edit(const JSValue& request) {
    assertOpen();
    const JSObject& object =
        requestObject(request, {"meetingId", "attemptId", "chapterId", "expectedOverrideVersion", "heading"});
    const std::string meetingId = identifier(object.get("meetingId"));
    const std::string attemptId = identifier(object.get("attemptId"));
    const std::string chapterId = identifier(object.get("chapterId"));
    const JSValue* expected = object.get("expectedOverrideVersion");
    // Checked before the heading, so a bad version asks the user to reload even if the heading is
    // wrong too.
    if (!AnalysisRecordChecks::integer(expected, AnalysisRecordChecks::maximumCounter)) {
        throw MeetingAnalysisError(reloadMessage);
    }
    const JSValue* heading = object.get("heading");
    // A missing or non-text heading, and one that the heading rules turn down, all end in the same
    // message. What is stored is the normalised text, not the input.
    const std::optional<std::string> normalised = heading != nullptr && heading->string() != nullptr
                                                      ? AnalysisRecordChecks::chapterHeading(*heading->string())
                                                      : std::nullopt;
    if (!normalised) throw MeetingAnalysisError(headingMessage);
    const JSValue value(JSObject{{"attemptId", JSValue(attemptId)},
                                 {"chapterId", JSValue(chapterId)},
                                 {"heading", JSValue(*normalised)},
                                 {"updatedAt", JSValue(now())}});
    const JSValue record = store()->updateOverride(meetingId, *expected, value);
    // Comes after the update, so an edit that the store rejects with an exception is not
    // published.
    publishAttempt(meetingId, record, attemptId);
    return state(record);
}

}  // namespace orvane
