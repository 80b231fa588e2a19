/*
 * Decides whether a provider's answer may be used, sums token usage over steps and words the
 * messages shown when a brief is partial or unfinished. An answer passes through checkedResult,
 * which throws at the first broken rule or returns the metadata. Step lists feed aggregateUsage
 * and missingSections, and partialWarning formats what missingSections finds. The reason texts all
 * end with advice from nextStep; savedReason recovers the inputs from a saved record and goes
 * through the same two builders as a new failure. Nothing is kept between calls, so each result
 * depends on the arguments alone.
 */
#include "CoreDomain/Briefs/MeetingBriefPipeline.hpp"

#include <cmath>
#include <unordered_set>
#include <vector>

#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Briefs/MeetingSummaryChecks.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane {

using namespace summary_checks;

namespace {

// The first limit is on the number of warnings in one answer, the second on the length of each
// warning. Going over either refuses the whole step; nothing is trimmed.
constexpr std::int64_t maximumWarnings = 128;
constexpr std::int64_t maximumWarningUnits = 4000;

// Callers depend on this never returning: checkedResult dereferences the answer right after its
// first guard, with no further null check.
[[noreturn]] void refuseStep(const char* message) { throw GenerationProviderError(message); }

// A null config counts as not Qwen. savedReason passes the saved summary itself as config, so
// there thinkingMode is read from that record.
bool isQwen(const JSValue* config) { return config && JSValue::isText((*config)["thinkingMode"], "qwen-non-thinking"); }

// A finite whole number from 0 to 2^53 - 1.
std::optional<double> count(const JSValue* value) {
    if (!JSValue::isWholeIn(value, 0, maximumSafeInteger)) return std::nullopt;
    return *value->number();
}

}  // namespace

std::string_view MeetingBriefPipeline::displayName(std::string_view providerId) {
    if (providerId == "codex-cli") return "Codex";
    if (providerId == "claude-cli") return "Claude";
    if (providerId == "apple-foundation-models") return "Apple";
    // The id "local-openai-compatible" ends here too, as does the empty id that savedReason uses
    // when a record names no provider.
    return "Custom AI";
}

// The checks run in order and each relies on the ones before it: the status must be a known string
// before it is compared, and completion must be known before the extraction and failure rules can
// apply. The provider id matters only for a refused section.
JSObject MeetingBriefPipeline::checkedResult(const JSValue* answer, const JSValue& prepared,
                                             std::string_view providerId) {
    // 1. Status and warnings.
    const JSValue* status = answer ? (*answer)["status"] : nullptr;
    const JSValue* warnings = answer ? (*answer)["warnings"] : nullptr;
    // A null answer leaves both pointers null and is refused here. The warnings array must be
    // present but may be empty, since all_of holds for an empty range.
    if (!isStatus(status, {"completed", "incomplete"}) || !warnings || !warnings->array() ||
        static_cast<std::int64_t>(warnings->array()->size()) > maximumWarnings ||
        !std::all_of(warnings->array()->begin(), warnings->array()->end(),
                     [](const JSValue& warning) { return JSText::isTextUpTo(&warning, maximumWarningUnits); })) {
        refuseStep("The generation step result is invalid.");
    }
    // 2. Metadata against the request's references.
    std::vector<std::string> ids;
    // Entries without a string id are passed over, and a request without a reference array gives
    // an empty id list.
    if (const JSValue* references = prepared["sourceReferences"]; references && references->array()) {
        for (const JSValue& reference : *references->array()) {
            if (const std::string* id = reference.object() ? reference.stringMember("id") : nullptr) ids.push_back(*id);
        }
    }
    JSObject checked = MeetingSummaryRecords::generationMetadata(*answer, ids);
    const bool completed = *status->string() == "completed";
    // 3. and 4.
    if (completed && (!checked.has("extraction") || !JSValue::isText(checked.get("finishReason"), "stop")))
        refuseStep("The generation step is not a validated complete extraction.");
    // Together with the check above, this makes an extraction present exactly when the status is
    // "completed", so one can be inferred from the other in the returned metadata.
    if (!completed && checked.has("extraction")) refuseStep("An incomplete step cannot supply a completed extraction.");
    // 5. A failure concerns one transcript section of an incomplete answer.
    if (const JSValue* failure = (*answer)["failure"]) {
        const JSValue* code = (*failure)["code"];
        const bool refused = JSValue::isText(code, "refused_input");
        // The member count of 2 means code and scope and nothing else. For example,
        // "refused_input" with finish reason "content-filter" passes for "apple-foundation-models"
        // but throws for "codex-cli", while "invalid_output" needs finish reason "stop" and is
        // accepted from any provider.
        const bool valid =
            !completed && JSValue::isText((*answer)["finishReason"], refused ? "content-filter" : "stop") &&
            failure->object() && failure->object()->count() == 2 &&
            (JSValue::isText(code, "invalid_output") || (refused && providerId == "apple-foundation-models")) &&
            JSValue::isText((*failure)["scope"], "unit");
        if (!valid) refuseStep("The generation step failure metadata is invalid.");
    }
    return checked;
}

