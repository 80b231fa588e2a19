/*
 * Runs a topic analysis over a planned transcript and builds the view of its tags. A run checks
 * that the provider is ready, sends the chunks in order, joins accepted tags by label key and
 * saves the whole list so far after each accepted chunk, while declined or unusable chunks are
 * recorded as skipped sections. One Execution carries the counts, lists and current step through a
 * run, so that whatever ends it early can be reported with its place. The view is worked out on
 * each read: it picks one attempt as the suggestion, compares its quotes with the present
 * transcript and lays the user's overrides on top.
 */
#include "CoreDomain/AnalysisServices/MeetingTopicsService.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "CoreDomain/Analysis/AnalysisInvalid.hpp"
#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/Analysis/AnalysisSectionGaps.hpp"
#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"
#include "CoreDomain/Analysis/MeetingTopicAnalysis.hpp"
#include "CoreDomain/Analysis/ProcessingRecovery.hpp"
#include "CoreDomain/Analysis/TopicDiagnostics.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"

namespace orvane {

namespace topics_service_detail {

const char* const topicFailureEvent = "topic_analysis_failed";

// A code outside MeetingTopicsRecords::failureCodes is reported as provider_failed, so a
// provider's unlisted code does not reach the saved failure or the diagnostics. Callers that
// choose between skipping and stopping must test the raw code instead.
std::string reportedTopicCode(const std::string& code) {
    const auto& codes = MeetingTopicsRecords::failureCodes;
    return std::find(codes.begin(), codes.end(), code) != codes.end() ? code : "provider_failed";
}

// Tells whether a failed chunk may be left out while the run goes on. The code must be in the list
// and the shared recovery rules must also let independent units continue. A refusal is not in the
// list, because skipChunk records it separately under refusedSections.
bool isTopicGapCode(const std::string& code) {
    static constexpr std::string_view gapCodes[] = {
        "generation_guardrail_violation", "generation_unsupported_transcript_content", "generation_decoding_failure",
        "invalid_response_json", "invalid_topic_result"};
    return code != "invalid_category_result" &&
           std::find(std::begin(gapCodes), std::end(gapCodes), code) != std::end(gapCodes) &&
           ProcessingRecovery::classify(code, std::nullopt, false).continueIndependentUnits;
}

// The failure object saved with an attempt. The chunk number is JSON null when the failure belongs
// to no chunk, as with a readiness failure.
JSValue topicFailureField(const std::string& stage, const std::string& code, std::optional<std::int64_t> chunk) {
    return JSValue(JSObject{{"stage", JSValue(stage)},
                            {"code", JSValue(code)},
                            {"chunkNumber", chunk ? JSValue(*chunk) : JSValue(nullptr)}});
}

// Collects the reference text of each entry. An entry without one yields a JSON null in its place,
// so the result has as many items as the list; a missing list yields none.
std::vector<JSValue> topicReferences(const JSValue* list) {
    std::vector<JSValue> references;
    if (list == nullptr || list->array() == nullptr) return references;
    for (const JSValue& entry : *list->array()) {
        const JSValue* reference = entry.object() != nullptr ? entry["reference"] : nullptr;
        references.push_back(reference != nullptr ? *reference : JSValue(nullptr));
    }
    return references;
}

// Never fails: a label that cannot be normalised is compared lower-cased.
std::string topicLabelKey(const JSValue* label) {
    // A missing or non-text label is compared as the empty string.
    const std::string* text = JSValue::stringOf(label);
    const std::string given = text != nullptr ? *text : std::string();
    try {
        return AnalysisRecordChecks::labelKey(given);
    } catch (const AnalysisRecordInvalid&) {
        return AnalysisRecordChecks::collapseWhitespace(JSText::toLowerCase(given));
    }
}

std::int64_t topicCompactLength(const JSValue& value) { return static_cast<std::int64_t>(value.compact().size()); }

// The first transcript segment a reference or evidence passage names.
const JSValue* topicSegment(const JSValue::Array& segments, const JSValue& passage) {
    for (const JSValue& segment : segments) {
        if (segment.object() == nullptr) continue;
        const JSValue* id = segment["id"];
        // The id and the source must both agree, so the same id under another source is not a
        // match, and a passage without a segmentId finds nothing.
        if (id != nullptr && passage["segmentId"] != nullptr && *id == *passage["segmentId"] &&
            AnalysisRecordChecks::same(segment["source"], passage["source"])) {
            return &segment;
        }
    }
    return nullptr;
}

// Start and end must both match; a segment that kept its id but was re-timed makes the passages
// citing it stale.
bool topicSameTimes(const JSValue& segment, const JSValue& passage) {
    return AnalysisRecordChecks::same(segment["startMs"], passage["startMs"]) &&
           AnalysisRecordChecks::same(segment["endMs"], passage["endMs"]);
}

}  // namespace topics_service_detail

using namespace topics_service_detail;

MeetingTopicsService::MeetingTopicsService(Context context, std::shared_ptr<const WorkClock> clock)
    : Base(std::move(context), AnalysisServiceCopy::topics(), std::move(clock)) {}

// Whatever goes wrong while planning is logged here and replaced by the one message meant for the
// user, so the original cause is found only in the log.
JSValue MeetingTopicsService::plan(const JSValue& transcript, const AnalysisStartOptions& /*options*/) {
    try {
        return MeetingCategoryAnalysis::plan(transcript);
    } catch (...) {
        CoreBoundaryLog::caught("topics_plan_failed", "planning a topic analysis");
        throw MeetingAnalysisError(copy().planFailed());
    }
}

// Adds an empty tags list to the common attempt fields. Each accepted chunk later replaces this
// list with all tags merged so far.
JSValue MeetingTopicsService::attempt(const AnalysisRun& run, const JSObject& detail, const JSValue& plan,
                                      const std::optional<std::string>& transcriptRevisionId,
                                      const AnalysisStartOptions& /*options*/) {
    JSObject attempt =
        processingAttempt(run, detail, plan, transcriptRevisionId, JSValue(analysisVersion), JSValue("completed"));
    attempt.set("tags", JSValue(JSValue::Array{}));
    return JSValue(std::move(attempt));
}

// Estimates from above what a full run may add, before any request is sent. Each chunk is charged
// 4096 bytes plus the larger of three times its three longest passages and its refusal entry. With
// passages of 900, 700, 500 and 400 bytes and a refusal of 1200, the top three make 2100, tripled
// 6300, so the chunk adds 10396; with the opening 4096 a one-chunk plan totals 14492.
std::int64_t MeetingTopicsService::plannedBytes(const JSValue& plan, const JSValue& attempt,
                                                const std::optional<std::string>& transcriptRevisionId) {
    std::int64_t total = 4096;
    const JSValue* chunks = plan["chunks"];
    if (chunks == nullptr || chunks->array() == nullptr) return total;
    const JSValue* sha = attempt["transcriptSha256"];
    for (const JSValue& chunk : *chunks->array()) {
        const JSValue* references = chunk["references"];
        std::vector<std::int64_t> lengths;
        for (const JSValue& passage : MeetingTopicAnalysis::resolvePassages(chunk, topicReferences(references))) {
            // The passage is measured with the same three source fields that mergeTags stores on
            // evidence. A field added there has to be added here too, or the estimate falls short
            // of what is saved.
            JSObject evidence = passage.object() != nullptr ? *passage.object() : JSObject();
            const JSValue* id = chunk["id"];
            evidence.set("chunkId", id != nullptr ? *id : JSValue(nullptr));
            evidence.set("transcriptSha256", sha != nullptr ? std::optional<JSValue>(*sha) : std::nullopt);
            evidence.set("transcriptRevisionId",
                         transcriptRevisionId ? std::optional<JSValue>(JSValue(*transcriptRevisionId)) : std::nullopt);
            lengths.push_back(topicCompactLength(JSValue(std::move(evidence))));
        }
        // Longest first, so the sum below takes the three most expensive passages; a chunk with
        // fewer simply adds what it has.
        std::sort(lengths.begin(), lengths.end(), std::greater<>());
        std::int64_t top = 0;
        for (std::size_t i = 0; i < lengths.size() && i < 3; ++i) top += lengths[i];
        // A chunk ends either with tags or as a skipped section, so the larger of the two sizes is
        // counted, not their sum. The refusal entry repeats all the chunk's references and can
        // outweigh the tags when there are many short ones.
        const std::int64_t refusal = topicCompactLength(
            JSValue(JSObject{{"chunkNumber", JSValue(256)},
                             {"code", JSValue("generation_refusal")},
                             {"references", references != nullptr ? *references : JSValue(JSValue::Array{})}}));
        total += 4096 + std::max(3 * top, refusal);
    }
    return total;
}

// A total equal to the limit still passes; one byte more is refused.
void MeetingTopicsService::requireCapacity(std::int64_t total) {
    if (total > capacityBytes) throw MeetingAnalysisError(capacityMessage);
}

// Counts the record as it stands together with the planned growth, both as compact JSON. An
// analysis that might not fit is thus refused before it starts instead of failing on a save
// halfway.
void MeetingTopicsService::checkCapacity(const std::string& meetingId, const JSValue& plan, const JSValue& attempt,
                                         const std::optional<std::string>& transcriptRevisionId) {
    const std::int64_t planned = plannedBytes(plan, attempt, transcriptRevisionId);
    requireCapacity(planned + topicCompactLength(store()->get(meetingId)));
}

void MeetingTopicsService::saved(const JSValue& record, const AnalysisRun& run) { publishWhenEnded(record, run); }

// One run's chunks, the tags merged and sections kept apart so far, the
// attempt as saved at the start, and the step it is at, which a failure
// reports.
struct MeetingTopicsService::Execution {
    // The run and the chunk list are held by reference, so the run and the plan must outlive the
    // Execution. The execute method keeps both alive for the whole run.
    Execution(AnalysisRun& run, const JSValue& plan)
        : run(run), chunks(analysis_service_detail::chunksOf(plan)), total(static_cast<std::int64_t>(chunks.size())) {}

