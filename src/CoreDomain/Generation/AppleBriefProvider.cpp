#include "CoreDomain/Generation/AppleBriefProvider.hpp"

#include <array>
#include <cmath>
#include <set>
#include <utility>

#include "CoreDomain/Analysis/NativeAnalysisHelper.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefBudget.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreDomain/Generation/UTF8Stream.hpp"
#include "CoreJS/JSONParseError.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace apple_brief_detail {

constexpr const char* kLimits = "The Apple brief input exceeds its supported limits.";
constexpr const char* kNotFinished =
    "Apple could not finish this brief section. Check Apple Intelligence in System Settings, then try again or choose "
    "another provider.";
constexpr const char* kInvalidResponse = "The Apple brief helper returned an invalid response.";
constexpr double kMaximumSafeInteger = 9007199254740991.0;

const std::vector<std::pair<std::string, JSValue>>& identity() {
    static const std::vector<std::pair<std::string, JSValue>> pairs{
        {"schemaVersion", JSValue(1)},
        {"task", JSValue("meeting-briefs")},
        {"providerId", JSValue(AppleBriefProvider::providerId)},
        {"processingLocation", JSValue("on-device")},
        {"model", JSValue("system-language-model")}};
    return pairs;
}

const std::vector<std::string>& common() {
    static const std::vector<std::string> keys{"schemaVersion", "task",   "providerId", "processingLocation",
                                               "model",         "status", "durationMs"};
    return keys;
}

const std::map<std::string, std::string>& messages() {
    static const std::map<std::string, std::string> table{
        {"unsupported_os", "Apple briefs require macOS 26 or newer."},
        {"device_not_eligible", "Apple briefs require a supported Apple Silicon Mac."},
        {"apple_intelligence_not_enabled", "Enable Apple Intelligence in System Settings to use Apple briefs."},
        {"model_not_ready",
         "The Apple on-device model is not ready. Check Apple Intelligence in System Settings, then try again."},
        {"unsupported_language", "The installed Apple model does not support English meeting briefs."},
        {"helper_missing", "The Apple brief helper is missing. Rebuild the development app or reinstall Orvane."},
        {"helper_incompatible",
         "The Apple brief helper does not match this build. Rebuild the development app or reinstall Orvane."},
        {"unknown_unavailability",
         "The Apple on-device model is unavailable. Try again later or choose another provider."}};
    return table;
}

const std::map<std::string, std::string>& generationMessages() {
    static const std::map<std::string, std::string> table{
        {"invalid_input", "The Apple brief helper rejected this request. No facts were accepted."},
        {"generation_context_size_exceeded",
         "This section exceeded the Apple model context limit. Saved work remains available."},
        {"generation_assets_unavailable",
         "Apple model assets are unavailable. Check Apple Intelligence in System Settings, then try again."},
        {"generation_unsupported_guide",
         "The Apple model could not use the brief output schema. No facts were accepted."},
        {"generation_unsupported_language_or_locale",
         "The Apple model could not process the language in this section. No facts were accepted."},
        {"generation_decoding_failure", "Apple could not decode a complete brief extraction. No facts were accepted."},
        {"generation_rate_limited", "The Apple model is busy. Try again later."},
        {"generation_concurrent_requests", "The Apple model is already processing a request. Try again later."},
        {"generation_timeout", "The Apple brief section reached its processing limit. Saved work remains available."}};
    return table;
}

[[noreturn]] void limits() { throw GenerationProviderError(kLimits); }

// The reply's identity pairs and duration are right.
bool hasIdentity(const JSObject& reply) {
    for (const auto& [key, value] : identity()) {
        const JSValue* found = reply.get(key);
        if (found == nullptr || !(*found == value)) return false;
    }
    const auto ms = reply.numberMember("durationMs");
    return ms && std::isfinite(*ms) && *ms >= 0 && *ms <= AppleBriefProvider::maximumDurationMs;
}

// Exactly the common keys plus these, compared as sets.
bool hasKeys(const JSObject& reply, const std::vector<std::string>& extra) {
    if (reply.count() != common().size() + extra.size()) return false;
    for (const auto& key : reply.keys()) {
        bool known = false;
        for (const auto& expected : common()) known = known || key == expected;
        for (const auto& expected : extra) known = known || key == expected;
        if (!known) return false;
    }
    return true;
}

std::optional<std::int64_t> wholeNumber(const JSValue* value) {
    const auto number = JSValue::numberOf(value);
    if (!number || !std::isfinite(*number) || std::floor(*number) != *number ||
        std::fabs(*number) > kMaximumSafeInteger) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*number);
}

