/*
 * Runs category analysis over a planned transcript, one chunk request after another, and works out
 * the category shown to the user. A run passes through readiness, the chunk loop and a final
 * aggregation, all sharing one Execution that holds the results, the refused and gap sections and
 * the current stage. After a chunk's outcome is recorded, the aggregate is rebuilt from the
 * results so far and saved, so a run that ends early keeps its partial suggestion. Exceptions from
 * these steps meet in one handler, which uses the stage to describe the failure. The view and edit
 * paths work on the stored record instead and need no run.
 */
#include "CoreDomain/AnalysisServices/MeetingCategoriesService.hpp"

#include <cmath>
#include <limits>

#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/Analysis/AnalysisSectionGaps.hpp"
#include "CoreDomain/Analysis/CategoryDiagnostics.hpp"
#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"
#include "CoreDomain/Analysis/ProcessingRecovery.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"

namespace orvane {

namespace categories_service_detail {

// A null code, or one outside the known provider codes, becomes "provider_failed", so diagnostics
// only carry codes from that set.
std::string providerCode(const std::string* code) {
    return code != nullptr && CategoryDiagnostics::providerCodes().contains(*code) ? *code : "provider_failed";
}

// A failure code counts as a gap only when it is a listed section gap code and the recovery rules
// also let the other chunks go on. A code that meets just one of the two ends the run.
// "invalid_topic_result" is refused by name, whatever the list and the rules say about it.
bool isGapCode(const std::string& code) {
    const auto& codes = AnalysisRecordChecks::sectionGapCodes;
    return code != "invalid_topic_result" && std::find(codes.begin(), codes.end(), code) != codes.end() &&
           ProcessingRecovery::classify(code, std::nullopt, false).continueIndependentUnits;
}

}  // namespace categories_service_detail

using namespace categories_service_detail;

MeetingCategoriesService::MeetingCategoriesService(Context context, std::shared_ptr<const WorkClock> clock)
    : Base(std::move(context), AnalysisServiceCopy::categories(), std::move(clock)) {}

// Whatever the planner throws is logged and replaced by the service's own planning message, so
// callers see a MeetingAnalysisError and not the planner's detail.
JSValue MeetingCategoriesService::plan(const JSValue& transcript, const AnalysisStartOptions& /*options*/) {
    try {
        return MeetingCategoryAnalysis::plan(transcript);
    } catch (...) {
        CoreBoundaryLog::caught("categories_plan_failed", "planning a category analysis");
        throw MeetingAnalysisError(copy().planFailed());
    }
}

JSValue MeetingCategoriesService::attempt(const AnalysisRun& run, const JSObject& detail, const JSValue& plan,
                                          const std::optional<std::string>& transcriptRevisionId,
                                          const AnalysisStartOptions& /*options*/) {
    // A plan without an input status is recorded with an explicit null.
    const JSValue* inputStatus = plan["inputStatus"];
    JSObject attempt = processingAttempt(run, detail, plan, transcriptRevisionId, JSValue(analysisVersion),
                                         inputStatus != nullptr ? *inputStatus : JSValue(nullptr));
    // The attempt starts with no category and no evidence; saveProgress replaces both as chunks
    // come in.
    attempt.set("category", JSValue(nullptr));
    attempt.set("evidence", JSValue(JSValue::Array{}));
    return JSValue(std::move(attempt));
}

// One run's chunks, the results and refused and unusable sections so far, and
// the step it is at, which a failure reports.
struct MeetingCategoriesService::Execution {
    // Holds references only: the run and the plan must outlive this object, and chunks points into
    // the plan. The chunks member has to stay declared before total, because total is initialised
    // from its size.
    Execution(AnalysisRun& run, const JSValue& plan)
        : run(run),
          plan(plan),
          chunks(analysis_service_detail::chunksOf(plan)),
          total(static_cast<std::int64_t>(chunks.size())) {}

