#include "CoreDomain/Jobs/NativeMeetingTitlesProvider.hpp"

#include <set>

#include "CoreDomain/Analysis/AnalysisHelperRunner.hpp"
#include "CoreDomain/Jobs/AnalysisJobError.hpp"
#include "CoreDomain/Jobs/MeetingTitleCancelled.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

using H = NativeAnalysisHelper;

JSObject identity() {
    return JSObject{{"schemaVersion", JSValue(1)},
                    {"task", JSValue("meeting-titles")},
                    {"providerId", JSValue("apple-foundation-models")},
                    {"processingLocation", JSValue("on-device")}};
}

[[noreturn]] void invalidRequest() { throw AnalysisJobError(NativeMeetingTitlesProvider::requestInvalidMessage); }
[[noreturn]] void invalidResult() { throw AnalysisJobError(NativeMeetingTitlesProvider::resultInvalidMessage); }

std::string reportedUnavailability(const JSValue* code) {
    const auto& table = NativeMeetingTitlesProvider::messages();
    if (code && code->string() && table.contains(*code->string())) return *code->string();
    return "unknown_unavailability";
}

JSObject withStatus(JSObject result, const char* status) {
    result.set("status", JSValue(status));
    return result;
}

}  // namespace

NativeMeetingTitlesProvider::NativeMeetingTitlesProvider(const AnalysisEnvironment& environment,
                                                         AnalysisPlatform platform)
    : helper_{environment.titlesExecutable, platform,
              AnalysisHelperRunner(environment.runner, environment.processEnvironment), messages(),
              environment.fileSystem} {}

const std::map<std::string, std::string, std::less<>>& NativeMeetingTitlesProvider::messages() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"unsupported_os", "Apple meeting titles require macOS 26 or newer. You can still edit the title yourself."},
        {"device_not_eligible",
         "Apple meeting titles require a supported Apple Silicon Mac. You can still edit the title yourself."},
        {"apple_intelligence_not_enabled",
         "Enable Apple Intelligence in System Settings to suggest meeting titles. You can still edit the title "
         "yourself."},
        {"model_not_ready",
         "The Apple on-device model is not ready. Check Apple Intelligence in System Settings, then try again."},
        {"unsupported_language",
         "The installed Apple model does not support English meeting titles. You can still edit the title yourself."},
        {"helper_missing",
         "The meeting title helper is missing from this build. Rebuild the development app or reinstall Orvane."},
        {"helper_incompatible",
         "The meeting title helper does not match this build. Rebuild the development app or reinstall Orvane."},
        {"unknown_unavailability",
         "Apple meeting titles are temporarily unavailable. You can still edit the title yourself."},
    };
    return table;
}

const std::map<std::string, std::string, std::less<>>& NativeMeetingTitlesProvider::failureMessages() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"invalid_input", "The meeting title input was invalid. The saved title is unchanged."},
        {"invalid_output", "Apple returned an invalid meeting title. The saved title is unchanged."},
        {"generation_failed", "Apple could not suggest a meeting title. The saved title is unchanged."},
    };
    return table;
}

