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

using analysis_service_detail::textIs;
using analysis_service_detail::textOf;

std::string providerCode(const std::string* code) {
    return code != nullptr && CategoryDiagnostics::providerCodes().contains(*code) ? *code : "provider_failed";
}

bool isGapCode(const std::string& code) {
    const auto& codes = AnalysisRecordChecks::sectionGapCodes;
    return code != "invalid_topic_result" && std::find(codes.begin(), codes.end(), code) != codes.end() &&
           ProcessingRecovery::classify(code, std::nullopt, false).continueIndependentUnits;
}


double numberOr(const JSValue* value, double fallback) {
    return value != nullptr && value->number() ? *value->number() : fallback;
}

}  // namespace categories_service_detail

using namespace categories_service_detail;

MeetingCategoriesService::MeetingCategoriesService(Context context, std::shared_ptr<const WorkClock> clock)
    : Base(std::move(context), AnalysisServiceCopy::categories(), std::move(clock)) {}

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
    const JSValue* inputStatus = plan["inputStatus"];
    JSObject attempt = processingAttempt(run, detail, plan, transcriptRevisionId, JSValue(analysisVersion),
                                         inputStatus != nullptr ? *inputStatus : JSValue(nullptr));
    attempt.set("category", JSValue(nullptr));
    attempt.set("evidence", JSValue(JSValue::Array{}));
    return JSValue(std::move(attempt));
}