    AnalysisRun& run;
    const JSValue& plan;
    const JSValue::Array& chunks;
    const std::int64_t total;
    // Holds an entry for each chunk that gave a result, refused and failed ones included, so its
    // size is not the number of accepted chunks.
    std::vector<JSValue> results;
    JSValue::Array refused;
    JSValue::Array gaps;
    // Goes up together with each entry added to refused, so the two agree.
    std::int64_t declined = 0;
    std::string stage = "readiness";
    // While this is true, fail reports no chunk number, which keeps the initial 0 of chunkNumber
    // out of the diagnostics.
    bool beforeChunks = true;
    std::int64_t chunkNumber = 0;

    // Counts only results with status "completed". With results completed, failed, completed it
    // returns 2. Every entry must carry a "result" member, since it is dereferenced without a
    // check.
    std::int64_t accepted() const {
        std::int64_t count = 0;
        for (const JSValue& entry : results)
            count += JSValue::isText((*entry["result"])["status"], "completed") ? 1 : 0;
        return count;
    }
    // The refusal sentence from the stored progress, at stop time.
    MessageOf refusalAtStop(std::string phase) const {
        // The returned function captures this object, so it may only be called while the Execution
        // is alive. It reads the counts from the attempt it is handed, not from the run's memory.
        return MessageOf([this, phase](const JSValue& attempt) -> std::optional<std::string> {
            const JSValue* progress = attempt["progress"];
            // A missing count is passed on as NaN, which keeps it distinct from a real zero.
            const double nan = std::numeric_limits<double>::quiet_NaN();
            return MeetingCategoryAnalysis::refusalMessage(
                static_cast<double>(declined), JSValue::numberOr(JSValue::memberOf(progress, "totalChunks"), nan),
                JSValue::numberOr(JSValue::memberOf(progress, "completedChunks"), nan), phase);
        });
    }
    // Refused sections and gaps are added up as one number of missing sections: 2 refusals and 1
    // gap are reported as 3. The last argument says whether at least one chunk was accepted.
    std::string gapMessage(std::int64_t completed, bool continuing) const {
        return AnalysisSectionGaps::message("Category", declined + static_cast<std::int64_t>(gaps.size()), completed,
                                            total, continuing, completed >= 1);
    }
};

// What one chunk's result was; the texts point into the result.
struct MeetingCategoriesService::ChunkOutcome {
    const std::string* statusText = nullptr;
    const std::string* codeText = nullptr;
    bool completed = false;
    bool refusal = false;
    bool gap = false;