bool NativeMeetingTitlesProvider::isReference(std::string_view text) {
    if (text.empty() || text.size() > maximumReferenceBytes) return false;
    for (const char c : text) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string NativeMeetingTitlesProvider::validate(const JSValue& request) {
    const JSObject* object = request.object();
    if (!object || object->keys().size() != 4) invalidRequest();
    for (const std::string& key : object->keys())
        if (key != "schemaVersion" && key != "locale" && key != "phase" && key != "segments") invalidRequest();
    if (!H::hasValue(*object, "schemaVersion", JSValue(1)) || !H::hasValue(*object, "locale", JSValue("en-US")))
        invalidRequest();
    const JSValue* phase = object->get("phase");
    if (!phase || !phase->string() || (*phase->string() != "extract" && *phase->string() != "synthesize"))
        invalidRequest();
    const JSValue::Array* list = object->arrayMember("segments");
    if (!list || list->empty() || list->size() > maximumSegments) invalidRequest();
    std::set<std::string, std::less<>> seen;
    for (const JSValue& segment : *list) {
        const JSObject* entry = segment.object();
        if (!entry || entry->keys().size() != 2) invalidRequest();
        const JSValue* reference = entry->get("reference");
        const JSValue* text = entry->get("text");
        if (!reference || !reference->string() || !isReference(*reference->string()) ||
            !seen.insert(*reference->string()).second)
            invalidRequest();
        if (!text || !text->string() || JSText::trimView(*text->string()).empty()) invalidRequest();
    }
    std::string compact = request.compact();
    if (compact.size() > maximumRequestBytes) throw AnalysisJobError(requestTooLargeMessage);
    return compact;
}

JSValue NativeMeetingTitlesProvider::suggest(const JSValue& request, AnalysisRun& run) const {
    if (run.isAborted()) throw MeetingTitleCancelled();
    const std::string text = validate(request);
    const std::optional<JSValue> refused = helper_.prerequisite();
    if (run.isAborted()) throw MeetingTitleCancelled();
    if (refused) {
        JSObject result = identity();
        result.set("durationMs", JSValue(0));
        result.set("status", JSValue("unavailable"));
        const std::string code = reportedUnavailability((*refused)["code"]);
        result.set("code", JSValue(code));
        result.set("message", JSValue(messages().at(code)));
        return JSValue(std::move(result));
    }
    std::string output;
    try {
        output =
            helper_.runner.run(helper_.executable, {"--suggest"}, text, NativeAnalysisHelper::analyzeSeconds, &run);
    } catch (const AnalysisHelperRunner::Failed&) {
        if (run.isAborted()) throw MeetingTitleCancelled();
        throw AnalysisJobError(runFailedMessage);
    }
    if (run.isAborted()) throw MeetingTitleCancelled();
    JSValue reply;
    try {
        reply = JSValue::parse(output);
    } catch (const std::exception&) {
        invalidResult();
    }
    return parseResult(reply, request);
}

JSValue NativeMeetingTitlesProvider::parseResult(const JSValue& reply, const JSValue& request) {
    const JSObject* object = reply.object();
    if (!object) invalidResult();
    const JSObject expected = identity();
    for (const std::string& key : expected.keys())
        if (!H::hasValue(*object, key, *expected.get(key))) invalidResult();
    if (!H::hasDuration(*object, maximumDurationMs)) invalidResult();
    JSObject result = identity();
    result.set("durationMs", *object->get("durationMs"));

    const JSValue* status = object->get("status");
    if (!status || !status->string()) invalidResult();
    const std::string& statusText = *status->string();
    std::set<std::string, std::less<>> allowed;
    if (statusText == "completed")
        allowed = {"title", "evidenceReferences"};
    else if (statusText == "abstained")
        allowed = {"code", "evidenceReferences", "message"};
    else if (statusText == "unavailable" || statusText == "failed")
        allowed = {"code", "message"};
    else
        invalidResult();
    for (const std::string& key : object->keys()) {
        if (expected.has(key) || key == "durationMs" || key == "status") continue;
        if (!allowed.contains(key)) invalidResult();
    }

    if (statusText == "completed") {
        std::set<std::string, std::less<>> references;
        if (const JSValue* segments = request["segments"]; segments && segments->array()) {
            for (const JSValue& segment : *segments->array())
                if (const JSValue* reference = segment["reference"]; reference && reference->string())
                    references.insert(*reference->string());
        }
        const JSValue* title = object->get("title");
        if (!title || !title->string()) invalidResult();
        const std::string& titleText = *title->string();
        if (titleText.empty() || JSText::trimView(titleText) != titleText ||
            JSText::length(titleText) > maximumTitleLength ||
            titleText.size() > static_cast<std::size_t>(maximumTitleLength) ||
            JSText::hasControlFormatOrBreak(titleText))
            invalidResult();
        const JSValue* evidence = object->get("evidenceReferences");
        const JSValue::Array* list = object->arrayMember("evidenceReferences");
        if (!list || list->empty() || list->size() > maximumEvidence) invalidResult();
        std::set<std::string, std::less<>> seen;
        for (const JSValue& reference : *list) {
            if (!reference.string() || !references.contains(*reference.string()) ||
                !seen.insert(*reference.string()).second)
                invalidResult();
        }
        result = withStatus(std::move(result), "completed");
        result.set("title", *title);
        result.set("evidenceReferences", *evidence);
        return JSValue(std::move(result));
    }
    if (statusText == "abstained") {
        const JSValue* evidence = object->get("evidenceReferences");
        if (!H::hasValue(*object, "code", JSValue("insufficient_evidence")) || !evidence || !evidence->array() ||
            !evidence->array()->empty())
            invalidResult();
        result = withStatus(std::move(result), "abstained");
        result.set("code", JSValue("insufficient_evidence"));
        result.set("message", JSValue(abstainedMessage));
        result.set("evidenceReferences", JSValue(JSValue::Array{}));
        return JSValue(std::move(result));
    }
    const JSValue* code = object->get("code");
    if (!code || !code->string()) invalidResult();
    if (statusText == "unavailable") {
        const std::string reason = reportedUnavailability(code);
        result = withStatus(std::move(result), "unavailable");
        result.set("code", JSValue(reason));
        result.set("message", JSValue(messages().at(reason)));
        return JSValue(std::move(result));
    }
    const std::string failure = failureMessages().contains(*code->string()) ? *code->string() : "generation_failed";
    result = withStatus(std::move(result), "failed");
    result.set("code", JSValue(failure));
    result.set("message", JSValue(failureMessages().at(failure)));
    return JSValue(std::move(result));
}

}  // namespace orvane