    AnalysisRun& run;
    const JSValue::Array& chunks;
    const std::int64_t total;
    // Counts accepted chunks whose progress has been saved. Skipped chunks are not counted, so at
    // the end this plus the refused and gap entries accounts for the chunks handled.
    std::int64_t completed = 0;
    JSValue::Array merged;
    JSValue::Array refused;
    JSValue::Array gaps;
    // Stays null until prepare has read the attempt back; mergeTags takes the transcript hash and
    // revision for its evidence from here.
    JSValue saved = JSValue(nullptr);
    // Set before each step that can throw, because fail has no other way to know where an
    // exception came from. A new step that can throw needs its own value, or its errors are
    // reported under the step before it.
    std::string stage = "readiness";
    // Counts from 1 and stays empty until the first chunk begins, so earlier failures are saved
    // with a null chunk number.
    std::optional<std::int64_t> chunkNumber;
};

void MeetingTopicsService::execute(const std::shared_ptr<AnalysisRun>& handle, const JSValue& plan) {
    Execution execution(*handle, plan);
    try {
        // A false result here or from analyzeChunk means the attempt has already been given its
        // final status. Going on to conclude would write a second one over it.
        if (!prepare(execution)) return;
        for (std::int64_t k = 1; k <= execution.total; ++k) {
            if (!analyzeChunk(execution, k)) return;
        }
        conclude(execution);
    } catch (...) {
        fail(execution, std::current_exception());
    }
}

// Reports a failure to the diagnostics along with the chunk and the counts reached. It does not
// change the attempt; saving the failure is left to the callers.
void MeetingTopicsService::event(const Execution& execution, const std::string& failureStage, const std::string& code) {
    diagnose(execution.run, topicFailureEvent, analysisVersion, AnalysisFailure{failureStage, code},
             execution.chunkNumber, execution.total, execution.completed);
}

bool MeetingTopicsService::prepare(Execution& execution) {
    AnalysisRun& run = execution.run;
    const JSValue readiness = checkedReadiness(run);
    // A cancel or timeout that arrived during the readiness check is raised here, so it is not
    // recorded as an unavailable provider.
    analysis_service_detail::throwIfAborted(run);
    if (!JSValue::isText(readiness["status"], "available")) {
        const std::string* codeText = readiness.stringMember("code");
        const std::string code = reportedTopicCode(codeText != nullptr ? *codeText : std::string());
        event(execution, "readiness", code);
        try {
            stop(run, "unavailable", TopicDiagnostics::message(code, std::nullopt, execution.total, 0, false),
                 {{"failure", topicFailureField("readiness", code, std::nullopt)}}, false);
        } catch (...) {
            // The throw reaches fail, which then reports that saving failed rather than blaming
            // the readiness check.
            execution.stage = "save_failure";
            throw;
        }
        return false;
    }
    if (const JSValue* version = readiness["modelVersion"]) {
        execution.stage = "save_progress";
        patch(run, {{"modelVersion", *version}}, false);
    }
    // Read after the model version is patched in, so the copy matches what is stored. If the
    // attempt is not found the copy stays null, and evidence gets no transcript hash.
    const JSValue current = store()->get(run.meetingId);
    if (const JSValue* attempt = attemptIn(current, run.attemptId)) execution.saved = *attempt;
    return true;
}

// Handles chunk k, counted from 1, so the array index is k - 1. Returns false once the chunk has
// ended the attempt.
bool MeetingTopicsService::analyzeChunk(Execution& execution, std::int64_t k) {
    execution.chunkNumber = k;
    analysis_service_detail::throwIfAborted(execution.run);
    const JSValue& chunk = execution.chunks[static_cast<std::size_t>(k - 1)];
    const JSValue result = chunkResult(execution, chunk["request"] ? *chunk["request"] : JSValue(nullptr));
    // Checked again because the provider call can take long. An answer that arrives after a cancel
    // or timeout is dropped instead of being merged and saved.
    analysis_service_detail::throwIfAborted(execution.run);
    const JSValue references = analysis_service_detail::chunkReferences(chunk);
    const std::string* statusText = result.stringMember("status");
    if (statusText != nullptr && *statusText == "completed") {
        mergeTags(execution, chunk, result);
        execution.stage = "save_progress";
        // The full merged list is written, not just the new tags, so a stop after this point keeps
        // everything found so far. The count is raised only once the save has succeeded: with 2 of
        // 5 chunks done this writes 3, and if the patch throws, fail still reports 2.
        patch(execution.run,
              {{"progress", JSValue(JSObject{{"totalChunks", JSValue(execution.total)},
                                             {"completedChunks", JSValue(execution.completed + 1)}})},
               {"tags", JSValue(execution.merged)}},
              false);
        ++execution.completed;
        return true;
    }
    return skipChunk(execution, k, references, result);
}

// The provider's checked result, or a failed one standing for a response
// that only leaves its section out.
JSValue MeetingTopicsService::chunkResult(Execution& execution, const JSValue& request) {
    try {
        execution.stage = "provider";
        const JSValue raw = context().provider->analyze(request, execution.run);
        execution.stage = "validate_response";
        return MeetingTopicAnalysis::parseResult(raw, request);
    } catch (const std::exception& error) {
        // An aborted call may surface as an ordinary provider error. Testing for the abort first
        // keeps a cancelled chunk from being saved as a section gap.
        analysis_service_detail::throwIfAborted(execution.run);
        // Errors that AnalysisSectionGaps ties to this one response become a gap code; others have
        // no code and are rethrown, which ends the run.
        const std::optional<std::string> gap = AnalysisSectionGaps::topicResponseGap(error);
        if (!gap) throw;
        // Shaped like a failure returned by the provider, so skipChunk treats both the same way.
        return JSValue(JSObject{{"status", JSValue("failed")}, {"code", JSValue(*gap)}});
    }
}

// Tags of one accepted chunk joined to those before, by label key.
void MeetingTopicsService::mergeTags(Execution& execution, const JSValue& chunk, const JSValue& result) {
    const JSValue* tags = result["tags"];
    // A chunk accepted without a tags list adds nothing but still counts as completed.
    if (tags == nullptr || tags->array() == nullptr) return;
    const JSValue* chunkId = chunk["id"];
    const JSValue& saved = execution.saved;
    JSValue::Array& merged = execution.merged;
    for (const JSValue& tag : *tags->array()) {
        JSValue::Array evidence;
        // A checked tag cites its passages by their reference texts.
        const JSValue* cited = tag["references"];
        const std::vector<JSValue> references =
            cited != nullptr && cited->array() != nullptr ? *cited->array() : std::vector<JSValue>{};
        // The provider cites passages by reference; resolving them against the chunk takes the
        // quoted text and its offsets from the transcript plan, not from the provider's answer.
        for (const JSValue& passage : MeetingTopicAnalysis::resolvePassages(chunk, references)) {
            JSObject item = passage.object() != nullptr ? *passage.object() : JSObject();
            item.set("chunkId", chunkId != nullptr ? *chunkId : JSValue(nullptr));
            // Evidence carries the hash and, where there is one, the revision of the transcript it
            // was cut from, so that each passage can be traced to its source.
            if (!saved.isNull()) {
                const JSValue* sha = saved["transcriptSha256"];
                item.set("transcriptSha256", sha != nullptr ? std::optional<JSValue>(*sha) : std::nullopt);
                const JSValue* revision = saved["transcriptRevisionId"];
                if (truthy(revision)) item.set("transcriptRevisionId", *revision);
            } else {
                item.set("transcriptSha256", std::nullopt);
            }
            evidence.emplace_back(std::move(item));
        }
        // Labels are matched by key, not by spelling, and the list searched includes tags added
        // earlier from this same chunk, so equal labels within one answer are joined as well.
        const std::string key = topicLabelKey(tag["label"]);
        auto found = std::find_if(merged.begin(), merged.end(),
                                  [&](const JSValue& kept) { return topicLabelKey(kept["label"]) == key; });
        if (found != merged.end()) {
            // The first tag seen keeps its id and label, and later evidence is appended in chunk
            // order. If two labels share a key, the first with two passages and the second with
            // one, the result is one tag with three. Equal passages are not removed.
            JSValue::Array joined = *(*found)["evidence"]->array();
            for (JSValue& item : evidence) joined.push_back(std::move(item));
            found->object()->set("evidence", JSValue(std::move(joined)));
        } else {
            const JSValue* label = tag["label"];
            merged.emplace_back(JSObject{{"id", JSValue(context().makeID())},
                                         {"label", label != nullptr ? *label : JSValue("")},
                                         {"evidence", JSValue(std::move(evidence))}});
        }
    }
}

// A chunk that was not accepted: a gap or a refusal is saved and the run goes
// on (true); anything else ends the attempt.
bool MeetingTopicsService::skipChunk(Execution& execution, std::int64_t k, const JSValue& references,
                                     const JSValue& result) {
    AnalysisRun& run = execution.run;
    const std::int64_t total = execution.total;
    const std::int64_t completed = execution.completed;
    const JSValue::Array& merged = execution.merged;
    const std::string* statusText = result.stringMember("status");
    const std::string* codeText = result.stringMember("code");
    const std::string code = codeText != nullptr ? *codeText : std::string();
    const std::string reportedCode = reportedTopicCode(code);
    // Reported before anything is saved, so the diagnostics show the skipped chunk even if the
    // save that follows throws.
    event(execution, code == "invalid_response_json" ? "parse_response" : "provider", reportedCode);
    const bool failed = statusText != nullptr && *statusText == "failed";
    // The gap keeps the raw code, which conclude reads again to name the final failure. The
    // chunk's references are stored with it so the view can tell later whether the skipped text
    // has changed.
    if (failed && isTopicGapCode(code)) {
        JSValue::Array& gaps = execution.gaps;
        gaps.emplace_back(JSObject{{"chunkNumber", JSValue(k)}, {"code", JSValue(code)}, {"references", references}});
        execution.stage = "save_progress";
        patch(run,
              {{"sectionGaps", JSValue(JSObject{{"schemaVersion", JSValue(1)}, {"sections", JSValue(gaps)}})},
               {"message", JSValue(AnalysisSectionGaps::message(
                               "Topic", static_cast<std::int64_t>(execution.refused.size() + gaps.size()), completed,
                               total, true, !merged.empty()))}},
              false);
        return true;
    }
    // A refusal goes to its own list with its own message, yet lets the run continue just as a gap
    // does.
    if (failed && code == "generation_refusal") {
        JSValue::Array& refused = execution.refused;
        refused.emplace_back(
            JSObject{{"chunkNumber", JSValue(k)}, {"code", JSValue("generation_refusal")}, {"references", references}});
        execution.stage = "save_progress";
        patch(run,
              {{"refusedSections", JSValue(refused)},
               {"message", JSValue(TopicDiagnostics::refusalMessage(static_cast<std::int64_t>(refused.size()), total,
                                                                    completed, "continuing", !merged.empty()))}},
              false);
        return true;
    }
    // If no chunk was accepted, the provider's own status stands; once one was, the attempt is
    // incomplete. A fatal answer at chunk 4 after three skipped chunks therefore gives the
    // provider's status, while after one accepted chunk it gives incomplete.
    const std::string status = completed == 0 ? (statusText != nullptr ? *statusText : "failed") : "incomplete";
    // Accepted chunks may hold no tags at all, so the message promises partial suggestions only
    // when there are some to show.
    const bool partial = completed > 0 && !merged.empty();
    try {
        stop(run, status, TopicDiagnostics::message(reportedCode, k, total, completed, partial),
             {{"failure", topicFailureField("provider", reportedCode, k)}}, true);
    } catch (...) {
        execution.stage = "save_failure";
        throw;
    }
    return false;
}

// Gives the attempt its final status once the loop has passed every chunk. Gaps are looked at
// first, then refusals; either makes the attempt incomplete, even if only one chunk was skipped.
void MeetingTopicsService::conclude(Execution& execution) {
    AnalysisRun& run = execution.run;
    const std::int64_t total = execution.total;
    const std::int64_t completed = execution.completed;
    const JSValue::Array& refused = execution.refused;
    const JSValue::Array& gaps = execution.gaps;
    analysis_service_detail::throwIfAborted(run);
    execution.stage = "save_result";
    const bool partial = !execution.merged.empty();
    if (!gaps.empty()) {
        // Refusals and gaps are counted together because both left text unanalyzed. For 8 chunks
        // with 1 refusal, 2 gaps and 5 accepted, 3 + 5 does not exceed 8 and the check passes; a
        // sum above the total means the counts are wrong, and the run fails rather than save a
        // false statement of coverage.
        const auto skipped = static_cast<std::int64_t>(refused.size() + gaps.size());
        if (!(skipped > 0 && total >= skipped + completed))
            throw AnalysisInvalid("Invalid processing section coverage.");
        const std::string message = "Topic analysis did not accept results for " + std::to_string(skipped) + " of " +
                                    std::to_string(total) + " transcript sections. " + std::to_string(completed) +
                                    " of " + std::to_string(total) + " sections were analyzed. " +
                                    (partial ? "Partial suggestions are available with their source coverage."
                                             : "No new suggestion was saved.") +
                                    " Your recording, transcript, and manual choices are unchanged.";
        // The attempt holds one failure, so the earliest gap stands for all. Its number is used
        // even when a refusal came before it.
        const JSValue& first = gaps.front();
        const std::string firstCode = *first["code"]->string();
        stop(run, "incomplete", message,
             {{"failure", JSValue(JSObject{
                              {"stage", JSValue(firstCode == "invalid_response_json" ? "parse_response" : "provider")},
                              {"code", JSValue(reportedTopicCode(firstCode))},
                              {"chunkNumber", *first["chunkNumber"]}})}},
             true);
    } else if (!refused.empty()) {
        const std::string message = TopicDiagnostics::refusalMessage(static_cast<std::int64_t>(refused.size()), total,
                                                                     completed, "finished", partial);
        stop(run, "incomplete", message,
             {{"failure", JSValue(JSObject{{"stage", JSValue("provider")},
                                           {"code", JSValue("generation_refusal")},
                                           {"chunkNumber", *refused.front()["chunkNumber"]}})}},
             true);
    } else {
        // Reached only when nothing was skipped. A run that found no tags is still completed, with
        // an empty list.
        stop(run, "completed", std::nullopt, {}, true);
    }
}

// Ends the attempt as cancelled, or reports what stopped the run and ends it
// as failed or, after a timeout with progress, incomplete; a failure to save
// that is only reported.
void MeetingTopicsService::fail(Execution& execution, const std::exception_ptr& error) {
    AnalysisRun& run = execution.run;
    const bool timedOut = run.isTimedOut();
    const bool aborted = run.isAborted();
    try {
        // A timeout can also mark the run as aborted, so it is ruled out here; otherwise it would
        // be saved as a cancel by the user.
        if (aborted && !timedOut) {
            stop(run, "cancelled", copy().startCancelled, {}, false);
            return;
        }
        // After a timeout the exception is merely its consequence, so the code is fixed to
        // analysis_timeout and only the step is taken from the Execution.
        const AnalysisFailure failure =
            timedOut ? AnalysisFailure{execution.stage, "analysis_timeout"}
                     : analysis_service_detail::failureOf<TopicDiagnostics>(error, execution.stage);
        event(execution, failure.stage, failure.code);
        const std::int64_t completed = execution.completed;
        // Only a timeout with accepted chunks counts as incomplete. Any other error after, say, 2
        // accepted chunks ends as failed, though the tags saved with those chunks are not cleared
        // here.
        const std::string status = timedOut && completed > 0 ? "incomplete" : "failed";
        const bool partial = timedOut && completed >= 1 && !execution.merged.empty();
        stop(run, status,
             TopicDiagnostics::message(failure.code, execution.chunkNumber, execution.total, completed, partial),
             {{"failure", topicFailureField(failure.stage, failure.code, execution.chunkNumber)}}, false);
    } catch (...) {
        // The attempt could not be updated, so the event is the one trace left; throwing further
        // would leave execute through its own handler.
        event(execution, "save_failure", "failure_persistence_failed");
    }
}

// Cuts text by the rules of JavaScript's slice. For a text of length 10, a start of -3 becomes 7,
// an end of 25 becomes 10 and 2.7 becomes 2; a missing start is 0 and a missing end is 10. NaN
// counts as 0, and a start at or past the end gives an empty string.
std::string MeetingTopicsService::slice(const std::string& text, const JSValue* start, const JSValue* end) {
    // Offsets count UTF-16 units, not bytes of the string. An accented letter can take two bytes
    // in UTF-8 but one unit here, so cutting the bytes directly would shift every later quote.
    const std::u16string units = JSText::units(text);
    const auto length = static_cast<double>(units.size());
    const auto index = [length](const JSValue* value, double fallback) {
        const std::optional<double> number = JSValue::numberOf(value);
        if (!number) return fallback;
        if (std::isnan(*number)) return 0.0;
        const double whole = std::trunc(*number);
        if (whole < 0) return std::max(0.0, length + whole);
        return std::min(whole, length);
    };
    const double from = index(start, 0);
    const double to = index(end, length);
    if (from >= to) return "";
    return JSText::slice(units, static_cast<std::int64_t>(from), static_cast<std::int64_t>(to));
}

namespace topics_service_detail {

// Whether a section's references no longer name their passages' segments,
// times or text extents.
bool sectionsStale(const JSValue* sections, const JSValue::Array& segments) {
    if (sections == nullptr || sections->array() == nullptr) return false;
    for (const JSValue& section : *sections->array()) {
        const JSValue* references = section["references"];
        if (references == nullptr || references->array() == nullptr) continue;
        for (const JSValue& reference : *references->array()) {
            if (reference.object() == nullptr) continue;
            const JSValue* segment = topicSegment(segments, reference);
            if (segment == nullptr || !topicSameTimes(*segment, reference)) return true;
            const JSValue* textEnd = reference["textEnd"];
            const std::string* segmentText = segment->stringMember("text");
            const double segmentLength = segmentText != nullptr ? static_cast<double>(JSText::length(*segmentText)) : 0;
            // Only the extent is compared, as no quoted text is checked here. An end of 40 still
            // fits a segment of length 40, but not one shortened to 39.
            if (textEnd != nullptr && textEnd->number() && *textEnd->number() > segmentLength) return true;
        }
    }
    return false;
}

// Whether a tag's evidence no longer quotes its segments.
bool tagsStale(const JSValue* tags, const JSValue::Array& segments) {
    if (tags == nullptr || tags->array() == nullptr) return false;
    for (const JSValue& tag : *tags->array()) {
        const JSValue* evidence = tag["evidence"];
        if (evidence == nullptr || evidence->array() == nullptr) continue;
        for (const JSValue& passage : *evidence->array()) {
            const JSValue* segment = topicSegment(segments, passage);
            if (segment == nullptr || !topicSameTimes(*segment, passage)) return true;
            const std::string* segmentText = segment->stringMember("text");
            if (segmentText == nullptr) return true;
            // The quote is cut again from the present segment and compared with the stored one. If
            // "We ship on Friday" was cited from 11 to 17 and now ends in "Monday", the cut gives
            // "Monday" instead of "Friday" and the tag is stale, although the length is unchanged.
            const JSValue sliced(MeetingTopicsService::slice(*segmentText, passage["textStart"], passage["textEnd"]));
            const JSValue* passageText = passage["text"];
            if (passageText == nullptr || !(*passageText == sliced)) return true;
        }
    }
    return false;
}

// The latest attempt with suggestion coverage; an incomplete one gives way
// to the latest completed attempt of the same transcript and version.
const JSValue* suggestionOf(const JSValue::Array& attempts) {
    // The result points into the given attempts, so the record that holds them must stay in place
    // while it is used.
    const JSValue* suggestion = nullptr;
    for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
        if (MeetingTopicsRecords::suggestionCoverage(*it)) {
            suggestion = &*it;
            break;
        }
    }
    // A rerun that stopped early thus does not replace a full result for the same text. If the
    // hash, revision or version differs, no completed attempt matches and the incomplete one is
    // kept.
    if (suggestion != nullptr && JSValue::isText((*suggestion)["status"], "incomplete")) {
        for (auto it = attempts.rbegin(); it != attempts.rend(); ++it) {
            if (JSValue::isText((*it)["status"], "completed") &&
                AnalysisRecordChecks::same((*it)["transcriptSha256"], (*suggestion)["transcriptSha256"]) &&
                AnalysisRecordChecks::same((*it)["transcriptRevisionId"], (*suggestion)["transcriptRevisionId"]) &&
                AnalysisRecordChecks::same((*it)["analysisVersion"], (*suggestion)["analysisVersion"])) {
                return &*it;
            }
        }
    }
    return suggestion;
}

// The tags the user's overrides rename, with every label they hide.
JSValue::Array editedTags(const JSValue& record, const JSValue::Array& attempts, std::set<std::string>& hidden,
                          const std::function<bool(const JSValue&)>& isStale) {
    JSValue::Array edited;
    const JSValue* overrides = record["overrides"];
    if (overrides == nullptr || overrides->array() == nullptr) return edited;
    for (const JSValue& override : *overrides->array()) {
        const JSValue* attemptId = override["attemptId"];
        const JSValue* tagId = override["tagId"];
        // The override names its attempt and the tag within it, so an edit made on an older
        // attempt still resolves after newer ones are added.
        const JSValue* owner = nullptr;
        for (const JSValue& attempt : attempts) {
            if (attemptId != nullptr && attempt["id"] != nullptr && *attempt["id"] == *attemptId) {
                owner = &attempt;
                break;
            }
        }
        const JSValue* tag = nullptr;
        const JSValue* ownerTags = owner != nullptr ? (*owner)["tags"] : nullptr;
        if (ownerTags != nullptr && ownerTags->array() != nullptr) {
            for (const JSValue& candidate : *ownerTags->array()) {
                if (tagId != nullptr && candidate["id"] != nullptr && *candidate["id"] == *tagId) {
                    tag = &candidate;
                    break;
                }
            }
        }
        // An override whose tag cannot be found makes the whole view fail with the invalid-state
        // message, rather than silently dropping the user's choice.
        if (tag == nullptr || tag->object() == nullptr)
            throw MeetingAnalysisError(MeetingTopicsService::invalidStateMessage);
        // Hiding works by label key, not by tag id, because a new analysis gives its tags new ids.
        // A tag removed or renamed once therefore stays hidden when a later attempt suggests the
        // same label.
        hidden.insert(topicLabelKey((*tag)["label"]));
        const std::string* removed = override.stringMember("removedLabel");
        if (removed != nullptr && !removed->empty()) hidden.insert(topicLabelKey(override["removedLabel"]));
        const JSValue* label = override["label"];
        // An override with a null label is a removal: it hides and adds nothing. Renaming "Budget"
        // to "Finance" hides both keys and adds one edited "Finance", so a suggested tag of that
        // name does not appear beside it.
        if (label != nullptr && label->string() != nullptr) {
            hidden.insert(topicLabelKey(label));
            JSObject copy = *tag->object();
            copy.set("label", *label);
            copy.set("attemptId", *(*owner)["id"]);
            copy.set("edited", JSValue(true));
            copy.set("stale", JSValue(isStale(*owner)));
            edited.emplace_back(std::move(copy));
        }
    }
    return edited;
}

}  // namespace topics_service_detail