    // The initialisers rely on the declaration order, as completed and gap read the two text
    // pointers set first. A result with status "failed" and a code that is neither a refusal nor a
    // gap leaves all three flags false, and that is what ends the run in analyzeChunk.
    explicit ChunkOutcome(const JSValue& result)
        : statusText(result.stringMember("status")),
          codeText(result.stringMember("code")),
          completed(statusText && *statusText == "completed"),
          refusal(MeetingCategoryAnalysis::isRefusal(result)),
          gap(statusText && *statusText == "failed" && codeText && isGapCode(*codeText)) {}
};

// A false return from prepare or analyzeChunk means the attempt has already been stopped, so
// execute leaves without calling conclude. Everything thrown on the way ends in fail. A plan with
// no chunks skips the loop and goes straight to conclude.
void MeetingCategoriesService::execute(const std::shared_ptr<AnalysisRun>& handle, const JSValue& plan) {
    Execution execution(*handle, plan);
    try {
        if (!prepare(execution)) return;
        for (std::int64_t k = 1; k <= execution.total; ++k) {
            if (!analyzeChunk(execution, k)) return;
        }
        conclude(execution);
    } catch (...) {
        fail(execution, std::current_exception());
    }
}

bool MeetingCategoriesService::prepare(Execution& execution) {
    AnalysisRun& run = execution.run;
    const JSValue readiness = checkedReadiness(run);
    // Checked before the readiness answer is used, so a run cancelled or timed out during the
    // check ends through fail and is not saved as "unavailable".
    analysis_service_detail::throwIfAborted(run);
    if (!JSValue::isText(readiness["status"], "available")) {
        diagnose(run, "category_analysis_failed", analysisVersion,
                 AnalysisFailure{"readiness", providerCode(readiness.stringMember("code"))}, std::nullopt,
                 execution.total, 0);
        // A missing or empty message from the provider falls back to the fixed unavailable text.
        const std::string* message = readiness.stringMember("message");
        try {
            stop(run, "unavailable", message && !message->empty() ? *message : std::string(unavailableMessage), {},
                 false);
        } catch (...) {
            // The stage changes only when the stop itself throws, so that fail names the saving
            // and not the readiness check as the failed step.
            execution.stage = "save_failure";
            throw;
        }
        return false;
    }
    // The model version is saved only if the provider reports one. The stage is set before the
    // patch so that a failed write is put down to saving.
    if (const JSValue* version = readiness["modelVersion"]) {
        execution.stage = "save_progress";
        patch(run, {{"modelVersion", *version}}, false);
    }
    return true;
}

bool MeetingCategoriesService::analyzeChunk(Execution& execution, std::int64_t k) {
    // Both values are set before the abort check, so a cancellation noticed there is already
    // attributed to chunk k.
    execution.beforeChunks = false;
    execution.chunkNumber = k;
    analysis_service_detail::throwIfAborted(execution.run);
    // Chunk numbers start at 1 and the array at 0, so k = 1 reads chunks[0]. The caller keeps k
    // between 1 and total.
    const JSValue& chunk = execution.chunks[static_cast<std::size_t>(k - 1)];
    const JSValue result = chunkResult(execution, chunk["request"] ? *chunk["request"] : JSValue(nullptr));
    // A second check after the provider call drops an answer that arrives once the run has been
    // aborted; it is neither stored nor counted.
    analysis_service_detail::throwIfAborted(execution.run);
    const JSValue* chunkId = chunk["id"];
    // Stored whatever its status, because the aggregate and accepted() both work from this list.
    execution.results.emplace_back(JSObject{{"chunkId", chunkId ? *chunkId : JSValue(nullptr)}, {"result", result}});
    const ChunkOutcome outcome(result);
    // Has to run before saveProgress, which writes the refused and gap lists; in the other order
    // the save would lack this chunk's entry.
    recordOutcome(execution, k, chunk, outcome);
    const std::int64_t completed = saveProgress(execution, k, outcome);
    // An accepted, refused or gap chunk lets the loop go on to the next one. Every other outcome
    // stops the attempt, after its progress has been saved.
    if (outcome.completed || outcome.refusal || outcome.gap) return true;
    stopAtChunk(execution, completed, outcome);
    return false;
}

// The provider's checked result, or a failed one standing for a response
// that only leaves its section out.
JSValue MeetingCategoriesService::chunkResult(Execution& execution, const JSValue& request) {
    try {
        // The stage is moved on before each step, so an exception tells whether the call or the
        // check of its answer failed.
        execution.stage = "provider";
        const JSValue raw = context().provider->analyze(request, execution.run);
        execution.stage = "validate_response";
        return MeetingCategoryAnalysis::parseResult(raw, request);
    } catch (const std::exception& error) {
        // Comes first in the handler, so an error raised because the run was aborted is not turned
        // into a gap.
        analysis_service_detail::throwIfAborted(execution.run);
        const std::optional<std::string> gap = AnalysisSectionGaps::categoryResponseGap(error);
        // An error that does not stand for a section gap goes on to fail and ends the whole run.
        if (!gap) throw;
        return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                {"providerId", JSValue("apple-foundation-models")},
                                {"processingLocation", JSValue("on-device")},
                                {"durationMs", JSValue(0)},
                                {"status", JSValue("failed")},
                                {"code", JSValue(*gap)}});
    }
}

