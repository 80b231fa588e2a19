/*
 * Carries a brief that fits in one request from its pending record to its final one. The single
 * prepared chunk goes to the provider function, the answer is checked, and its text, status and
 * metadata are merged into the record, which is then saved and returned. Failures are caught and
 * written into the record as a status and a bounded message, so the caller normally gets a record
 * back rather than an exception. The exception is a cancelled job attempt that asks to stay
 * unsent: its error goes back to the caller and nothing is saved.
 */
#include "CoreDomain/Briefs/BriefJobDomain.hpp"
#include "CoreDomain/Briefs/MeetingBriefAborted.hpp"
#include "CoreDomain/Briefs/MeetingBriefPipeline.hpp"
#include "CoreDomain/Briefs/MeetingGenerationService.hpp"
#include "CoreDomain/Briefs/MeetingNotesError.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane {

namespace {

// A missing list is refused, while an empty one passes. At most 128 strings of up to 4000
// characters each are accepted, which bounds what one answer can add to the saved record.
void checkWarnings(const JSValue* warnings) {
    const bool valid = warnings && warnings->array() && warnings->array()->size() <= 128 &&
                       std::all_of(warnings->array()->begin(), warnings->array()->end(), [](const JSValue& warning) {
                           return warning.string() && JSText::length(*warning.string()) <= 4000;
                       });
    if (!valid) throw MeetingNotesError("The generation result warnings are invalid.");
}

}  // namespace

std::string MeetingGenerationService::safeProviderMessage(const std::exception_ptr& error,
                                                          std::optional<std::string_view> key) {
    // Only a CoreRPCFailure keeps its own text. Anything else, a null pointer included, falls
    // through to the fixed message below, so the wording of an unexpected exception does not reach
    // the saved summary.
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const CoreRPCFailure&) {
            return MeetingBriefPipeline::safeError(error, key);
        } catch (...) {
        }
    }
    return MeetingBriefPipeline::safeError(
        std::make_exception_ptr(
            GenerationProviderError("Generation failed. Check that the selected provider is available and try again.")),
        key);
}

JSValue MeetingGenerationService::completeSingleStep(const Attempt& attempt, JSValue record, const JSValue& plan,
                                                     const ProviderSetup& setup) {
    // The plan must hold at least one chunk. This reference points into the plan, so the plan has
    // to stay unchanged until the method returns.
    const JSValue& first = plan["chunks"]->array()->front();
    const auto& cancellation = attempt.cancellation;
    // Refers to the object inside `record`, so each change made through it is part of what is
    // saved and returned at the end.
    JSObject& working = *record.object();
    std::exception_ptr failure;
    try {
        if (cancellation->isCancelled()) throw MeetingBriefAborted();
        const JSValue result = setup.provider(first, true, cancellation);
        const std::string* target = working.stringMember("targetId");
        // The pending record of a cloud attempt says "cli-default" until here, when the model and
        // version the step reported take its place. This happens before the status is checked, so
        // a rejected answer still leaves a record of what produced it.
        if (target && (*target == "codex-cli" || *target == "claude-cli")) {
            if (const JSValue* details = result["providerMetadata"]) {
                working.set("model", (*details)["model"] ? std::optional<JSValue>(*(*details)["model"]) : std::nullopt);
                working.set("modelSelection", JSValue("provider-selected"));
                working.set("cliVersion",
                            (*details)["version"] ? std::optional<JSValue>(*(*details)["version"]) : std::nullopt);
            }
        }
        const JSValue* status = result["status"];
        if (!JSValue::isText(status, "completed") && !JSValue::isText(status, "incomplete"))
            throw MeetingNotesError("The generation result status is invalid.");
        checkWarnings(result["warnings"]);
        std::vector<std::string> references;
        for (const JSValue& source : JSValue::arrayOrEmpty(first["sourceReferences"])) {
            if (const JSValue* id = source["id"]; id && id->string()) references.push_back(*id->string());
        }
        const JSObject metadata = MeetingSummaryRecords::generationMetadata(result, references);
        const bool completed = JSValue::isText(status, "completed");
        // A completed answer needs both an extraction and the finish reason "stop". Without them
        // it is handled as a failure, not downgraded to incomplete.
        if (completed && (!metadata.get("extraction") || !JSValue::isText(metadata.get("finishReason"), "stop")))
            throw MeetingNotesError("The generation result is not a validated complete brief.");

        // An answer that arrives after cancellation, or that is incomplete, is saved with empty
        // text and without extraction or title.
        const bool rendered = completed && !cancellation->isCancelled();
        working.set("text",
                    JSValue(rendered ? MeetingBriefOutput::render(*metadata.get("extraction")) : std::string()));
        working.set("status", cancellation->isCancelled() ? JSValue("cancelled") : *status);
        working.set("updatedAt", JSValue(now()));
        JSValue::Array warnings = JSValue::arrayOrEmpty(working.get("warnings"));
        for (const JSValue& warning : *result["warnings"]->array()) warnings.push_back(warning);
        working.set("warnings", JSValue(MeetingBriefPipeline::unique(warnings)));
        for (const auto& [key, value] : metadata.entries()) {
            // These two keys are held back because they belong only to a rendered brief; they are
            // added below under that condition.
            if (key != "extraction" && key != "suggestedTitle") working.set(key, value);
        }
        if (rendered) {
            working.set("extraction", *metadata.get("extraction"));
            const JSValue* templateVersion = first["templateVersion"];
            // A title is kept only from a template-3 chunk whose output is final.
            if (templateVersion && templateVersion->number() == 3.0 && JSValue::isText(first["outputKind"], "final") &&
                JSText::isTruthy(metadata.get("suggestedTitle"))) {
                working.set("suggestedTitle", *metadata.get("suggestedTitle"));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        const Execution* execution = attempt.execution;
        // The hook is asked only after a cancellation. When it agrees, the save below is skipped
        // and the stored pending record stays as it was, ready to be resumed.
        if (execution && cancellation->isCancelled() && execution->shouldPreserveUnsent &&
            execution->shouldPreserveUnsent()) {
            std::rethrow_exception(failure);
        }
        const bool cancelled = cancellation->isCancelled();
        working.set("updatedAt", JSValue(now()));
        working.set("status", JSValue(cancelled ? "cancelled" : "failed"));
        // Cancellation wins over the error that came with it: the fixed text is used even if the
        // provider failed for another reason at that moment.
        working.set("error",
                    JSValue(cancelled ? std::string("Generation cancelled. The recording and transcript are unchanged.")
                                      : safeProviderMessage(failure, setup.apiKey)));
    }

    try {
        // Completed, incomplete, cancelled and failed records all go through this one save. If it
        // throws, the error is absorbed so that the caller still receives the generated text,
        // marked with `saveFailed` and a warning to copy it.
        sources_.store->saveCheckpoint(record, std::nullopt, {});
    } catch (...) {
        working.set("status", JSValue("incomplete"));
        working.set("saveFailed", JSValue(true));
        JSValue::Array warnings = JSValue::arrayOrEmpty(working.get("warnings"));
        warnings.push_back(JSValue(
            "The result could not be saved. Copy this text before closing Orvane; the pending record will be marked "
            "interrupted on reload."));
        working.set("warnings", JSValue(std::move(warnings)));
    }
    return record;
}

}  // namespace orvane