// Decides whether an attempt still fits the meeting's present transcript, going from the cheap
// comparisons of hash and revision to the quotes themselves. A source that cannot be loaded counts
// as stale.
bool MeetingTopicsService::attemptStale(const std::string& meetingId, const JSValue& attempt) {
    JSObject detail;
    try {
        detail = context().source(meetingId, std::nullopt);
    } catch (...) {
        return true;
    }
    // Taken before detail is replaced by the attempt's own revision below; afterwards the newest
    // revision could no longer be compared.
    const std::optional<std::string> latest = latestRevisionId(detail);
    const JSValue* revision = attempt["transcriptRevisionId"];
    if (truthy(revision)) {
        try {
            detail = source(meetingId, attempt);
        } catch (...) {
            return true;
        }
    }
    if (!AnalysisRecordChecks::same(detail.get("transcriptSha256"), attempt["transcriptSha256"])) return true;
    // With a latest revision, the attempt must name that very one: r2 is stale once r3 exists.
    // Without one, the attempt must carry no revision member at all.
    if (latest ? !(revision != nullptr && *revision == JSValue(*latest)) : revision != nullptr) return true;
    const JSValue* transcript = detail.get("transcript");
    if (!truthy(transcript)) return true;
    static const JSValue::Array noSegments;
    const JSValue* segmentList = (*transcript)["segments"];
    const JSValue::Array& segments =
        segmentList != nullptr && segmentList->array() != nullptr ? *segmentList->array() : noSegments;
    // Skipped sections are checked as well as tags. An attempt with no tags still goes stale when
    // the text it left out has changed.
    if (sectionsStale(attempt["refusedSections"], segments)) return true;
    const JSValue* gaps = attempt["sectionGaps"];
    if (gaps != nullptr && sectionsStale((*gaps)["sections"], segments)) return true;
    return tagsStale(attempt["tags"], segments);
}