void MeetingCategoriesService::recordOutcome(Execution& execution, std::int64_t k, const JSValue& chunk,
                                             const ChunkOutcome& outcome) {
    const JSValue references = analysis_service_detail::chunkReferences(chunk);
    // Refusal is tested before gap, so a chunk that meets both conditions is listed once, as a
    // refusal.
    if (outcome.refusal) {
        ++execution.declined;
        execution.refused.emplace_back(
            JSObject{{"chunkNumber", JSValue(k)}, {"code", JSValue("generation_refusal")}, {"references", references}});
    } else if (outcome.gap) {
        execution.gaps.emplace_back(
            JSObject{{"chunkNumber", JSValue(k)}, {"code", JSValue(*outcome.codeText)}, {"references", references}});
    }
    if (!outcome.completed) {
        const std::string* codeText = outcome.codeText;
        // The code decides which step is blamed: "invalid_response_json" gives "parse_response",
        // "invalid_category_result" gives "validate_response", and other or missing codes give
        // "provider".
        const std::string failureStage = codeText && *codeText == "invalid_response_json"     ? "parse_response"
                                         : codeText && *codeText == "invalid_category_result" ? "validate_response"
                                                                                              : "provider";
        // Refusals and gaps are reported too, although the run goes on after them. The accepted
        // count leaves this chunk out: a refusal at chunk 3 after two accepted chunks reports
        // number 3 with 2 completed.
        diagnose(execution.run, "category_analysis_failed", analysisVersion,
                 AnalysisFailure{failureStage, providerCode(codeText)}, k, execution.total, execution.accepted());
    }
}

// Saves the suggestion aggregated so far with its sections and message, and
// returns how many chunks it covers.
std::int64_t MeetingCategoriesService::saveProgress(Execution& execution, std::int64_t k, const ChunkOutcome& outcome) {
    const std::int64_t total = execution.total;
    execution.stage = "aggregate";
    // Rebuilt from all results so far on each call, so the saved suggestion replaces the previous
    // one and is not added to it.
    const JSValue summary = MeetingCategoryAnalysis::aggregate(execution.plan, execution.results);
    const JSValue* coverage = summary["coverage"];
    // Coverage without a count is taken as zero accepted chunks, which also keeps the category
    // null below.
    const auto completed =
        static_cast<std::int64_t>(JSValue::numberOr(JSValue::memberOf(coverage, "completedChunks"), 0));
    execution.stage = "save_progress";
    std::optional<std::string> message;
    if (!execution.gaps.empty()) {
        // Gaps take precedence over refusals for the message, and their text counts the refusals
        // as well. It says the run continues only if chunks remain and this one does not stop it.
        message = execution.gapMessage(completed, k < total && (outcome.refusal || outcome.gap || outcome.completed));
    } else if (execution.declined >= 1) {
        // With 5 chunks, a refusal at chunk 2 gives "continuing" and one at chunk 5 gives
        // "finished". A chunk that stops the run also gives "finished". Gap outcomes cannot reach
        // this branch, since they make the gap list non-empty.
        const std::string phase = k == total                               ? "finished"
                                  : (outcome.refusal || outcome.completed) ? "continuing"
                                                                           : "finished";
        message = MeetingCategoryAnalysis::refusalMessage(
            static_cast<double>(execution.declined), static_cast<double>(total), static_cast<double>(completed), phase);
    }
    const JSValue* category = summary["category"];
    const JSValue* evidence = summary["evidence"];
    const JSValue::Array& refused = execution.refused;
    const JSValue::Array& gaps = execution.gaps;
    // The category stays null until a chunk is accepted, even if the aggregate names one. Empty
    // refused and gap lists, and an unset message, are passed as fields without a value and not as
    // empty ones.
    Fields fields{
        {"progress", JSValue(JSObject{{"totalChunks", JSValue(total)}, {"completedChunks", JSValue(completed)}})},
        {"category", completed < 1 || category == nullptr ? JSValue(nullptr) : *category},
        {"evidence", evidence ? std::optional<JSValue>(*evidence) : std::nullopt},
        {"refusedSections", refused.empty() ? std::nullopt : std::optional<JSValue>(JSValue(refused))},
        {"sectionGaps", gaps.empty() ? std::nullopt
                                     : std::optional<JSValue>(JSValue(
                                           JSObject{{"schemaVersion", JSValue(1)}, {"sections", JSValue(gaps)}}))},
        {"message", message ? std::optional<JSValue>(JSValue(*message)) : std::nullopt},
    };
    patch(execution.run, fields, false);
    return completed;
}