// The name is used only in the error text. The result is built afresh from three members, so
// anything else the provider reported is left behind.
JSObject MeetingBriefPipeline::installedProviderMetadata(const JSValue* answer, std::string_view name) {
    const JSValue* details = answer ? (*answer)["providerMetadata"] : nullptr;
    const JSValue* model = details ? (*details)["model"] : nullptr;
    const JSValue* version = details ? (*details)["version"] : nullptr;
    // Reading modelSelection dereferences details, which relies on the length checks before it
    // rejecting the null model that absent details leave. Keep that order.
    if (!JSText::isBounded(model, 200, false) || !JSText::isBounded(version, 100, false) ||
        !JSValue::isText((*details)["modelSelection"], "provider-selected")) {
        throw GenerationProviderError(
            std::string(name) + " did not report valid model and runtime details. No completed brief was accepted.");
    }
    return JSObject{{"model", *model}, {"version", *version}, {"modelSelection", JSValue("provider-selected")}};
}

// Each token kind is totalled on its own. Input counts of 100, null and 250 give 350, and if one
// step has no outputTokens member, that key alone is left out, so a reader never gets a total that
// silently lacks a step.
JSValue MeetingBriefPipeline::aggregateUsage(const JSValue::Array& steps) {
    std::vector<const JSValue*> counted;
    for (const JSValue& step : steps) {
        // Reused steps are removed before the checks, so they neither add tokens nor invalidate a
        // total through missing usage.
        if (!JSText::isTruthy(step["reusedFrom"])) counted.push_back(&step);
    }
    JSObject usage;
    // Without this return, the empty loops below would report zero for all three keys instead of
    // an empty object.
    if (counted.empty()) return JSValue(std::move(usage));
    for (std::string_view key : {"inputTokens", "outputTokens", "reasoningTokens"}) {
        double sum = 0;
        bool valid = true;
        for (const JSValue* step : counted) {
            const JSValue* stepUsage = (*step)["usage"];
            const JSValue* value = stepUsage && stepUsage->object() ? (*stepUsage)[key] : nullptr;
            if (!step->object() || JSValue::isText((*step)["status"], "pending") || !value) {
                valid = false;
                break;
            }
            // An explicit null adds nothing and keeps the total valid, unlike an absent member,
            // which drops the key.
            if (value->isNull()) continue;
            const std::optional<double> n = value->number();
            if (!n) {
                valid = false;
                break;
            }
            sum += *n;
        }
        // The bounds apply to the finished sum: exactly 1,000,000,000 is kept, while anything
        // larger or fractional leaves the key out.
        if (valid && std::isfinite(sum) && std::trunc(sum) == sum && std::fabs(sum) <= maximumSafeInteger &&
            sum <= 1'000'000'000) {
            usage.set(key, JSValue(sum));
        }
    }
    return JSValue(std::move(usage));
}

JSValue::Array MeetingBriefPipeline::unique(const JSValue::Array& values) {
    // Strings and the prints of other values are kept apart, so a string
    // never equals a non-string whatever its text.
    std::unordered_set<std::string> strings;
    std::unordered_set<std::string> others;
    JSValue::Array result;
    for (const JSValue& value : values) {
        // For ["1", 1, "1", 1] the result is ["1", 1]. Values other than strings count as equal
        // when their compact JSON texts match.
        const bool fresh =
            value.string() ? strings.insert(*value.string()).second : others.insert(value.compact()).second;
        if (fresh) result.push_back(value);
    }
    return result;
}

