/*
 * Runs a companion executable for on-device analysis and turns its replies and failures into
 * status objects or provider errors. readiness checks the platform and the file, then asks the
 * companion through doctor, and applies the feature's own checks to the reply. analyze is a
 * separate path that throws on failure and does not check readiness itself. The remaining helpers
 * test or reshape results, taking user texts from the shared messages table.
 */
#include "CoreDomain/Analysis/NativeAnalysisHelper.hpp"

#include <cmath>

#include "CoreDomain/Analysis/AnalysisAborted.hpp"
#include "CoreDomain/Analysis/AnalysisProviderError.hpp"
#include "CoreDomain/Analysis/AnalysisRun.hpp"

namespace orvane {

std::optional<JSValue> NativeAnalysisHelper::prerequisite() const {
    // The first obstacle found decides the code, so darwinMajor 24 answers "unsupported_os"
    // whatever the processor or file. An unknown darwinMajor counts as unsupported too. An empty
    // return means nothing stands in the way.
    if (!platform.isMacOS || !platform.darwinMajor || *platform.darwinMajor < 25) return unavailable("unsupported_os");
    if (!platform.isArm64) return unavailable("device_not_eligible");
    if (!isHelper(fileSystem.get(), executable)) return unavailable("helper_missing");
    return std::nullopt;
}

std::optional<JSObject> NativeAnalysisHelper::doctor(AnalysisRun* run) const {
    try {
        JSValue reply = JSValue::parse(runner.run(executable, {"--doctor"}, "", doctorSeconds, run));
        if (JSObject* object = reply.object()) return std::move(*object);
    } catch (const std::exception&) {
        // A failed run or a reply that is not JSON: no doctor reply.
    }
    return std::nullopt;
}

JSValue NativeAnalysisHelper::analyze(const std::vector<std::string>& arguments, std::string_view input,
                                      AnalysisRun& run) const {
    std::string output;
    try {
        output = runner.run(executable, arguments, input, analyzeSeconds, &run);
    } catch (const AnalysisHelperRunner::Failed&) {
        // A cancelled run can also surface as a failed one, so cancellation is asked about first.
        // Otherwise stopping an analysis would be reported as a helper failure.
        if (run.isAborted()) throw AnalysisAborted();
        throw AnalysisProviderError("provider", "helper_process_failed");
    }
    // Parsing has its own try block so that unreadable output is reported under the
    // "parse_response" stage, apart from a run that failed.
    try {
        return JSValue::parse(output);
    } catch (const std::exception&) {
        throw AnalysisProviderError("parse_response", "invalid_response_json");
    }
}

const std::string& NativeAnalysisHelper::messageFor(std::string_view code) const {
    const auto found = messages.find(code);
    // The result refers to text inside messages, so it is valid only while that table is
    // unchanged. Without the fallback entry, at() would throw for an unknown code.
    return found != messages.end() ? found->second : messages.at("unknown_unavailability");
}

// The code is passed on as given even when the table lacks it; just the message falls back. The
// caller thus still sees the specific code beside a general text.
JSValue NativeAnalysisHelper::unavailable(std::string_view code) const {
    return JSValue(JSObject{{"status", JSValue("unavailable")},
                            {"code", JSValue(code)},
                            {"message", JSValue(messageFor(code))},
                            {"providerId", JSValue("apple-foundation-models")},
                            {"processingLocation", JSValue("on-device")}});
}

JSValue NativeAnalysisHelper::available(std::string_view message) const {
    return JSValue(JSObject{{"status", JSValue("available")},
                            {"code", JSValue("available")},
                            {"modelVersion", JSValue()},
                            {"message", JSValue(message)},
                            {"providerId", JSValue("apple-foundation-models")},
                            {"processingLocation", JSValue("on-device")}});
}

std::string NativeAnalysisHelper::reportedCode(const JSValue* code) const {
    // The companion's code is accepted only if the feature has a message for it, so an unfamiliar
    // code does not reach the caller.
    if (code != nullptr && code->string() != nullptr && messages.contains(*code->string())) return *code->string();
    return "unknown_unavailability";
}

JSValue NativeAnalysisHelper::readiness(AnalysisRun* run, DoctorCheck identity, DoctorCheck availability,
                                        std::string_view mismatchCode, std::string_view availableText) const {
    if (std::optional<JSValue> refused = prerequisite()) return std::move(*refused);
    const std::optional<JSObject> reply = doctor(run);
    if (!reply) return unavailable("unknown_unavailability");
    // This check must come first and must ensure that status is a string, as hasStatus does,
    // because the lines below dereference it without testing.
    if (!identity(*reply)) return unavailable(mismatchCode);
    const JSValue* status = reply->get("status");
    if (*status->string() == "unavailable") return unavailable(reportedCode(reply->get("code")));
    if (*status->string() == "available" && availability(*reply)) return available(availableText);
    // Reached when the companion says "available" but the availability check fails, so its claim
    // alone is not enough.
    return unavailable(mismatchCode);
}

bool NativeAnalysisHelper::hasValue(const JSObject& reply, std::string_view key, const JSValue& expected) {
    const JSValue* value = reply.get(key);
    return value != nullptr && value->kind() == expected.kind() && JSValue::printsAlike(*value, expected);
}

bool NativeAnalysisHelper::hasDuration(const JSObject& reply, std::optional<double> maximum) {
    const std::optional<double> duration = reply.numberMember("durationMs");
    return duration && std::isfinite(*duration) && *duration >= 0 && (!maximum || *duration <= *maximum);
}

bool NativeAnalysisHelper::hasStatus(const JSObject& reply) {
    const JSValue* status = reply.get("status");
    return status != nullptr && status->string() != nullptr &&
           (*status->string() == "available" || *status->string() == "unavailable");
}

// Callers need this test before withMessage, which dereferences the result's object. A value that
// is not an object is passed through here instead.
bool NativeAnalysisHelper::passesUnchanged(const JSValue& result) {
    const JSValue* status = result["status"];
    return result.object() == nullptr ||
           (status != nullptr && status->string() != nullptr && *status->string() == "completed");
}

std::string NativeAnalysisHelper::codeOf(const JSValue& result) {
    const JSValue* code = result["code"];
    return code != nullptr && code->string() != nullptr ? *code->string() : std::string();
}

JSValue NativeAnalysisHelper::withMessage(JSValue result, std::string_view code, std::string_view failedText) const {
    const JSValue* status = result["status"];
    const bool isUnavailable = status != nullptr && status->string() != nullptr && *status->string() == "unavailable";
    // The message for code is used only when status is "unavailable"; a missing or different
    // status gets failedText.
    result.object()->set("message", JSValue(isUnavailable ? std::string_view(messageFor(code)) : failedText));
    return result;
}

// The refusal must hold both "code" and "message", as the objects built by unavailable do, since
// both are dereferenced.
JSValue NativeAnalysisHelper::refusedResult(JSObject leading, const JSValue& refusal) {
    leading.set("code", *refusal["code"]);
    leading.set("message", *refusal["message"]);
    return JSValue(std::move(leading));
}

bool NativeAnalysisHelper::isHelper(const CoreProcessFileSystem* fileSystem, const std::string& path) {
    if (fileSystem == nullptr || path.empty()) return false;
    try {
        if (!fileSystem->metadata(path).isRegular()) return false;
    } catch (...) {
        return false;
    }
    return fileSystem->isExecutable(path);
}

}  // namespace orvane