void MeetingCategoriesService::stopAtChunk(Execution& execution, std::int64_t completed, const ChunkOutcome& outcome) {
    // Accepted chunks make the attempt "incomplete", whatever ended it. With none, the result's
    // own status is used, or "failed" if it has none.
    const std::string status = completed >= 1 ? "incomplete" : outcome.statusText ? *outcome.statusText : "failed";
    // Chosen in order: the refusal sentence if a chunk was declined, the partial suggestion text
    // if a chunk was accepted, otherwise the general failure text.
    MessageOf stopMessage =
        execution.declined >= 1 ? execution.refusalAtStop("failed")
        : completed > 0
            ? MessageOf([](const JSValue&) -> std::optional<std::string> {
                  return "Category analysis stopped before all sections were processed. A partial category "
                         "suggestion is available from the accepted sections. Manual category choices are "
                         "kept.";
              })
            : MessageOf([this](const JSValue&) -> std::optional<std::string> { return copy().safeFailure; });
    try {
        stop(execution.run, status, stopMessage, {}, true);
    } catch (...) {
        execution.stage = "save_failure";
        throw;
    }
}

void MeetingCategoriesService::conclude(Execution& execution) {
    // An abort that arrives after the last chunk was saved still ends the run through fail and not
    // as a finished one.
    analysis_service_detail::throwIfAborted(execution.run);
    execution.stage = "aggregate";
    // Aggregated again because saveProgress keeps its summary to itself, and because a plan
    // without chunks has never been aggregated.
    const JSValue summary = MeetingCategoryAnalysis::aggregate(execution.plan, execution.results);
    execution.stage = "save_result";
    const std::string* aggregateStatus = summary.stringMember("status");
    const std::string status = aggregateStatus ? *aggregateStatus : "failed";
    const JSValue* coverage = summary["coverage"];
    const auto completed =
        static_cast<std::int64_t>(JSValue::numberOr(JSValue::memberOf(coverage, "completedChunks"), 0));
    MessageOf finalMessage;
    if (!execution.gaps.empty()) {
        // The text is built now and captured by value, so this message does not depend on the
        // Execution later on.
        finalMessage = [text = execution.gapMessage(completed, false)](const JSValue&) -> std::optional<std::string> {
            return text;
        };
    } else if (execution.declined >= 1) {
        finalMessage = execution.refusalAtStop("finished");
    } else {
        // Only "incomplete" gets a sentence here; every other status is stopped without a message.
        finalMessage = [status](const JSValue&) -> std::optional<std::string> {
            if (status == "incomplete")
                return "Category analysis did not finish every chunk. Your saved category is unchanged. Try again.";
            return std::nullopt;
        };
    }
    stop(execution.run, status, finalMessage, {}, true);
}

