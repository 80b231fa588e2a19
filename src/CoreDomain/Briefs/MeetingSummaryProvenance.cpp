#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Briefs/MeetingSummaryChecks.hpp"
#include "CoreDomain/Briefs/MeetingSummaryRecords.hpp"
#include "CoreDomain/Generation/LocalGenerationConfig.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

using namespace summary_checks;

namespace {

constexpr const char* appleMessage = "The saved Apple on-device brief provenance is invalid.";
constexpr const char* localMessage = "The saved Custom AI brief provenance is invalid.";

bool isStructuredTemplate(const JSObject& record) {
    const JSValue* version = record.get("templateVersion");
    return JSValue::numberOf(version) == 2 || JSValue::numberOf(version) == 3;
}

// 1 to 200 UTF-16 units with no white space and no control character.
bool isModelName(const JSValue* value) {
    const std::string* name = JSValue::stringOf(value);
    if (!name || name->empty() || !JSText::isTextUpTo(value, 200) || JSText::hasControl(*name)) return false;
    for (std::size_t at = 0; at < name->size();) {
        const DecodedScalar decoded = decodeScalar(*name, at);
        if (JSText::isWhitespace(decoded.scalar)) return false;
        at += decoded.length;
    }
    return true;
}

JSObject appleProvenance(const JSObject& record) {
    const JSValue* modelVersion = record.get("modelVersion");
    if (!JSValue::isText(record.get("endpoint"), "apple://on-device") ||
        !JSValue::isText(record.get("model"), "system-language-model") || !modelVersion || !modelVersion->isNull() ||
        !JSValue::isText(record.get("locality"), "on-device") ||
        !JSValue::isText(record.get("billing"), "os-provided") || record.has("cliVersion") ||
        record.has("modelSelection") || record.has("thinkingMode") || !isStructuredTemplate(record)) {
        refuse(appleMessage);
    }
    return JSObject{{"providerId", JSValue("apple-foundation-models")},
                    {"endpoint", JSValue("apple://on-device")},
                    {"model", JSValue("system-language-model")},
                    {"modelVersion", JSValue(nullptr)},
                    {"locality", JSValue("on-device")},
                    {"billing", JSValue("os-provided")}};
}

JSObject localProvenance(const JSObject& record) {
    if (!JSValue::isText(record.get("locality"), "local-endpoint") ||
        !JSValue::isText(record.get("billing"), "user-managed") || record.has("cliVersion") ||
        record.has("modelSelection")) {
        refuse(localMessage);
    }
    // The configuration check reads only these keys; a small copy spares
    // copying the whole record.
    JSObject settings;
    for (std::string_view key : {"endpoint", "model", "thinkingMode", "outputBudgetMode", "contextWindowTokens",
                                 "maxOutputTokens", "tokenEstimate", "briefRequests", "briefAskAgain"}) {
        copy(settings, record, key);
    }
    const JSValue settingsValue(std::move(settings));
    const LocalGenerationConfig::Config config = LocalGenerationConfig::validate(&settingsValue);
    JSObject result{{"providerId", JSValue("local-openai-compatible")},
                    {"locality", JSValue("local-endpoint")},
                    {"billing", JSValue("user-managed")},
                    {"endpoint", JSValue(config.endpoint)},
                    {"model", JSValue(config.model)}};
    if (record.has("thinkingMode"))
        result.set("thinkingMode", JSValue(config.qwenNonThinking ? "qwen-non-thinking" : "server-default"));
    return result;
}

JSObject commandLineProvenance(const JSObject& record, std::string_view providerId) {
    const bool claude = providerId == "claude-cli";
    const bool codex = providerId == "codex-cli";
    const std::string message =
        std::string("The saved ") + (claude ? "Claude" : "Codex") + " summary provenance is invalid.";
    if (!claude && !codex) throw MeetingNotesError(message);

    const JSValue* model = record.get("model");
    const JSValue* selection = record.get("modelSelection");
    std::string chosenModel;
    std::string chosenSelection;
    if (JSValue::isText(selection, "cli-default") && JSValue::isText(model, "cli-default")) {
        chosenModel = chosenSelection = "cli-default";
    } else if (JSValue::isText(selection, "provider-selected") && isModelName(model)) {
        chosenModel = *model->string();
        chosenSelection = "provider-selected";
    } else if (codex &&
               (JSValue::isText(selection, "orvane-reviewed") || JSValue::isText(selection, "plenarwick-reviewed")) &&
               JSValue::isText(model, "gpt-6-astra")) {
        chosenModel = "gpt-6-astra";
        chosenSelection = *selection->string();
    } else {
        throw MeetingNotesError(message);
    }

    const JSValue* cliVersion = record.get("cliVersion");
    if (cliVersion) {
        const std::string* version = cliVersion->string();
        if (!version || JSText::trimView(*version).empty() || !JSText::isTextUpTo(cliVersion, 100) ||
            JSText::hasControl(*version)) {
            throw MeetingNotesError(message);
        }
    }
    const std::string_view billing = claude ? "claude-subscription" : "chatgpt-subscription";
    const std::string_view endpoint =
        claude ? MeetingSummaryRecords::claudeEndpoint : MeetingSummaryRecords::codexEndpoint;
    if (!JSValue::isText(record.get("locality"), "cloud") || !JSValue::isText(record.get("billing"), billing) ||
        !JSValue::isText(record.get("endpoint"), endpoint) || record.has("thinkingMode") ||
        !isStructuredTemplate(record)) {
        throw MeetingNotesError(message);
    }
    JSObject result{{"providerId", JSValue(providerId)},
                    {"locality", JSValue("cloud")},
                    {"billing", JSValue(billing)},
                    {"endpoint", JSValue(endpoint)},
                    {"model", JSValue(std::move(chosenModel))},
                    {"modelSelection", JSValue(std::move(chosenSelection))}};
    if (cliVersion) result.set("cliVersion", *cliVersion);
    return result;
}

constexpr std::array<std::string_view, 6> finishReasons{"stop",       "length", "content-filter",
                                                        "tool-calls", "error",  "other"};

}  // namespace