JSValue MeetingTopicsService::state(JSValue record) {
    // The attempts, and later the suggestion, are references into record, so it must not be moved
    // or altered before the view is built at the end.
    const auto& attempts = analysis_service_detail::attemptsOf(record);
    const std::string* meetingText = record.stringMember("meetingId");
    const std::string meetingId = meetingText ? *meetingText : std::string();

    // Each attempt's staleness is worked out once.
    std::map<std::string, bool> staleness;
    // One attempt can be asked about for the suggestion and for several overrides, and each check
    // loads the transcript source. An attempt without an id is cached under its full JSON text.
    const auto isStale = [&](const JSValue& attempt) {
        const std::string* id = analysis_service_detail::attemptIdOf(attempt);
        const std::string cacheKey = id != nullptr ? *id : attempt.compact();
        if (const auto found = staleness.find(cacheKey); found != staleness.end()) return found->second;
        const bool stale = attemptStale(meetingId, attempt);
        staleness.emplace(cacheKey, stale);
        return stale;
    };

    const JSValue* suggestion = suggestionOf(attempts);
    std::set<std::string> hidden;
    // Has to run before the suggested tags are filtered below, since it fills the set of hidden
    // labels they are tested against.
    JSValue::Array edited = editedTags(record, attempts, hidden, isStale);

    JSValue::Array effective;
    bool stale = false;
    if (suggestion != nullptr) {
        stale = isStale(*suggestion);
        const JSValue* tags = (*suggestion)["tags"];
        if (tags != nullptr && tags->array() != nullptr) {
            for (const JSValue& tag : *tags->array()) {
                if (tag.object() == nullptr || hidden.contains(topicLabelKey(tag["label"]))) continue;
                JSObject copy = *tag.object();
                // The attempt id goes with each tag because edit needs it together with the tag id
                // to address an override.
                copy.set("attemptId", *(*suggestion)["id"]);
                copy.set("edited", JSValue(false));
                copy.set("stale", JSValue(stale));
                effective.emplace_back(std::move(copy));
            }
        }
    }
    // Edited tags follow the suggested ones and are shown even when no attempt qualifies as the
    // suggestion. Their stale mark comes from the attempt they were edited in, not from the
    // suggestion.
    for (JSValue& tag : edited) effective.push_back(std::move(tag));
    return state(record, {{"suggestion", suggestion ? *suggestion : JSValue(nullptr)},
                          {"stale", JSValue(stale)},
                          {"effectiveTags", JSValue(std::move(effective))}});
}