JSValue warningsWith(const std::vector<JSValue>& warnings, std::optional<std::string> own) {
    JSValue::Array out(warnings);
    if (own) out.emplace_back(std::move(*own));
    return JSValue(std::move(out));
}

JSValue incompleteRecord(const std::vector<JSValue>& warnings, const char* finishReason, const char* failureCode,
                         const char* warning) {
    JSObject out;
    out.set("text", JSValue(""));
    out.set("status", JSValue("incomplete"));
    out.set("finishReason", JSValue(finishReason));
    if (failureCode != nullptr) {
        out.set("failure", JSValue(JSObject{{"code", JSValue(failureCode)}, {"scope", JSValue("unit")}}));
    }
    out.set("warnings", warningsWith(warnings, std::string(warning)));
    return JSValue(std::move(out));
}

JSValue invalidAnswer(const std::vector<JSValue>& warnings) {
    return incompleteRecord(warnings, "stop", "invalid_output",
                            "Apple returned an invalid extraction for this section. No facts from this section were "
                            "accepted.");
}

constexpr std::array<const char*, 4> kSections{"summary", "decisions", "actionItems", "openQuestions"};

}  // namespace apple_brief_detail

std::optional<std::string> AppleBriefProvider::prerequisite() const {
    if (!platform.isMacOS || !platform.darwinMajor || *platform.darwinMajor < 25) return "unsupported_os";
    if (!platform.isArm64) return "device_not_eligible";
    if (!NativeAnalysisHelper::isHelper(fileSystem.get(), executable)) return "helper_missing";
    return std::nullopt;
}

JSValue AppleBriefProvider::unavailable(const std::string& reason) {
    const auto& table = apple_brief_detail::messages();
    auto found = table.find(reason);
    if (found == table.end()) found = table.find("unknown_unavailability");
    return JSValue(JSObject{
        {"available", JSValue(false)}, {"reason", JSValue(found->first)}, {"message", JSValue(found->second)}});
}

std::optional<std::string> AppleBriefProvider::run(const std::vector<std::string>& arguments, const std::string& input,
                                                   double seconds,
                                                   const std::shared_ptr<GenerationCancellation>& cancellation) const {
    if (cancellation && cancellation->isCancelled()) throw Cancelled{};
    ProcessRun request;
    request.executable = executable;
    request.arguments = arguments;
    request.environment = environment;
    request.input = std::vector<std::uint8_t>(input.begin(), input.end());
    request.maximumOutputBytes = maximumOutputBytes;
    request.timeoutSeconds = seconds;
    request.terminateGraceSeconds = terminateGraceSeconds;
    const std::shared_ptr<RunningProcess> process = runner->start(request);
    GenerationCancellation::Remover remove = [] {};
    if (cancellation) remove = cancellation->onCancel([process] { process->stop(); });
    const ProcessOutcome outcome = process->wait();
    remove();
    if (cancellation && cancellation->isCancelled()) throw Cancelled{};
    if (outcome.status != 0 || outcome.timedOut || outcome.overflow || outcome.launchFailed || outcome.stopped ||
        outcome.inputFailed) {
        return std::nullopt;
    }
    std::string text;
    UTF8Stream::appendDecoded(
        text, std::string_view(reinterpret_cast<const char*>(outcome.stdout.data()), outcome.stdout.size()));
    return text;
}

JSValue AppleBriefProvider::status(const std::shared_ptr<GenerationCancellation>& cancellation) const {
    using namespace apple_brief_detail;
    if (cancellation && cancellation->isCancelled()) throw Cancelled{};
    if (auto reason = prerequisite()) return unavailable(*reason);
    const auto answer = run({"--doctor"}, "", doctorSeconds, cancellation);
    if (!answer) return unavailable("unknown_unavailability");
    JSValue reply;
    try {
        reply = JSValue::parse(*answer);
    } catch (const JSONParseError&) {
        return unavailable("unknown_unavailability");
    }
    const JSObject* object = reply.object();
    if (object == nullptr || !hasIdentity(*object)) return unavailable("helper_incompatible");
    const std::string state = object->stringMemberCopy("status").value_or("");
    if (state == "unavailable" && hasKeys(*object, {"code"}) && object->get("code")->string() != nullptr) {
        return unavailable(*object->get("code")->string());
    }
    if (state == "available" &&
        hasKeys(*object, {"promptVersion", "modelVersion", "contextWindowTokens", "maximumPromptBytes",
                          "maximumResponseTokens"}) &&
        *object->get("promptVersion") == JSValue("apple-meeting-brief-v2") && object->get("modelVersion")->isNull() &&
        *object->get("contextWindowTokens") == JSValue(contextWindowTokens) &&
        *object->get("maximumPromptBytes") == JSValue(maximumPromptBytes) &&
        *object->get("maximumResponseTokens") == JSValue(maximumOutputTokens)) {
        return JSValue(JSObject{{"available", JSValue(true)},
                                {"message", JSValue("Apple briefs are available on this Mac and run on device.")},
                                {"contextWindowTokens", JSValue(contextWindowTokens)},
                                {"modelVersion", JSValue(nullptr)}});
    }
    return unavailable("helper_incompatible");
}