// Both members must pass or nothing is returned. The copy holds only text and rule, so other
// members of the input are not carried along.
std::optional<JSValue> MeetingBriefPipeline::unusedAnswer(const JSValue* value) {
    if (!value || !value->object() || !JSText::isTextUpTo((*value)["text"], 16'000) ||
        !JSText::isTextUpTo((*value)["rule"], 400))
        return std::nullopt;
    return JSValue(JSObject{{"text", *(*value)["text"]}, {"rule", *(*value)["rule"]}});
}

// A step is listed only if its id is a valid chunk id and its references give a start and an end.
// Others are skipped silently, so the list can be shorter than the number of unfinished extraction
// steps.
JSValue::Array MeetingBriefPipeline::missingSections(const JSValue::Array& steps) {
    JSValue::Array sections;
    for (const JSValue& step : steps) {
        if (!step.object() || !JSValue::isText(step["kind"], "extract") || JSValue::isText(step["status"], "completed"))
            continue;
        const std::string* id = step.stringMember("id");
        const std::optional<int> section = id ? MeetingBriefPlanning::chunkNumber(*id) : std::nullopt;
        const JSValue* references = step["sourceReferences"];
        if (!section || !references || !references->array() || references->array()->empty()) continue;
        const JSValue::Array& list = *references->array();
        // The start comes from the first reference alone, while the end is the largest over all of
        // them, because a later reference may end earlier. References of 0 to 4000, 1000 to 9000
        // and 5000 to 7000 give 0 to 9000.
        const std::optional<double> start = JSValue::numberOf(list.front()["startMs"]);
        std::optional<double> end;
        for (const JSValue& reference : list) {
            const std::optional<double> referenceEnd =
                reference.object() ? reference.numberMember("endMs") : std::nullopt;
            if (referenceEnd && (!end || *referenceEnd > *end)) end = referenceEnd;
        }
        if (!start || !end) continue;
        sections.push_back(
            JSValue(JSObject{{"section", JSValue(*section)}, {"startMs", JSValue(*start)}, {"endMs", JSValue(*end)}}));
    }
    return sections;
}

std::string MeetingBriefPipeline::partialWarning(const JSValue::Array& steps, std::int64_t total) {
    const JSValue::Array sections = missingSections(steps);
    // The clock style is chosen once for the whole sentence: one section ending at 3,600,000 ms or
    // later switches every time in it. The unchecked number reads rely on missingSections having
    // set both times.
    const bool hours = std::any_of(sections.begin(), sections.end(),
                                   [](const JSValue& section) { return *section["endMs"]->number() >= 3'600'000; });
    std::string warning = "This brief leaves out " + std::to_string(sections.size()) + " of " + std::to_string(total) +
                          " transcript sections, which the AI couldn\u2019t read: ";
    for (std::size_t i = 0; i < sections.size(); ++i) {
        if (i > 0) warning += ", ";
        warning += MeetingBriefPlanning::clock(*sections[i]["startMs"]->number(), hours);
        warning += "\u2013";
        warning += MeetingBriefPlanning::clock(*sections[i]["endMs"]->number(), hours);
    }
    warning += ".";
    return warning;
}

// Advice depends first on the provider. Only "local-openai-compatible" has settings to suggest;
// the others get one of two sentences, depending on whether the input was refused. An empty
// optional equals none of the literals, so missing details fall through to the general advice.
std::string_view MeetingBriefPipeline::nextStep(std::string_view providerId,
                                                std::optional<std::string_view> finishReason,
                                                std::optional<std::string_view> failure, const JSValue* config) {
    const bool refused = failure == "refused_input" || finishReason == "content-filter";
    const bool qwen = isQwen(config);
    if (providerId != "local-openai-compatible")
        return refused ? "Choose another AI for this brief." : "Make a new brief to try again.";
    // Length is tested before the failure code here, whereas incompleteReason looks at the failure
    // code first. Changing either order can change which phrase and advice appear together.
    if (finishReason == "length")
        return qwen ? "In Custom AI, raise the output limit."
                    : "In Custom AI, raise the output limit or choose Qwen non-thinking.";
    if (refused) return "Check Custom AI in AI & briefs, then make a new brief.";
    if (failure == "invalid_output" || finishReason == "stop") {
        const std::optional<double> context = config ? config->numberMember("contextWindowTokens") : std::nullopt;
        // A context of 16384 gets this advice and 16385 does not. An unknown context size moves on
        // to the advice about the model.
        if (context && *context <= 16384) return "In Custom AI, raise the context limit or choose another model.";
        if (qwen) return "In Custom AI, choose another model.";
        return "In Custom AI, choose Qwen non-thinking or another model.";
    }
    return "Check Custom AI in AI & briefs, then make a new brief.";
}

// Joins provider name, phrase, place and next step. For "codex-cli", finish reason "length" and
// the place "while reading the transcript", it gives "Codex reached its output limit while reading
// the transcript. Make a new brief to try again."
std::string MeetingBriefPipeline::incompleteReason(std::string_view providerId,
                                                   std::optional<std::string_view> finishReason,
                                                   std::optional<std::string_view> failure, std::string_view place,
                                                   const JSValue* config) {
    // This phrase stays when the finish reason is absent or unknown. Each phrase brings its own
    // spaces on both sides, so place must come without any.
    std::string_view phrase = " stopped before finishing ";
    if (failure == "refused_input" || finishReason == "content-filter") {
        phrase = " declined to answer ";
    } else if (failure == "invalid_output" || finishReason == "stop") {
        phrase = " returned an answer Orvane couldn\u2019t use ";
    } else if (finishReason == "length") {
        phrase = " reached its output limit ";
    } else if (finishReason == "tool-calls") {
        phrase = " asked to use tools ";
    } else if (finishReason == "error") {
        phrase = " couldn\u2019t finish its answer ";
    }
    std::string reason(displayName(providerId));
    reason += phrase;
    reason += place;
    reason += ". ";
    reason += nextStep(providerId, finishReason, failure, config);
    return reason;
}

// For "apple-foundation-models", "refused_input", 2 and 5, this gives "Apple declined 2 of 5
// transcript sections. Choose another AI for this brief."
std::string MeetingBriefPipeline::sectionsReason(std::string_view providerId, std::optional<std::string_view> failure,
                                                 std::int64_t failed, std::int64_t total, const JSValue* config) {
    std::string reason(displayName(providerId));
    reason += failure == "refused_input" ? " declined " : " returned answers Orvane couldn\u2019t use for ";
    reason += std::to_string(failed) + " of " + std::to_string(total) + " transcript sections. ";
    // A missing failure is passed on as "invalid_output", matching the wording chosen above.
    // Otherwise a custom provider would get the general advice to check its settings.
    reason += nextStep(providerId, std::nullopt, failure ? failure : std::optional<std::string_view>("invalid_output"),
                       config);
    return reason;
}

// Only a CoreRPCFailure contributes its own message. Any other exception, or none at all, gives
// the general sentence, so unexpected exception text does not reach the user.
std::string MeetingBriefPipeline::safeError(const std::exception_ptr& error, std::optional<std::string_view> key) {
    std::string message = "Generation failed. Check the provider and retry from the beginning.";
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const CoreRPCFailure& failure) {
            message = failure.message();
        } catch (...) {
        }
    }
    // An empty key must be skipped: it would match at every position without advancing, and the
    // loop would never end. Hiding comes before shortening, because a cut through the key would
    // leave a piece that the search no longer matches.
    if (key && !key->empty()) {
        std::string hidden;
        std::size_t from = 0;
        // The search runs over the original message and the output is built separately, so
        // inserted markers are never searched again.
        for (std::size_t at = message.find(*key); at != std::string::npos; at = message.find(*key, from)) {
            hidden.append(message, from, at - from);
            hidden += "[redacted]";
            from = at + key->size();
        }
        hidden.append(message, from);
        message = std::move(hidden);
    }
    // Text never has more UTF-16 units than UTF-8 bytes, so the cheap byte count settles short
    // messages without measuring them.
    if (static_cast<std::int64_t>(message.size()) > 1000 && JSText::length(message) > 1000)
        message = JSText::prefix(message, 1000);
    return message;
}