// Reports what stopped the run and ends the attempt with the matching status
// and message; a failure to save that is only reported.
void MeetingCategoriesService::fail(Execution& execution, const std::exception_ptr& error) {
    AnalysisRun& run = execution.run;
    const std::string& stage = execution.stage;
    const std::int64_t total = execution.total;
    // The time limit is asked about separately and tested first below, so a run that is both timed
    // out and aborted is treated as timed out.
    const bool timedOut = run.isTimedOut();
    const bool aborted = run.isAborted();
    std::optional<std::int64_t> number;
    if (!execution.beforeChunks) number = execution.chunkNumber;
    const std::int64_t completed = execution.accepted();
    if (timedOut) {
        diagnose(run, "category_analysis_failed", analysisVersion, AnalysisFailure{stage, "analysis_timeout"}, number,
                 total, completed);
    } else if (!aborted) {
        diagnose(run, "category_analysis_failed", analysisVersion,
                 analysis_service_detail::failureOf<CategoryDiagnostics>(error, stage), number, total, completed);
    }
    // A timeout after 2 accepted chunks gives "incomplete" and after none "failed". A cancellation
    // gives "cancelled" however many were accepted, and other errors give "failed" even when some
    // were.
    const std::string status = timedOut ? (completed >= 1 ? "incomplete" : "failed") : aborted ? "cancelled" : "failed";
    MessageOf message;
    if (execution.declined >= 1) {
        // The timeout and the cancellation are tested before the stage, so "save_failed" is used
        // only when an error of another kind struck while progress or the result was being saved.
        message = execution.refusalAtStop(timedOut                                             ? "timeout"
                                          : aborted                                            ? "cancelled"
                                          : stage == "save_progress" || stage == "save_result" ? "save_failed"
                                                                                               : "failed");
    } else {
        std::string text =
            timedOut  ? (completed >= 1 ? "Category analysis reached its 10-minute limit before finishing. A partial "
                                          "category suggestion is available from the accepted sections. Manual "
                                          "category choices are kept."
                                        : "Category analysis reached its 10-minute limit before finishing. Your "
                                          "saved category is unchanged.")
            : aborted ? "Category analysis was cancelled. Your saved category is unchanged."
                      : copy().safeFailure;
        message = [text = std::move(text)](const JSValue&) -> std::optional<std::string> { return text; };
    }
    try {
        stop(run, status, message, {}, false);
    } catch (...) {
        diagnose(run, "category_analysis_failed", analysisVersion,
                 AnalysisFailure{"save_failure", "failure_persistence_failed"}, number, total, completed);
    }
}