JSObject MeetingSummaryRecords::validateProvenance(const JSValue& record) {
    const JSObject* object = record.object();
    if (!object) refuse(invalidRequest);
    const std::string* providerId = object->stringMember("providerId");
    const std::string_view id = providerId ? std::string_view(*providerId) : std::string_view();
    if (id == "apple-foundation-models") return appleProvenance(*object);
    if (id == "local-openai-compatible") return localProvenance(*object);
    return commandLineProvenance(*object, id);
}

JSObject MeetingSummaryRecords::generationMetadata(const JSValue& value, const std::vector<std::string>& references) {
    const JSObject* object = value.object();
    if (!object) refuse(invalidRequest);
    JSObject result;
    if (std::optional<std::string> title = MeetingBriefOutput::normalizeSuggestedTitle(object->get("suggestedTitle")))
        result.set("suggestedTitle", JSValue(std::move(*title)));
    if (const JSValue* extraction = object->get("extraction"))
        result.set("extraction", MeetingBriefOutput::validateExtraction(*extraction, references));
    if (const JSValue* finish = object->get("finishReason")) {
        const std::string* reason = finish->string();
        if (!reason || std::find(finishReasons.begin(), finishReasons.end(), *reason) == finishReasons.end())
            refuse("The saved summary finish reason is invalid.");
        result.set("finishReason", *finish);
    }
    if (const JSValue* raw = object->get("rawFinishReason")) {
        const std::string* reason = raw->string();
        if (!reason || reason->size() > 128 ||
            !std::all_of(reason->begin(), reason->end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
            refuse("The saved summary raw finish reason is invalid.");
        }
        result.set("rawFinishReason", *raw);
    }
    if (const JSValue* usage = object->get("usage")) {
        const JSObject* counts = usage->object();
        if (!counts) refuse(invalidRequest);
        JSObject normalized;
        for (std::string_view key : {"inputTokens", "outputTokens", "reasoningTokens"}) {
            const JSValue* count = counts->get(key);
            if (!count) continue;
            if (!JSValue::isWholeIn(count, 0, 1'000'000'000)) refuse("The saved summary usage is invalid.");
            normalized.set(key, *count);
        }
        result.set("usage", JSValue(std::move(normalized)));
    }
    return result;
}

std::set<std::string, std::less<>> MeetingSummaryRecords::citedIds(const JSValue& extraction) {
    std::set<std::string, std::less<>> ids;
    if (!extraction.object()) return ids;
    for (std::string_view section : MeetingBriefPlanning::sections) {
        const JSValue* items = extraction[section];
        if (!items || !items->array()) continue;
        for (const JSValue& item : *items->array()) {
            const JSValue* references = item["references"];
            if (!references || !references->array()) continue;
            for (const JSValue& reference : *references->array()) {
                if (const std::string* id = reference.string()) ids.insert(*id);
            }
        }
    }
    return ids;
}

}  // namespace orvane