JSValue AppleBriefProvider::generate(const JSValue& prepared, const JSValue* config,
                                     const std::shared_ptr<GenerationCancellation>& cancellation) const {
    using namespace apple_brief_detail;
    if (cancellation->isCancelled()) throw Cancelled{};
    const JSObject* step = prepared.object();
    if (step == nullptr) limits();

    const JSValue* budget = step->get("budget");
    if (budget == nullptr || budget->isNull()) budget = config != nullptr && !config->isNull() ? config : nullptr;
    std::int64_t window = contextWindowTokens;
    std::int64_t output = defaultOutputTokens;
    if (budget != nullptr) {
        const JSValue* windowValue = (*budget)["contextWindowTokens"];
        const JSValue* outputValue = (*budget)["maxOutputTokens"];
        if (windowValue == nullptr || !windowValue->number() || outputValue == nullptr || !outputValue->number())
            limits();
        const auto w = wholeNumber(windowValue);
        const auto o = wholeNumber(outputValue);
        if (!w || !o) limits();
        window = *w;
        output = *o;
    }
    if (window != contextWindowTokens || output < minimumOutputTokens || output > maximumOutputTokens) limits();

    const std::string* system = step->stringMember("system");
    const std::string* prompt = step->stringMember("prompt");
    if (system == nullptr || prompt == nullptr || JSText::trimView(*system).empty() ||
        JSText::trimView(*prompt).empty() || prompt->size() > maximumPromptBytes) {
        limits();
    }
    const JSValue* warningsValue = step->get("warnings");
    if (warningsValue == nullptr || warningsValue->array() == nullptr) limits();
    for (const JSValue& warning : *warningsValue->array()) {
        if (warning.string() == nullptr) limits();
    }
    const std::vector<JSValue>& warnings = *warningsValue->array();
    const JSValue* referencesValue = step->get("sourceReferences");
    if (referencesValue == nullptr || referencesValue->array() == nullptr) limits();
    const auto& references = *referencesValue->array();
    const JSValue* phaseValue = step->get("phase");
    const std::string* phase = step->stringMember("phase");
    if (references.empty() && (phase == nullptr || *phase != "synthesize")) limits();
    if (references.size() > maximumReferences) limits();
    if (phaseValue != nullptr && (phase == nullptr || (*phase != "extract" && *phase != "synthesize"))) limits();

    MeetingBriefBudget{window, output, MeetingBriefBudget::InputEstimate::bytes}.assertFits(*system, *prompt);

    std::vector<std::string> ids;
    std::set<std::string> seen;
    for (const JSValue& reference : references) {
        const JSValue* id = reference["id"];
        if (id == nullptr || id->string() == nullptr || !MeetingBriefOutput::isReferenceId(*id->string()) ||
            !seen.insert(*id->string()).second) {
            throw GenerationProviderError("The Apple brief source references are invalid.");
        }
        ids.push_back(*id->string());
    }
    JSValue::Array idList;
    idList.reserve(ids.size());
    for (const auto& id : ids) idList.emplace_back(id);
    const std::string request = JSValue(JSObject{{"schemaVersion", JSValue(2)},
                                                 {"locale", JSValue("en-US")},
                                                 {"phase", JSValue(phase != nullptr ? *phase : std::string("extract"))},
                                                 {"instructions", JSValue(*system)},
                                                 {"prompt", JSValue(*prompt)},
                                                 {"references", JSValue(std::move(idList))},
                                                 {"maximumResponseTokens", JSValue(output)}})
                                    .compact();
    if (request.size() > maximumRequestBytes) limits();

    if (auto reason = prerequisite()) {
        if (cancellation->isCancelled()) throw Cancelled{};
        throw GenerationProviderError(*unavailable(*reason)["message"]->string());
    }
    const auto answer = run({"--generate"}, request, generateSeconds, cancellation);
    if (!answer) throw GenerationProviderError(kNotFinished);
    JSValue reply;
    try {
        reply = JSValue::parse(*answer);
    } catch (const JSONParseError&) {
        throw GenerationProviderError(kInvalidResponse);
    }
    const JSObject* object = reply.object();
    if (object == nullptr || !hasIdentity(*object)) throw GenerationProviderError(kInvalidResponse);
    const std::string state = object->stringMemberCopy("status").value_or("");
    if (state == "completed" && hasKeys(*object, {"extraction"})) {
        auto filtered = kept(*object->get("extraction"), ids);
        if (!filtered) return invalidAnswer(warnings);
        JSObject out;
        out.set("text", JSValue(MeetingBriefOutput::render(filtered->first)));
        out.set("status", JSValue("completed"));
        out.set("finishReason", JSValue("stop"));
        out.set("extraction", std::move(filtered->first));
        out.set("warnings",
                warningsWith(warnings, filtered->second > 0
                                           ? std::optional<std::string>(
                                                 "Apple broke Orvane's rules in some facts, for example by "
                                                 "citing a passage it wasn't given. Those facts were left out.")
                                           : std::nullopt));
        return JSValue(std::move(out));
    }
    if ((state == "unavailable" || state == "failed") && hasKeys(*object, {"code"}) &&
        object->get("code")->string() != nullptr) {
        const std::string& code = *object->get("code")->string();
        if (state == "unavailable") throw GenerationProviderError(*unavailable(code)["message"]->string());
        if (code == "invalid_output") return invalidAnswer(warnings);
        if (code == "generation_refusal") {
            return incompleteRecord(warnings, "content-filter", "refused_input",
                                    "Apple declined this section. It was not retried or rephrased; no facts from it "
                                    "were accepted.");
        }
        if (code == "generation_guardrail_violation") {
            return incompleteRecord(warnings, "content-filter", nullptr,
                                    "Apple stopped this request under its safety rules. No facts from this section "
                                    "were accepted.");
        }
        const auto found = generationMessages().find(code);
        throw GenerationProviderError(found != generationMessages().end() ? found->second : std::string(kNotFinished));
    }
    throw GenerationProviderError(kInvalidResponse);
}