// Recognizes two saved sentences by their exact wording and gives nothing for any other error. The
// fragments compared below must therefore stay as they were saved, even if current messages
// change.
std::optional<std::string> MeetingBriefPipeline::savedReason(const JSValue& summary) {
    const std::string* error = summary.stringMember("error");
    if (!summary.object() || !JSValue::isText(summary["status"], "incomplete") || !error) return std::nullopt;
    // Normalized records name their provider "providerId"; older ones "provider".
    std::string_view provider = JSValue::stringOr(summary["providerId"], JSValue::stringOr(summary["provider"], ""));
    const std::optional<std::string_view> finish = JSValue::stringViewOf(summary["finishReason"]);
    const JSValue* pipeline = summary["pipeline"];
    // Plain numbers, -1 when not a count: g++ 12 takes two optionals here
    // for maybe uninitialised.
    const double total = pipeline ? count((*pipeline)["totalChunks"]).value_or(-1) : -1;
    const double completed = pipeline ? count((*pipeline)["completedChunks"]).value_or(-1) : -1;
    // With 5 chunks in total and 3 completed, the new text says 2 of 5. Missing or equal counts
    // fall through to the next test.
    if (error->starts_with("Some transcript sections did not return validated facts.") && total >= 0 &&
        completed >= 0 && completed < total) {
        // The failure code is worked out from the provider and finish reason, following the rule
        // in checkedResult that only this provider may report a refused section.
        const std::string_view code =
            provider == "apple-foundation-models" && finish == "content-filter" ? "refused_input" : "invalid_output";
        return sectionsReason(provider, code, static_cast<std::int64_t>(total - completed),
                              static_cast<std::int64_t>(total), &summary);
    }
    // This fragment may stand anywhere in the error, unlike the sentence above, which must open
    // it. With no failure code passed, the finish reason alone picks the phrase.
    if (error->find("did not return a complete, validated step.") != std::string::npos) {
        const std::string_view place = pipeline && JSValue::isText((*pipeline)["phase"], "synthesizing")
                                           ? "while combining the sections"
                                           : "while reading the transcript";
        return incompleteReason(provider, finish, std::nullopt, place, &summary);
    }
    return std::nullopt;
}

}  // namespace orvane