// Renames or removes one tag by storing an override; the tag in its attempt is left as the
// analysis saved it. Returns the view rebuilt from the updated record.
JSValue MeetingTopicsService::edit(const JSValue& request) {
    assertOpen();
    const JSObject& object =
        requestObject(request, {"meetingId", "attemptId", "tagId", "expectedOverrideVersion", "label"});
    const std::string meetingId = identifier(object.get("meetingId"));
    const std::string attemptId = identifier(object.get("attemptId"));
    const std::string tagId = identifier(object.get("tagId"));
    const JSValue* expected = object.get("expectedOverrideVersion");
    const JSValue* label = object.get("label");
    // A null label is valid and asks for removal, whereas a request without the label member is
    // refused, so a forgotten field cannot delete a tag.
    if (!AnalysisRecordChecks::integer(expected, AnalysisRecordChecks::maximumCounter) || label == nullptr ||
        !(label->isNull() || label->string() != nullptr)) {
        throw MeetingAnalysisError(invalidEditMessage);
    }
    const JSValue value(JSObject{{"attemptId", JSValue(attemptId)},
                                 {"tagId", JSValue(tagId)},
                                 {"label", *label},
                                 {"updatedAt", JSValue(now())}});
    // The override version the caller last read is passed along with the change, and the record
    // the store returns is used for both the published update and the view.
    const JSValue record = store()->updateOverride(meetingId, *expected, value);
    publishAttempt(meetingId, record, attemptId);
    return state(record);
}

}  // namespace orvane