JSValue AppleBriefProvider::withoutNullText(const JSValue& fact) {
    const JSObject* object = fact.object();
    if (object == nullptr) return fact;
    JSObject out = *object;
    for (const char* key : {"owner", "deadline"}) {
        const JSValue* value = out.get(key);
        if (value != nullptr && value->string() != nullptr &&
            JSText::toLowerCase(JSText::trimView(*value->string())) == "null") {
            out.set(key, JSValue(nullptr));
        }
    }
    return JSValue(std::move(out));
}

std::optional<std::pair<JSValue, std::int64_t>> AppleBriefProvider::kept(const JSValue& extraction,
                                                                         const std::vector<std::string>& references) {
    using namespace apple_brief_detail;
    const JSObject* object = extraction.object();
    if (object == nullptr || object->count() != 5) return std::nullopt;
    const JSValue* version = object->get("schemaVersion");
    if (version == nullptr || !(*version == JSValue(1))) return std::nullopt;
    for (const char* section : kSections) {
        if (!object->has(section)) return std::nullopt;
    }
    JSObject result;
    result.set("schemaVersion", JSValue(1));
    std::int64_t dropped = 0;
    for (const char* section : kSections) {
        const JSValue* facts = object->get(section);
        if (facts->array() == nullptr || facts->array()->size() > maximumSectionFacts) return std::nullopt;
        JSValue::Array keptFacts;
        for (const JSValue& original : *facts->array()) {
            const JSValue fact = std::string_view(section) == "actionItems" ? withoutNullText(original) : original;
            const JSValue* text = fact["text"];
            const JSValue* cited = fact["references"];
            if ((text != nullptr && text->string() != nullptr && JSText::length(*text->string()) > maximumFactUnits) ||
                (cited != nullptr && cited->array() != nullptr && cited->array()->size() > maximumFactReferences)) {
                ++dropped;
                continue;
            }
            JSObject alone;
            alone.set("schemaVersion", JSValue(1));
            for (const char* other : kSections) {
                alone.set(other, JSValue(std::string_view(other) == section ? JSValue::Array{fact} : JSValue::Array{}));
            }
            try {
                MeetingBriefOutput::validateExtraction(JSValue(std::move(alone)), references);
                keptFacts.push_back(fact);
            } catch (const GenerationProviderError&) {
                ++dropped;
            }
        }
        result.set(section, JSValue(std::move(keptFacts)));
    }
    JSValue value(std::move(result));
    try {
        MeetingBriefOutput::validateExtraction(value, references);
    } catch (const GenerationProviderError&) {
        return std::nullopt;
    }
    return std::pair<JSValue, std::int64_t>{std::move(value), dropped};
}

}  // namespace orvane