// Picks the attempt to show as the suggestion. Preferred is a completed attempt for the current
// transcript, then a partial one for it if the transcript is final, then the last completed
// attempt of any transcript, marked stale. The pointers used here refer into record, which must
// stay unchanged until the view is built.
JSValue MeetingCategoriesService::state(JSValue record) {
    const auto& attempts = analysis_service_detail::attemptsOf(record);
    const JSValue* latest = nullptr;
    bool partial = false;
    for (const JSValue& attempt : attempts) {
        // Each hit overwrites the one before, so the completed attempt furthest down the list
        // remains.
        if (JSValue::isText(attempt["status"], "completed")) latest = &attempt;
        partial = partial || MeetingCategoryAnalysis::isPartialSuggestion(attempt);
    }
    const JSValue* suggestion = nullptr;
    bool stale = false;
    // Without a completed or partial attempt there is nothing to compare, and the source is not
    // loaded.
    if (latest != nullptr || partial) {
        const std::string* meetingText = record.stringMember("meetingId");
        const std::string meetingId = meetingText ? *meetingText : std::string();
        try {
            JSObject detail = context().source(meetingId, std::nullopt);
            const std::optional<std::string> current = latestRevisionId(detail);
            // The first load only serves to learn the latest revision; the second fetches that
            // revision, so digest and segments belong to it.
            if (current) detail = context().source(meetingId, current);
            const JSValue currentRevision = current ? JSValue(*current) : JSValue();
            const JSValue* currentPointer = current ? &currentRevision : nullptr;
            const JSValue* transcript = detail.get("transcript");
            const JSValue* segments = transcript ? (*transcript)["segments"] : nullptr;
            // Final means that the recording and the transcript are completed and that each
            // segment has isFinal set to true. One segment without the flag is enough to make it
            // false. A transcript without a segment array is judged by the statuses alone.
            bool final = JSValue::isText(detail.get("recordingStatus"), "completed") &&
                         JSValue::isText(detail.get("transcriptStatus"), "completed") && transcript != nullptr &&
                         JSValue::isText((*transcript)["status"], "completed");
            if (final && segments != nullptr && segments->array() != nullptr) {
                for (const JSValue& segment : *segments->array()) {
                    const JSValue* isFinal = segment["isFinal"];
                    final = final && isFinal != nullptr && isFinal->boolean() == std::optional<bool>(true);
                }
            }
            const auto sameRevision = [&](const JSValue& attempt) {
                return AnalysisRecordChecks::same(attempt["transcriptRevisionId"], currentPointer);
            };
            const auto matches = [&](const JSValue& attempt) {
                return sameRevision(attempt) &&
                       AnalysisRecordChecks::same(attempt["transcriptSha256"], detail.get("transcriptSha256"));
            };
            const JSValue* chosen = nullptr;
            for (const JSValue& attempt : attempts) {
                if (JSValue::isText(attempt["status"], "completed") && matches(attempt)) chosen = &attempt;
            }
            // A partial suggestion is considered only without a matching completed attempt, and
            // only once the transcript can no longer gain text.
            if (chosen == nullptr && final) {
                for (const JSValue& attempt : attempts) {
                    if (MeetingCategoryAnalysis::isPartialSuggestion(attempt) && matches(attempt)) chosen = &attempt;
                }
            }
            // Nothing matches the current transcript, so the last completed attempt is offered; it
            // fails the match below and is marked stale.
            if (chosen == nullptr) chosen = latest;
            suggestion = chosen;
            // A different revision is stale whatever its digest.
            stale = chosen != nullptr && !matches(*chosen);
        } catch (...) {
            // If the source cannot be loaded, the last completed attempt is shown as stale. When
            // there were only partial attempts, no suggestion is given and stale stays false.
            suggestion = latest;
            stale = latest != nullptr;
        }
    }
    const JSValue* override = record["override"];
    JSValue effective(nullptr);
    // An override object decides the result even if its category is null: with a suggestion
    // present and an override of null, the effective category is null. Only without such an object
    // does the suggestion count.
    if (override != nullptr && override->object() != nullptr) {
        if (const JSValue* category = (*override)["category"]) effective = *category;
    } else if (suggestion != nullptr) {
        if (const JSValue* category = (*suggestion)["category"]) effective = *category;
    }
    return state(record, {{"suggestion", suggestion ? *suggestion : JSValue(nullptr)},
                          {"stale", JSValue(stale)},
                          {"effectiveCategory", std::move(effective)}});
}

JSValue MeetingCategoriesService::edit(const JSValue& request) {
    assertOpen();
    const JSObject& object = requestObject(request, {"meetingId", "expectedOverrideVersion", "category"});
    const std::string meetingId = identifier(object.get("meetingId"));
    const JSValue* expected = object.get("expectedOverrideVersion");
    const JSValue* category = object.get("category");
    // A missing category is rejected, while an explicit null is accepted as a choice. Other values
    // must be in the list of known categories, and the expected version must be an integer within
    // the counter limit.
    if (!AnalysisRecordChecks::integer(expected, AnalysisRecordChecks::maximumCounter) || category == nullptr ||
        !(category->isNull() || AnalysisRecordChecks::oneOf(category, MeetingCategoriesRecords::categories))) {
        throw MeetingAnalysisError(invalidEditMessage);
    }
    const JSValue value(JSObject{{"category", *category}, {"updatedAt", JSValue(now())}});
    // The version the caller has read goes along with the write, and the view is built from the
    // record the store returns.
    return state(store()->updateOverride(meetingId, *expected, value));
}

}  // namespace orvane