void MeetingCategoriesService::execute(const std::shared_ptr<AnalysisRun>& handle, const JSValue& plan) {
    AnalysisRun& run = *handle;
    static const JSValue::Array none;
    const JSValue* chunkList = plan["chunks"];
    const JSValue::Array& chunks = chunkList && chunkList->array() ? *chunkList->array() : none;
    const auto total = static_cast<std::int64_t>(chunks.size());
    std::vector<JSValue> results;
    JSValue::Array refused;
    JSValue::Array gaps;
    std::int64_t declined = 0;
    std::string stage = "readiness";
    bool beforeChunks = true;
    std::int64_t chunkNumber = 0;

    const auto accepted = [&] {
        std::int64_t count = 0;
        for (const JSValue& entry : results) count += textIs((*entry["result"])["status"], "completed") ? 1 : 0;
        return count;
    };
    const auto checkAborted = [&] {
        if (run.isAborted()) throw AnalysisAborted();
    };
    // The refusal sentence from the stored progress, at stop time.
    const auto refusalAtStop = [&declined](std::string phase) {
        return MessageOf([&declined, phase](const JSValue& attempt) -> std::optional<std::string> {
            const JSValue* progress = attempt["progress"];
            const double nan = std::numeric_limits<double>::quiet_NaN();
            return MeetingCategoryAnalysis::refusalMessage(
                static_cast<double>(declined), numberOr(progress ? (*progress)["totalChunks"] : nullptr, nan),
                numberOr(progress ? (*progress)["completedChunks"] : nullptr, nan), phase);
        });
    };
    const auto gapMessage = [&](std::int64_t completed, bool continuing) {
        return AnalysisSectionGaps::message("Category", declined + static_cast<std::int64_t>(gaps.size()), completed,
                                            total, continuing, completed >= 1);
    };

    try {
        const JSValue readiness = checkedReadiness(run);
        checkAborted();
        if (!textIs(readiness["status"], "available")) {
            diagnose(run, "category_analysis_failed", analysisVersion,
                     AnalysisFailure{"readiness", providerCode(textOf(readiness["code"]))}, std::nullopt, total, 0);
            const std::string* message = textOf(readiness["message"]);
            try {
                stop(run, "unavailable", message && !message->empty() ? *message : std::string(unavailableMessage), {},
                     false);
            } catch (...) {
                stage = "save_failure";
                throw;
            }
            return;
        }
        if (const JSValue* version = readiness["modelVersion"]) {
            stage = "save_progress";
            patch(run, {{"modelVersion", *version}}, false);
        }
        for (std::int64_t k = 1; k <= total; ++k) {
            beforeChunks = false;
            chunkNumber = k;
            checkAborted();
            const JSValue& chunk = chunks[static_cast<std::size_t>(k - 1)];
            const JSValue request = chunk["request"] ? *chunk["request"] : JSValue(nullptr);
            JSValue result;
            try {
                stage = "provider";
                const JSValue raw = context().provider->analyze(request, run);
                stage = "validate_response";
                result = MeetingCategoryAnalysis::parseResult(raw, request);
            } catch (const std::exception& error) {
                checkAborted();
                const std::optional<std::string> gap = AnalysisSectionGaps::categoryResponseGap(error);
                if (!gap) throw;
                result = JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                          {"providerId", JSValue("apple-foundation-models")},
                                          {"processingLocation", JSValue("on-device")},
                                          {"durationMs", JSValue(0)},
                                          {"status", JSValue("failed")},
                                          {"code", JSValue(*gap)}});
            }
            checkAborted();
            const JSValue* chunkId = chunk["id"];
            results.emplace_back(JSObject{{"chunkId", chunkId ? *chunkId : JSValue(nullptr)}, {"result", result}});
            const std::string* statusText = textOf(result["status"]);
            const std::string* codeText = textOf(result["code"]);
            const bool completedChunk = statusText && *statusText == "completed";
            const bool refusal = MeetingCategoryAnalysis::isRefusal(result);
            const bool gap = statusText && *statusText == "failed" && codeText && isGapCode(*codeText);
            const JSValue* referenceList = chunk["references"];
            const JSValue references = referenceList && referenceList->array() ? *referenceList : JSValue(JSValue::Array{});
            if (refusal) {
                ++declined;
                refused.emplace_back(JSObject{{"chunkNumber", JSValue(k)},
                                              {"code", JSValue("generation_refusal")},
                                              {"references", references}});
            } else if (gap) {
                gaps.emplace_back(
                    JSObject{{"chunkNumber", JSValue(k)}, {"code", JSValue(*codeText)}, {"references", references}});
            }
            if (!completedChunk) {
                const std::string failureStage = codeText && *codeText == "invalid_response_json" ? "parse_response"
                                                 : codeText && *codeText == "invalid_category_result"
                                                     ? "validate_response"
                                                     : "provider";
                diagnose(run, "category_analysis_failed", analysisVersion,
                         AnalysisFailure{failureStage, providerCode(codeText)}, k, total, accepted());
            }
            stage = "aggregate";
            const JSValue summary = MeetingCategoryAnalysis::aggregate(plan, results);
            const JSValue* coverage = summary["coverage"];
            const auto completed =
                static_cast<std::int64_t>(numberOr(coverage ? (*coverage)["completedChunks"] : nullptr, 0));
            stage = "save_progress";
            std::optional<std::string> message;
            if (!gaps.empty()) {
                message = gapMessage(completed, k < total && (refusal || gap || completedChunk));
            } else if (declined >= 1) {
                const std::string phase = k == total ? "finished" : (refusal || completedChunk) ? "continuing" : "finished";
                message = MeetingCategoryAnalysis::refusalMessage(static_cast<double>(declined),
                                                                  static_cast<double>(total),
                                                                  static_cast<double>(completed), phase);
            }
            const JSValue* category = summary["category"];
            const JSValue* evidence = summary["evidence"];
            Fields fields{
                {"progress",
                 JSValue(JSObject{{"totalChunks", JSValue(total)}, {"completedChunks", JSValue(completed)}})},
                {"category", completed < 1 || category == nullptr ? JSValue(nullptr) : *category},
                {"evidence", evidence ? std::optional<JSValue>(*evidence) : std::nullopt},
                {"refusedSections", refused.empty() ? std::nullopt : std::optional<JSValue>(JSValue(refused))},
                {"sectionGaps", gaps.empty() ? std::nullopt
                                             : std::optional<JSValue>(JSValue(JSObject{
                                                   {"schemaVersion", JSValue(1)}, {"sections", JSValue(gaps)}}))},
                {"message", message ? std::optional<JSValue>(JSValue(*message)) : std::nullopt},
            };
            patch(run, fields, false);
            if (completedChunk || refusal || gap) continue;

            const std::string status = completed >= 1 ? "incomplete" : statusText ? *statusText : "failed";
            MessageOf stopMessage =
                declined >= 1 ? refusalAtStop("failed")
                : completed > 0
                    ? MessageOf([](const JSValue&) -> std::optional<std::string> {
                          return "Category analysis stopped before all sections were processed. A partial category "
                                 "suggestion is available from the accepted sections. Manual category choices are "
                                 "kept.";
                      })
                    : MessageOf([this](const JSValue&) -> std::optional<std::string> { return copy().safeFailure; });
            try {
                stop(run, status, stopMessage, {}, true);
            } catch (...) {
                stage = "save_failure";
                throw;
            }
            return;
        }
        checkAborted();
        stage = "aggregate";
        const JSValue summary = MeetingCategoryAnalysis::aggregate(plan, results);
        stage = "save_result";
        const std::string* aggregateStatus = textOf(summary["status"]);
        const std::string status = aggregateStatus ? *aggregateStatus : "failed";
        const JSValue* coverage = summary["coverage"];
        const auto completed = static_cast<std::int64_t>(numberOr(coverage ? (*coverage)["completedChunks"] : nullptr, 0));
        MessageOf finalMessage;
        if (!gaps.empty()) {
            finalMessage = [text = gapMessage(completed, false)](const JSValue&) -> std::optional<std::string> {
                return text;
            };
        } else if (declined >= 1) {
            finalMessage = refusalAtStop("finished");
        } else {
            finalMessage = [status](const JSValue&) -> std::optional<std::string> {
                if (status == "incomplete")
                    return "Category analysis did not finish every chunk. Your saved category is unchanged. Try again.";
                return std::nullopt;
            };
        }
        stop(run, status, finalMessage, {}, true);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        const bool timedOut = run.isTimedOut();
        const bool aborted = run.isAborted();
        const std::optional<std::int64_t> number = beforeChunks ? std::nullopt : std::optional(chunkNumber);
        const std::int64_t completed = accepted();
        if (timedOut) {
            diagnose(run, "category_analysis_failed", analysisVersion, AnalysisFailure{stage, "analysis_timeout"},
                     number, total, completed);
        } else if (!aborted) {
            diagnose(run, "category_analysis_failed", analysisVersion, analysis_service_detail::failureOf<CategoryDiagnostics>(error, stage), number, total,
                     completed);
        }
        const std::string status = timedOut ? (completed >= 1 ? "incomplete" : "failed") : aborted ? "cancelled" : "failed";
        MessageOf message;
        if (declined >= 1) {
            message = refusalAtStop(timedOut  ? "timeout"
                                    : aborted ? "cancelled"
                                    : stage == "save_progress" || stage == "save_result" ? "save_failed"
                                                                                         : "failed");
        } else {
            std::string text =
                timedOut ? (completed >= 1 ? "Category analysis reached its 10-minute limit before finishing. A partial "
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
}

JSValue MeetingCategoriesService::state(JSValue record) {
    const auto& attempts = analysis_service_detail::attemptsOf(record);
    const JSValue* latest = nullptr;
    bool partial = false;
    for (const JSValue& attempt : attempts) {
        if (textIs(attempt["status"], "completed")) latest = &attempt;
        partial = partial || MeetingCategoryAnalysis::isPartialSuggestion(attempt);
    }
    const JSValue* suggestion = nullptr;
    bool stale = false;
    if (latest != nullptr || partial) {
        const std::string* meetingText = textOf(record["meetingId"]);
        const std::string meetingId = meetingText ? *meetingText : std::string();
        try {
            JSObject detail = context().source(meetingId, std::nullopt);
            const std::optional<std::string> current = latestRevisionId(detail);
            if (current) detail = context().source(meetingId, current);
            const JSValue currentRevision = current ? JSValue(*current) : JSValue();
            const JSValue* currentPointer = current ? &currentRevision : nullptr;
            const JSValue* transcript = detail.get("transcript");
            const JSValue* segments = transcript ? (*transcript)["segments"] : nullptr;
            bool final = textIs(detail.get("recordingStatus"), "completed") &&
                         textIs(detail.get("transcriptStatus"), "completed") && transcript != nullptr &&
                         textIs((*transcript)["status"], "completed");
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
                if (textIs(attempt["status"], "completed") && matches(attempt)) chosen = &attempt;
            }
            if (chosen == nullptr && final) {
                for (const JSValue& attempt : attempts) {
                    if (MeetingCategoryAnalysis::isPartialSuggestion(attempt) && matches(attempt)) chosen = &attempt;
                }
            }
            if (chosen == nullptr) chosen = latest;
            suggestion = chosen;
            // A different revision is stale whatever its digest.
            stale = chosen != nullptr && !matches(*chosen);
        } catch (...) {
            suggestion = latest;
            stale = latest != nullptr;
        }
    }
    const JSValue* override = record["override"];
    JSValue effective(nullptr);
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
    if (!AnalysisRecordChecks::integer(expected, AnalysisRecordChecks::maximumCounter) || category == nullptr ||
        !(category->isNull() || AnalysisRecordChecks::oneOf(category, MeetingCategoriesRecords::categories))) {
        throw MeetingAnalysisError(invalidEditMessage);
    }
    const JSValue value(JSObject{{"category", *category}, {"updatedAt", JSValue(now())}});
    return state(store()->updateOverride(meetingId, *expected, value));
}

}  // namespace orvane
